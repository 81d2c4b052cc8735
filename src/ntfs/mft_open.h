// SPDX-License-Identifier: Apache-2.0
// Opening the MFT: its first record read and fixed up, its own $DATA checked, and the map of
// where its records lie. The scan and the small look-ups outside a scan (the volume label, the
// test fixtures) all open it here.
#pragma once

#include "ntfs/attribute.h"
#include "ntfs/boot_sector.h"
#include "ntfs/dynamic_char_array.h"
#include "ntfs/mft_layout.h"
#include "ntfs/mft_map.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <optional>

namespace vandrel::ntfs {

// The step at which opening stopped.
enum class MftFault {
    Unread,      // record 0 could not be read whole
    Damaged,     // its fixup failed
    NoData,      // no non-resident $DATA says where the records are
    Unsupported, // the MFT is sparse, encrypted or compressed
    BadRunList,  // the run list cannot be read
};

struct MftOpening {
    std::size_t bytesRead = 0; // of record 0
    TDynamicCharArray record0; // fixed up once `fault` is past Damaged
    DataAttribute data;        // record 0's $DATA, once `fault` is past Damaged
    MftLayout layout;
    MftMap map;
    std::optional<MftFault> fault;
    platform::Error error; // what failed, and where, when `fault` is set
    // Set when the MFT's own first record could not be used and the copy $MFTMirr keeps of it
    // was: what failed there, and where. The records the MFT's first clusters held are then
    // likely damaged too.
    std::optional<platform::Error> primaryFailure;
    std::uint64_t record0Location = 0; // where the record 0 used was read

    bool opened() const { return !fault; }
    bool fixedUp() const { return !fault || *fault > MftFault::Damaged; }
};

// Nothing is logged: the caller says what it learned in its own words. `geometry` must have
// passed `geometryProblem`. When record 0 cannot be read, fixed up or gives no run list, the
// copy in $MFTMirr (which the boot sector names) is tried; the first failure is returned when
// that fails too.
MftOpening openMftAt(platform::Volume& volume, const Geometry& geometry);

struct MftAccess {
    Geometry geometry;
    MftMap map;
};

// Boot sector, geometry check, then `openMftAt`. Errors say what failed.
platform::Result<MftAccess> openMft(platform::Volume& volume);

} // namespace vandrel::ntfs
