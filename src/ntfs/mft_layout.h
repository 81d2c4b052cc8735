// SPDX-License-Identifier: Apache-2.0
// The runs of the MFT's own $DATA, wherever they are written: in record 0, and, when the MFT is
// fragmented enough that record 0 holds an $ATTRIBUTE_LIST, in the extension records it names.
#pragma once

#include "ntfs/data_runs.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vandrel::ntfs {

struct MftLayout {
    std::vector<Run> runs;    // from VCN 0 on, holes where a piece could not be found
    std::uint64_t lastVcn = 0; // of the last piece found
    std::size_t extensionPieces = 0;
};

// `record0` is the fixed-up first record and `data` its first $DATA attribute (non-resident).
// Pieces in extension records that cannot be read or do not fit are left out; the runs of
// record 0 alone are the least this gives.
platform::Result<MftLayout> readMftLayout(platform::Volume& volume, std::span<const std::uint8_t> record0,
                                          std::span<const std::uint8_t> data, std::uint32_t bytesPerSector,
                                          std::uint32_t bytesPerCluster, std::uint32_t bytesPerFileRecord);

} // namespace vandrel::ntfs
