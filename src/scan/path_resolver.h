// SPDX-License-Identifier: Apache-2.0
// Directory paths rebuilt from parent references, one directory record at a time up to the
// root, each directory's answer kept in the PathCache. "*" stands for whatever part of a path
// cannot be determined; that is never an error.
#pragma once

#include "platform/volume.h"
#include "scan/volume_state.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::scan {

struct ResolvedPath {
    std::string path;
    PathConfidence confidence = PathConfidence::Unknown;
};

// The longest path Windows can name; a longer chain of directories is damage or a trap, and its
// path is cut there and marked "*" like a loop.
inline constexpr std::uint32_t kMaxPathUnits = 32767;

class PathResolver {
public:
    // Reads directory records through the volume the state holds.
    explicit PathResolver(VolumeState& state) : m_state(state) {}

    // The path of the directory the reference names (its low 32 bits), without a trailing
    // backslash: drive first, components joined by backslashes.
    std::string GetFilePath(std::uint64_t parentReference) { return resolve(parentReference).path; }
    // The same path, with how far it can be trusted.
    ResolvedPath resolve(std::uint64_t parentReference);
    // The path the PathCache holds for a record, when it holds one.
    std::optional<std::string> cachedPath(std::uint32_t record);

private:
    struct Lookup;
    bool readDirectory(std::uint32_t record, Lookup& out);
    std::string pathOf(std::uint32_t record);
    PathConfidence trust(std::uint32_t record, std::uint64_t reference) const;

    VolumeState& m_state;
    // Paths built lately, so that the files of one directory share one walk up its chain.
    struct Built {
        std::uint32_t record = UINT32_MAX;
        std::string path;
    };
    std::array<Built, 64> m_built;
};

// A listed path ("DRIVE\\docs\\letters\\", "*\\letters\\", "*\\") as scripts and receipts
// give it: from the volume's root with "/", "/docs/letters/"; parts that could not be found
// read "*" ("*/letters/", "*/").
std::string volumeRelativeDirectory(std::string_view listedPath, std::string_view drive);

} // namespace vandrel::scan
