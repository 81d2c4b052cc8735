// SPDX-License-Identifier: Apache-2.0
// Text from the volume. Names on NTFS are UTF-16LE; everything the program shows, logs or
// writes is UTF-8, which is this platform's code page.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vandrel::platform {

// Converts UTF-16LE bytes (an odd trailing byte is ignored) to UTF-8; an unpaired surrogate
// becomes U+FFFD, the default character of a UTF-8 conversion, so the result is always valid UTF-8.
std::string utf16leToUtf8(std::span<const std::uint8_t> bytes);
// False when the bytes hold an unpaired surrogate (which the conversion above replaces).
bool utf16leWellFormed(std::span<const std::uint8_t> bytes);

// Names from a volume may hold any character but NUL, control characters included. These give
// forms of UTF-8 text that are safe to show:
// - for a window: C0 controls and DEL as their visible symbols (U+2400..U+2421), e.g. LF as U+240A;
// - for a terminal or a log file: C0 controls, DEL and the C1 controls (U+0080..U+009F, which
//   terminals also obey) as backslash escapes (\n, \r, \t, \e, \xHH, \u0085); with
//   `backslashes`, a backslash as "\\" too, so that a field can be read back without doubt (log
//   lines keep their backslashes: they are paths).
std::string controlsAsSymbols(std::string_view text);
std::string escapeControls(std::string_view text, bool backslashes = false);
void appendEscapedControls(std::string& out, std::string_view text, bool backslashes = false);

// The longest prefix of at most `bytes` bytes that does not split a UTF-8 sequence.
std::string utf8Prefix(const std::string& text, std::size_t bytes);

// Upper-case hexadecimal, at least two digits, no further leading zeros.
std::string hexUpper(std::uint64_t value);

} // namespace vandrel::platform
