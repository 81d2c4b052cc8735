// SPDX-License-Identifier: Apache-2.0
// Our stand-in for the machine's fixed drives: the partitions of the machine's non-removable
// block devices.
#pragma once

#include <string>
#include <vector>

namespace vandrel::platform {

// The machine's fixed volumes: on Linux the partitions of the non-removable block devices under
// /sys/block, as /dev/NAME; on Windows the fixed drives, as \\.\C: (`sysBlock` unused there).
std::vector<std::string> listFixedBlockVolumes(const std::string& sysBlock = "/sys/block");

} // namespace vandrel::platform
