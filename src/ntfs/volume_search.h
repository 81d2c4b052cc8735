// SPDX-License-Identifier: Apache-2.0
// Finding NTFS volumes on a disk whose partition table is gone or wrong: every sector is looked
// at once for an NTFS boot sector, the one at a volume's start or the backup copy in its last
// sector, each of which says where the volume begins.
#pragma once

#include "platform/volume.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vandrel::ntfs {

struct FoundVolume {
    std::uint64_t start = 0; // byte offset on the disk
    std::uint64_t size = 0;  // bytes, its backup boot sector included
    std::uint32_t bytesPerSector = 0;
    std::uint32_t serial = 0;
    bool primary = false; // the boot sector at its start was found
    bool backup = false;  // the backup in its last sector was found
    bool inBackupGpt = false; // the backup GPT header at the disk's end names a partition there
    std::optional<int> partition; // the current table's partition that begins there
    bool coveredByTable = false;  // a partition of the current table covers its start
};

struct VolumeSearch {
    std::vector<FoundVolume> volumes; // by start
    std::uint64_t searchedBytes = 0;
    std::uint64_t unreadableBytes = 0;
    bool stopped = false;
    bool capped = false; // more boot sectors than are kept: those past the cap are not matched
};

// Whether a sector is an NTFS boot sector with a geometry a volume can have; the volume's
// sector count when it is.
std::optional<std::uint64_t> bootSectorVolumeSectors(std::span<const std::uint8_t> sector);

// One sequential pass over `disk`. `progress` gets the bytes searched so far after each chunk;
// false stops the pass with what was found.
VolumeSearch searchVolumes(platform::Volume& disk, const std::function<bool(std::uint64_t searched)>& progress);

} // namespace vandrel::ntfs
