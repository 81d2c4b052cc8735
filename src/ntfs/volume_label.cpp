// SPDX-License-Identifier: Apache-2.0
#include "ntfs/volume_label.h"

#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "ntfs/mft_layout.h"
#include "platform/text.h"

namespace vandrel::ntfs {

platform::Result<MftAccess> openMft(platform::Volume& volume) {
    TDynamicCharArray boot = readBootSector(volume).bytes;
    if (!hasNtfsSignature(boot))
        return platform::Error{0, "not an NTFS volume"};
    MftAccess access;
    access.geometry = parseGeometry(boot);
    fitToVolume(access.geometry, volume.size());
    if (auto problem = geometryProblem(access.geometry))
        return platform::Error{0, "unusable geometry: " + *problem};
    const Geometry& g = access.geometry;
    TDynamicCharArray record(g.BytesPerFileRecord, 0);
    if (volume.readAt(static_cast<std::uint64_t>(g.MFTLocation), record) != record.size())
        return platform::Error{volume.lastReadError(), "the MFT's first record cannot be read whole"};
    if (auto failure = fixupRecord(record, g.BytesPerSector))
        return platform::Error{0, failure->message()};
    auto data = findAttribute(record, layout::attr::kData, false);
    if (data.empty() || readDataAttribute(data).nonResidentFlag != 1)
        return platform::Error{0, "the MFT's first record has no non-resident $DATA attribute"};
    auto layout = readMftLayout(volume, record, data, g.BytesPerSector, g.BytesPerCluster, g.BytesPerFileRecord);
    if (!layout)
        return layout.error();
    access.map = MftMap::fromRuns(layout->runs, g.BytesPerCluster, g.BytesPerFileRecord);
    return access;
}

std::string volumeLabelOf(platform::Volume& volume) {
    auto mft = openMft(volume);
    if (!mft)
        return "Unknown";
    TDynamicCharArray record(mft->geometry.BytesPerFileRecord, 0);
    if (!mft->map.readRecord(volume, 3, record) || fixupRecord(record, mft->geometry.BytesPerSector))
        return "Unknown";
    auto attribute = findAttribute(record, layout::attr::kVolumeName, false);
    if (attribute.empty())
        return "Unknown";
    return platform::utf16leToUtf8(residentContent(attribute));
}

std::string GetVolumeName(const std::string& volumeName) {
    auto volume = platform::openVolume(volumeName);
    if (!volume)
        return "Unknown";
    return volumeLabelOf(**volume);
}

} // namespace vandrel::ntfs
