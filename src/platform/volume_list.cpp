// SPDX-License-Identifier: Apache-2.0
#include "platform/volume_list.h"

#include "platform/partitions.h"
#include "platform/volume.h"

#include <algorithm>

namespace vandrel::platform {

std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised) {
    SystemVolumeOpener opener;
    return listVolumesIn(path, recognised, opener);
}

std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised,
                                       SystemVolumeOpener& opener) {
    auto whole = opener.source(path);
    if (!whole)
        return {{path, false}};
    if (recognised(**whole))
        return {{path, true}};
    std::vector<Partition> table = readPartitionTable(**whole);
    if (table.empty())
        return {{path, false}};
    std::vector<VolumeEntry> result;
    for (const Partition& p : table) {
        std::string name = path + "@" + std::to_string(p.number);
        const std::uint64_t size = (*whole)->size();
        bool holds = false;
        if (p.startBytes < size) {
            SliceVolume part(*whole, p.startBytes, std::min(p.lengthBytes, size - p.startBytes));
            holds = recognised(part);
        }
        result.push_back({name, holds});
    }
    return result;
}

} // namespace vandrel::platform
