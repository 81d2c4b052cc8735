// SPDX-License-Identifier: Apache-2.0
// Which clusters the volume has given to files now, from $Bitmap (MFT record 6). A deleted
// file's clusters that are allocated again hold some other file's bytes, whatever its record
// still says. Only the bitmap's bytes for the clusters asked about are read.
#pragma once

#include "ntfs/mft_map.h"
#include "ntfs/stream_reader.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vandrel::ntfs {

class ClusterBitmap {
public:
    // Reads record 6 through the MFT's map and plans its $DATA stream.
    static platform::Result<ClusterBitmap> open(platform::Volume& volume, const MftMap& map,
                                                std::uint32_t bytesPerSector, std::uint32_t bytesPerCluster);

    // The allocated parts of clusters [first, first + count), as (first cluster, count) pairs in
    // order; nothing when the bitmap cannot be read there.
    std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>>
    allocated(platform::Volume& volume, std::uint64_t first, std::uint64_t count) const;

    // Reads the whole bitmap into memory when it is at most `maxBytes`, so that many questions
    // cost no further reads. False when it is larger or cannot be read whole; questions then
    // read the volume as before.
    bool load(platform::Volume& volume, std::uint64_t maxBytes);

    // How many of clusters [first, first + count) are allocated; nothing when the bitmap cannot
    // be read there.
    std::optional<std::uint64_t> countAllocated(platform::Volume& volume, std::uint64_t first,
                                                std::uint64_t count) const;

private:
    // The bitmap's bytes [first, first + out.size()), from memory when loaded.
    bool readBytes(platform::Volume& volume, std::uint64_t first, std::span<std::uint8_t> out) const;

    StreamPlan m_plan;
    std::vector<std::uint8_t> m_loaded;
    bool m_isLoaded = false;
};

// Splits the plan's ranges read from the volume into those whose clusters are free and those now
// allocated again (Overwritten). False when the bitmap could not be read for some of them; those
// stay as they were.
bool markReusedClusters(StreamPlan& plan, const ClusterBitmap& bitmap, platform::Volume& volume,
                        std::uint32_t bytesPerCluster);

} // namespace vandrel::ntfs
