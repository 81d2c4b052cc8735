// SPDX-License-Identifier: Apache-2.0
// Paths of files whose records were found outside the current MFT: rebuilt from the directory
// records found beside them, in memory, since the MFT those records belonged to can no longer be
// read as one. An MFT is told from another by where its records lie (the byte offset at which a
// record's number puts the MFT's start), so that two formats' record 40 are not taken for one.
#pragma once

#include "scan/found_file.h"
#include "scan/path_resolver.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel::scan {

class LostDirectories {
public:
    struct Directory {
        std::int64_t mftStart = 0; // where its record's number puts the start of its MFT
        std::uint16_t sequence = 0;
        bool live = false; // in use when its MFT was lost
        std::uint64_t parentReference = 0;
        std::string name;
    };

    // Every directory is added before the first path is asked for.
    void add(std::uint32_t number, const Directory& directory);
    std::size_t size() const { return m_count; }

    // The path of the directory a reference names, seen from a record of the MFT at `mftStart`,
    // beginning with `root`, without a trailing backslash. Record 5 is the root even when no
    // record of it was found; a directory that was not found reads "*".
    ResolvedPath resolve(std::uint64_t parentReference, std::int64_t mftStart, const std::string& root);

private:
    const Directory* find(std::uint32_t number, std::uint16_t sequence, std::int64_t mftStart,
                          PathConfidence& fit) const;

    ResolvedPath pathOf(const Directory* directory, const std::string& root);

    std::unordered_map<std::uint32_t, std::vector<Directory>> m_byNumber;
    std::size_t m_count = 0;
    // Paths built, by directory; directories are not added once paths are asked for.
    std::unordered_map<const Directory*, ResolvedPath> m_built;
};

} // namespace vandrel::scan
