// SPDX-License-Identifier: Apache-2.0
// Our stand-in for the machine's fixed drives: the volumes inside the paths the user names, then
// the partitions of the machine's non-removable block devices.
#pragma once

#include "platform/volume.h"

#include <functional>
#include <string>
#include <vector>

namespace vandrel::platform {

struct VolumeEntry {
    std::string name;        // what openVolume takes: PATH or PATH@N
    bool recognised = false; // the file system the caller looks for is there
};

// Whether a volume holds the file system the caller looks for; the file-system layer answers.
using FileSystemTest = std::function<bool(Volume&)>;

// The path itself when `recognised` accepts it whole; else its partitions; else (no table, or a
// path that cannot be read) the path itself, so that a scan says what is wrong with it.
std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised);
// The same, opening the path through `opener` (which may keep it open for what follows).
std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised,
                                       SystemVolumeOpener& opener);

// The machine's fixed volumes: on Linux the partitions of the non-removable block devices under
// /sys/block, as /dev/NAME; on Windows the fixed drives, as \\.\C: (`sysBlock` unused there).
std::vector<std::string> listFixedBlockVolumes(const std::string& sysBlock = "/sys/block");

} // namespace vandrel::platform
