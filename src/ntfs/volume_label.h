// SPDX-License-Identifier: Apache-2.0
// The volume label, from $VOLUME_NAME in MFT record 3, and what a volume list shows of a volume.
#pragma once

#include "image/source.h"
#include "ntfs/mft_map.h"
#include "platform/volume.h"

#include <cstdint>
#include <string>

namespace vandrel::ntfs {

// What a list of volumes says about one of them.
struct VolumeSummary {
    std::uint64_t size = 0;
    std::string fileSystem; // "NTFS", "exFAT", "FAT", "ext", "unknown", or "unreadable"
    std::string label;      // of an NTFS volume ("Unknown" when it cannot be read)
    std::string error;      // why an unreadable one could not be opened
    std::string evidence;   // what it is read from: "raw image", "E01 (3 segments)", "VHDX (dynamic)"...
};
// Opened through `opener` when given (which holds the keys of encrypted volumes); a locked
// BitLocker volume is summarised as such, not as an error.
VolumeSummary summarizeVolume(const std::string& volumeName, image::SystemVolumeOpener* opener = nullptr);

// "Unknown" whenever the label cannot be read.
std::string GetVolumeName(const std::string& volumeName);
std::string volumeLabelOf(platform::Volume& volume);
// Through an MFT already opened.
std::string volumeLabelFrom(platform::Volume& volume, const MftMap& map, std::uint16_t bytesPerSector);

} // namespace vandrel::ntfs
