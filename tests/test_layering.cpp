// SPDX-License-Identifier: Apache-2.0
// The layers of src/: app and cli on top; recovery, list and scan below them (the list builds its
// rows from what the scan found); ntfs below those; image (evidence as it is held: containers,
// partitions) below ntfs; platform at the bottom. Every
// #include "layer/..." in src/ must point down or sideways as that allows, and what a layer
// declares lives in its own namespace, vandrel::layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

TEST(Layering, IncludesPointDown) {
    const std::map<std::string, std::set<std::string>> allowed = {
        {"platform", {"platform"}},
        {"image", {"image", "platform"}},
        {"ntfs", {"ntfs", "image", "platform"}},
        {"carve", {"carve", "platform"}},
        {"scan", {"scan", "carve", "ntfs", "image", "platform"}},
        {"list", {"list", "scan", "ntfs", "image", "platform"}},
        {"recovery", {"recovery", "scan", "ntfs", "image", "platform"}},
        {"app", {"app", "recovery", "list", "scan", "ntfs", "image", "platform"}},
        {"cli", {"cli", "recovery", "list", "scan", "ntfs", "image", "platform"}},
    };
    const fs::path src = fs::path(VANDREL_SOURCE_DIR) / "src";
    const std::regex include(R"(^\s*#\s*include\s*"([a-z]+)/)");
    const std::regex opensNamespace(R"(^namespace (vandrel[a-z:]*) \{)");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file())
            continue;
        std::string layer = fs::relative(entry.path(), src).begin()->string();
        auto rules = allowed.find(layer);
        if (rules == allowed.end())
            continue; // the build files at the top
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::smatch m;
            if (std::regex_search(line, m, include) && allowed.count(m[1]) && !rules->second.count(m[1]))
                ADD_FAILURE() << fs::relative(entry.path(), src).string() << ":" << number << " includes " << m[1]
                              << "/, above " << layer << "/";
            if (std::regex_search(line, m, opensNamespace) && m[1] != "vandrel::" + layer &&
                !std::string(m[1]).starts_with("vandrel::" + layer + "::"))
                ADD_FAILURE() << fs::relative(entry.path(), src).string() << ":" << number << " opens namespace "
                              << m[1] << " in " << layer << "/";
        }
    }
    EXPECT_GT(files, 50);
}
