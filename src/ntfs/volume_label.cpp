// SPDX-License-Identifier: Apache-2.0
#include "ntfs/volume_label.h"

#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "ntfs/mft_open.h"
#include "platform/text.h"

namespace vandrel::ntfs {

std::string volumeLabelFrom(platform::Volume& volume, const MftMap& map, std::uint16_t bytesPerSector) {
    TDynamicCharArray record(map.bytesPerFileRecord(), 0);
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
    auto volume = platform::openVolume(volumeName);
    if (!volume)
        return "Unknown";
    return volumeLabelOf(**volume);
}

} // namespace vandrel::ntfs
