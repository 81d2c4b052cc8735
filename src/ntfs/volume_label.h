// SPDX-License-Identifier: Apache-2.0
// Quiet access to a volume's MFT for small look-ups (the volume label), outside any scan.
#pragma once

#include "ntfs/boot_sector.h"
#include "ntfs/mft_map.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <string>

namespace vandrel::ntfs {

struct MftAccess {
    Geometry geometry;
    MftMap map;
};

// Boot sector, geometry check, record 0 and its $DATA run list. Errors say what failed.
platform::Result<MftAccess> openMft(platform::Volume& volume);

// The volume label from $VOLUME_NAME in MFT record 3; "Unknown" when it cannot be read.
std::string GetVolumeName(const std::string& volumeName);
std::string volumeLabelOf(platform::Volume& volume);

} // namespace vandrel::ntfs
