// SPDX-License-Identifier: Apache-2.0
// Text from the volume. Names on NTFS are UTF-16LE; everything the program shows, logs or
// writes is UTF-8, which is this platform's code page.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vandrel::platform {

// Converts UTF-16LE bytes (an odd trailing byte is ignored) to UTF-8; an unpaired surrogate
// becomes "?", the platform's default character.
std::string utf16leToUtf8(std::span<const std::uint8_t> bytes);

// Upper-case hexadecimal, at least two digits, no further leading zeros.
std::string hexUpper(std::uint64_t value);

} // namespace vandrel::platform
