// SPDX-License-Identifier: Apache-2.0
// Texts shared by the scan, the list and the recovery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::ntfs {

// "$" and upper-case hex, at least two digits: how a record location is written everywhere.
std::string locationText(std::uint64_t location);

// Parses "$HEX" (the list's form), "0xHEX" or decimal digits. Nothing else.
std::optional<std::uint64_t> parseLocationText(std::string_view text);

} // namespace vandrel::ntfs
