// Directory paths rebuilt from parent references, one directory record at a time up to the
// root, each directory's answer kept in the PathCache. "*" stands for whatever part of a path
// cannot be determined; that is never an error.
#pragma once

#include "platform/volume.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <string>

namespace vandrel {

class PathResolver {
public:
    PathResolver(VolumeState& state, VolumeOpener& opener) : m_state(state), m_opener(opener) {}

    // The path of the directory the reference names (its low 32 bits), without a trailing
    // backslash: drive first, components joined by backslashes.
    std::string GetFilePath(std::uint64_t parentReference);

private:
    struct Lookup;
    bool readDirectory(std::uint32_t record, Lookup& out);

    VolumeState& m_state;
    VolumeOpener& m_opener;
};

} // namespace vandrel
