// SPDX-License-Identifier: Apache-2.0
// Volume Shadow Copies: the older states of an NTFS volume that Windows keeps inside it, each
// read as a volume of its own (through libvshadow). Named NAME:vss1, NAME:vss2..., oldest first.
#pragma once

#include "platform/volume.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vandrel::image {

struct ShadowCopy {
    int number = 0;             // 1 for the oldest
    std::uint64_t created = 0;  // FILETIME
    std::string identifier;     // the store's GUID
};

// The shadow copies `volume` holds, oldest first; none when it holds none or cannot say.
std::vector<ShadowCopy> shadowCopiesOf(std::shared_ptr<platform::Volume> volume);

// Shadow copy `number` of `volume`, as a volume; `name` names it in messages.
platform::Result<std::shared_ptr<platform::Volume>> openShadowCopy(std::shared_ptr<platform::Volume> volume,
                                                                   int number, const std::string& name);

} // namespace vandrel::image
