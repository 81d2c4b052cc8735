// SPDX-License-Identifier: Apache-2.0
#include "image/bitlocker.h"

#include <array>
#include <cstring>

namespace vandrel::image {

bool looksLikeBitLocker(platform::Volume& volume) {
    std::array<std::uint8_t, 512> boot{};
    if (volume.readAt(0, boot) < boot.size())
        return false;
    if (std::memcmp(boot.data() + 3, "-FVE-FS-", 8) == 0)
        return true;
    // BitLocker To Go keeps a FAT boot sector for the reader it ships, and names its metadata by
    // this GUID.
    static const std::uint8_t kToGo[16] = {0x3b, 0xd6, 0x67, 0x49, 0x29, 0x2e, 0xd8, 0x4a,
                                           0x83, 0x99, 0xf6, 0xa3, 0x39, 0xe3, 0xd0, 0x01};
    return std::memcmp(boot.data() + 3, "MSWIN4.1", 8) == 0 && std::memcmp(boot.data() + 424, kToGo, 16) == 0;
}

} // namespace vandrel::image
