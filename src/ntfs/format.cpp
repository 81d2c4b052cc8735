// SPDX-License-Identifier: Apache-2.0
#include "ntfs/format.h"

#include "platform/text.h"

namespace vandrel::ntfs {

// Converts record locations to text and back: a location written by locationText reads back as the
// same number, because parseLocationText takes its "$" as the mark of base 16.
std::string locationText(std::uint64_t location) {
    return "$" + platform::hexUpper(location);
}

std::optional<std::uint64_t> parseLocationText(std::string_view text) {
    unsigned base = 10;
    if (text.starts_with("$")) {
        base = 16;
        text.remove_prefix(1);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    // A prefix with no digits ends here, and twenty characters are enough for the largest 64-bit
    // decimal.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // Tested before multiplying so that value cannot wrap: in decimal, 1844674407370955161 can
        // still take a 5, but not a 6.
        if (value > (UINT64_MAX - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

} // namespace vandrel::ntfs
