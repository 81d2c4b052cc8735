// SPDX-License-Identifier: Apache-2.0
#include "platform/volume_list.h"

#include "platform/partitions.h"
#include "platform/volume.h"

namespace vandrel::platform {

std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised) {
    auto whole = openWholeVolume(path);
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
        auto part = openVolume(name);
        result.push_back({name, part && recognised(**part)});
    }
    return result;
}

} // namespace vandrel::platform
