// SPDX-License-Identifier: Apache-2.0
// The volume label, from $VOLUME_NAME in MFT record 3.
#pragma once

#include "ntfs/mft_map.h"
#include "platform/volume.h"

#include <cstdint>
#include <string>

namespace vandrel::ntfs {

// "Unknown" whenever the label cannot be read.
std::string GetVolumeName(const std::string& volumeName);
std::string volumeLabelOf(platform::Volume& volume);
// Through an MFT already opened.
std::string volumeLabelFrom(platform::Volume& volume, const MftMap& map, std::uint16_t bytesPerSector);

} // namespace vandrel::ntfs
