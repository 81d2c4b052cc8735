// SPDX-License-Identifier: Apache-2.0
// What a volume that is not NTFS holds, by its signatures alone, so that a volume list can say
// "FAT" or "ext" rather than leave the user to guess why a volume is passed over.
#pragma once

#include "platform/volume.h"

#include <string>

namespace vandrel::platform {

// "exFAT", "FAT" or "ext"; empty when none of their signatures is there.
std::string otherFileSystemOf(Volume& volume);

// "16.0 MiB", "1.8 TiB", "512 B".
std::string humanSize(std::uint64_t bytes);

} // namespace vandrel::platform
