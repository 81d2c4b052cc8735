// SPDX-License-Identifier: Apache-2.0
// The machine's fixed volumes on Windows: its fixed drives, as \\.\C:.
#include "platform/volume_list.h"

#include <windows.h>

namespace vandrel::platform {

std::vector<std::string> listFixedBlockVolumes(const std::string&) {
    std::vector<std::string> result;
    const DWORD drives = GetLogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if (!(drives & (1u << letter)))
            continue;
        const wchar_t root[] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', 0};
        if (GetDriveTypeW(root) == DRIVE_FIXED)
            result.push_back(std::string("\\\\.\\") + static_cast<char>('A' + letter) + ":");
    }
    return result;
}

} // namespace vandrel::platform
