// SPDX-License-Identifier: Apache-2.0
// The machine's fixed volumes on Linux: partitions of the non-removable block devices.
#include "platform/volume_list.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vandrel::platform {
namespace {

std::string readLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::vector<std::string> listFixedBlockVolumes(const std::string& sysBlock) {
    namespace fs = std::filesystem;
    std::vector<std::string> result;
    std::error_code ec;
    std::vector<fs::path> disks;
    for (const auto& entry : fs::directory_iterator(sysBlock, ec))
        disks.push_back(entry.path());
    std::sort(disks.begin(), disks.end());
    for (const fs::path& disk : disks) {
        std::string name = disk.filename().string();
        if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram"))
            continue;
        if (readLine(disk / "removable") != "0")
            continue;
        std::vector<std::string> parts;
        for (const auto& sub : fs::directory_iterator(disk, ec))
            if (fs::exists(sub.path() / "partition"))
                parts.push_back(sub.path().filename().string());
        std::sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (const std::string& part : parts)
            result.push_back("/dev/" + part);
    }
    return result;
}

} // namespace vandrel::platform
