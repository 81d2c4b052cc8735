// Directory paths rebuilt from parent references, one directory record at a time up to the
// root, each directory's answer kept in the PathCache. "*" stands for whatever part of a path
// cannot be determined; that is never an error.
#pragma once

#include "platform/volume.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <string>

namespace vandrel {

// How far a rebuilt path can be trusted. Each parent reference carries the sequence number its
// directory's record had; a record freed since is one ahead (deleted directory), a record given
// to something else since is further off (its name is not the one the file was under). The worst
// link of the chain decides, in this order.
enum class PathConfidence : std::uint8_t { Exact, ParentDeleted, Unknown, ParentReused };
const char* pathConfidenceText(PathConfidence confidence); // "exact", "parent deleted", ...

struct ResolvedPath {
    std::string path;
    PathConfidence confidence = PathConfidence::Unknown;
};

class PathResolver {
public:
    PathResolver(VolumeState& state, VolumeOpener& opener) : m_state(state), m_opener(opener) {}

    // The path of the directory the reference names (its low 32 bits), without a trailing
    // backslash: drive first, components joined by backslashes.
    std::string GetFilePath(std::uint64_t parentReference) { return resolve(parentReference).path; }
    // The same path, with how far it can be trusted.
    ResolvedPath resolve(std::uint64_t parentReference);

private:
    struct Lookup;
    bool readDirectory(std::uint32_t record, Lookup& out);

    VolumeState& m_state;
    VolumeOpener& m_opener;
};

} // namespace vandrel
