// SPDX-License-Identifier: Apache-2.0
#include "platform/file_systems.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace vandrel::platform {

std::string otherFileSystemOf(Volume& volume) {
    std::vector<std::uint8_t> head(2048, 0);
    std::size_t got = volume.readAt(0, head);
    auto at = [&](std::size_t offset, const char* text) {
        std::size_t n = std::strlen(text);
        return offset + n <= got && std::memcmp(head.data() + offset, text, n) == 0;
    };
    if (at(3, "EXFAT   "))
        return "exFAT";
    // A FAT boot sector names its type where its BIOS parameter block ends: FAT12/16 at 54, FAT32 at 82.
    bool bootSignature = got >= 512 && head[510] == 0x55 && head[511] == 0xAA;
    if (bootSignature && (at(54, "FAT12") || at(54, "FAT16") || at(54, "FAT   ") || at(82, "FAT32")))
        return "FAT";
    // The ext2/3/4 superblock starts at byte 1024; its magic 0xEF53 is at 56 in it.
    if (got >= 1024 + 58 && head[1024 + 56] == 0x53 && head[1024 + 57] == 0xEF)
        return "ext";
    return "";
}

std::string humanSize(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

} // namespace vandrel::platform
