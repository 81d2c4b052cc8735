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

// The characters that reorder the text around them and have no glyph of their own: the
// embeddings and overrides U+202A..U+202E, the isolates U+2066..U+2069, and the marks U+200E,
// U+200F and U+061C. "bidi<U+202E>txt.exe" shows as "bidiexe.txt". The marks are taken too: a mark
// moves the dots and digits beside it ("1.2<U+200F>.exe") and makes two different names look
// alike, which a listing of evidence must not do.
bool reordersText(std::uint32_t codePoint);

// The code point of the well-formed UTF-8 sequence at `at` and its length in bytes, or a length of
// 0 when the bytes there are not one (a stray byte, an overlong form, a surrogate, past U+10FFFF).
struct Utf8Sequence {
    std::uint32_t codePoint = 0;
    std::size_t length = 0;
};
Utf8Sequence decodeUtf8At(std::string_view text, std::size_t at);

// Names from a volume may hold any character but NUL, control characters included, and
// arguments need not be UTF-8 at all. These give forms of UTF-8 text that are safe to show:
// - for a window: C0 controls and DEL as their visible symbols (U+2400..U+2421), e.g. LF as
//   U+240A, and the characters of reordersText as their code point between white square
//   brackets (U+27E6, U+27E7: "bidi⟦U+202E⟧txt.exe"), so that the text reads in the order it is stored;
// - for a terminal or a log file: C0 controls, DEL and the C1 controls (U+0080..U+009F, which
//   terminals also obey) as backslash escapes (\n, \r, \t, \e, \xHH, \u0085), the characters
//   of reordersText as \u202e, and each byte that is not part of valid UTF-8 as \xHH; with
//   `backslashes`, a backslash as "\\" too, so that a field can be read back without doubt (log
//   lines keep their backslashes: they are paths).
std::string controlsAsSymbols(std::string_view text);
std::string escapeControls(std::string_view text, bool backslashes = false);
void appendEscapedControls(std::string& out, std::string_view text, bool backslashes = false);

// JSON text (valid UTF-8, as a JSON library writes it) with the C1 controls and the characters of
// reordersText, which JSON lets stand as they are, written as \uXXXX escapes: the text decodes to
// the same values and shows in a terminal or an editor in the order it is stored.
std::string escapeUnseenInJson(std::string_view json);

// The longest prefix of at most `bytes` bytes that does not split a UTF-8 sequence.
std::string utf8Prefix(const std::string& text, std::size_t bytes);

// Upper-case hexadecimal, at least two digits, no further leading zeros.
std::string hexUpper(std::uint64_t value);

} // namespace vandrel::platform
