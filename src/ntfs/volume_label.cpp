// SPDX-License-Identifier: Apache-2.0
#include "ntfs/volume_label.h"

#include "image/source.h"
#include "ntfs/attribute.h"
#include "ntfs/boot_sector.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "ntfs/mft_open.h"
#include "platform/file_systems.h"
#include "platform/text.h"

namespace vandrel::ntfs {

// Reads an NTFS volume's label from its own metadata and sums up a volume for a list. A name is
// opened as a volume, the volume's MFT is opened, and record 3 gives the label; a failure at any
// of these steps ends in "Unknown" rather than an error. The summary opens the volume itself,
// sorts the outcome into locked, unreadable or opened, and asks for a label once the volume is
// known to hold NTFS.
std::string volumeLabelFrom(platform::Volume& volume, const MftMap& map, std::uint16_t bytesPerSector) {
    TDynamicCharArray record(map.bytesPerFileRecord(), 0);
    // The fixup must come before the attribute search: on disk, NTFS replaces the last two bytes
    // of each sector of a record with a check value.
    if (record.empty() || !map.readRecord(volume, 3, record) || fixupRecord(record, bytesPerSector))
        return "Unknown";
    auto attribute = findAttribute(record, layout::attr::kVolumeName, false);
    if (attribute.empty())
        return "Unknown";
    return platform::utf16leToUtf8(residentContent(attribute));
}

std::string volumeLabelOf(platform::Volume& volume) {
    auto mft = openMft(volume);
    if (!mft)
        return "Unknown";
    return volumeLabelFrom(volume, mft->map, mft->geometry.BytesPerSector);
}

std::string GetVolumeName(const std::string& volumeName) {
    auto volume = image::openVolume(volumeName);
    if (!volume)
        return "Unknown";
    return volumeLabelOf(**volume);
}

VolumeSummary summarizeVolume(const std::string& volumeName, image::SystemVolumeOpener* opener) {
    VolumeSummary summary;
    auto volume = opener ? opener->open(volumeName) : image::openVolume(volumeName);
    // Tested before the general failure below, so that a locked volume leaves `error` empty.
    if (!volume && volume.error().kind == platform::ErrorKind::Locked) {
        summary.fileSystem = "BitLocker";
        summary.label = "locked";
        // The volume did not open, so size and format come from the source beneath it; if that
        // fails too, they stay 0 and empty.
        if (auto below = (opener ? opener->source(platform::parseVolumeName(volumeName).path)
                                 : image::openSource(platform::parseVolumeName(volumeName).path))) {
            summary.evidence = (*below)->describe().format;
            summary.size = (*below)->size();
        }
        return summary;
    }
    if (!volume) {
        summary.fileSystem = "unreadable";
        summary.error = volume.error().message;
        return summary;
    }
    summary.size = (*volume)->size();
    summary.evidence = (*volume)->describe().format;
    if (holdsNtfs(**volume)) {
        summary.fileSystem = "NTFS";
        summary.label = volumeLabelOf(**volume);
    } else {
        summary.fileSystem = platform::otherFileSystemOf(**volume);
        if (summary.fileSystem.empty())
            summary.fileSystem = "unknown";
    }
    return summary;
}

} // namespace vandrel::ntfs
