// SPDX-License-Identifier: Apache-2.0
// The MD5 and SHA-1 of a whole disk as it reads now, to hold against the hashes its container
// stored when it was acquired.
#pragma once

#include "platform/volume.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vandrel::image {

struct MediaHash {
    std::string md5, sha1; // lowercase hex; over zeros where a range could not be read
    std::uint64_t unreadableBytes = 0;
    std::optional<std::uint64_t> firstUnreadable; // byte offset
    bool stopped = false;                         // `keepGoing` said no: the hashes are of nothing
};

// Reads `media` from start to end. `keepGoing` is called with the bytes done after each piece.
MediaHash hashMedia(platform::Volume& media, const std::function<bool(std::uint64_t done)>& keepGoing);

} // namespace vandrel::image
