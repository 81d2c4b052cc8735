// SPDX-License-Identifier: Apache-2.0
#include "platform/text.h"

#include <array>

namespace vandrel::platform {

static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16leToUtf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t unit = bytes[2 * i] | (std::uint32_t{bytes[2 * i + 1]} << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            std::uint32_t next = bytes[2 * i + 2] | (std::uint32_t{bytes[2 * i + 3]} << 8);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF)
            appendUtf8(out, 0xFFFD);
        else
            appendUtf8(out, unit);
    }
    return out;
}

bool utf16leWellFormed(std::span<const std::uint8_t> bytes) {
    std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t unit = bytes[2 * i] | (std::uint32_t{bytes[2 * i + 1]} << 8);
        if (unit < 0xD800 || unit > 0xDFFF)
            continue;
        if (unit > 0xDBFF || i + 1 == units)
            return false;
        std::uint32_t next = bytes[2 * i + 2] | (std::uint32_t{bytes[2 * i + 3]} << 8);
        if (next < 0xDC00 || next > 0xDFFF)
            return false;
        ++i;
    }
    return true;
}

bool reordersText(std::uint32_t codePoint) {
    return (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069) ||
           codePoint == 0x200E || codePoint == 0x200F || codePoint == 0x061C;
}

Utf8Sequence decodeUtf8At(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return {};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    std::uint32_t cp = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return {};
    }
    if (length > text.size() - at)
        return {};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80)
            return {};
        cp = cp << 6 | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {};
    return {cp, length};
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// "\u202e": four hex digits, as JSON writes a character of the Basic Multilingual Plane.
void appendCodePointEscape(std::string& out, std::uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(cp >> shift) & 0xF];
}

bool isC1Control(std::uint32_t cp) {
    return cp >= 0x80 && cp <= 0x9F;
}

} // namespace

std::string controlsAsSymbols(std::string_view text) {
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        unsigned char u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            if (u < 0x20)
                appendUtf8(out, 0x2400 + u);
            else if (u == 0x7F)
                appendUtf8(out, 0x2421);
            else
                out += text[i];
            ++i;
            continue;
        }
        const Utf8Sequence sequence = decodeUtf8At(text, i);
        if (sequence.length == 0) {
            // Left to the window's own conversion, which shows it as U+FFFD.
            out += text[i++];
            continue;
        }
        if (reordersText(sequence.codePoint)) {
            appendUtf8(out, 0x27E6);
            out += "U+";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kUpperHex[(sequence.codePoint >> shift) & 0xF];
            appendUtf8(out, 0x27E7);
        } else {
            out.append(text.data() + i, sequence.length);
        }
        i += sequence.length;
    }
    return out;
}

void appendEscapedControls(std::string& out, std::string_view text, bool backslashes) {
    // Most text has nothing to escape: runs of plain bytes are appended whole.
    static const auto kSpecial = [] {
        std::array<bool, 256> special{};
        for (int c = 0; c < 0x20; ++c)
            special[c] = true;
        for (int c = 0x7F; c < 0x100; ++c)
            special[c] = true;
        return special;
    }();
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = i;
        while (run < text.size()) {
            unsigned char u = static_cast<unsigned char>(text[run]);
            if (kSpecial[u] || (u == '\\' && backslashes))
                break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        if (run == text.size())
            return;
        i = run;
        unsigned char u = static_cast<unsigned char>(text[i]);
        if (u >= 0x80) {
            const Utf8Sequence sequence = decodeUtf8At(text, i);
            if (sequence.length == 0) {
                // Not UTF-8 (an argument in another code page, a damaged name): the byte itself.
                out += "\\x";
                out += kHex[u >> 4];
                out += kHex[u & 0xF];
                ++i;
            } else if (isC1Control(sequence.codePoint) || reordersText(sequence.codePoint)) {
                appendCodePointEscape(out, sequence.codePoint);
                i += sequence.length;
            } else {
                out.append(text.data() + i, sequence.length);
                i += sequence.length;
            }
            continue;
        }
        switch (u) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x1B: out += "\\e"; break;
        default:
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        }
        ++i;
    }
}

std::string escapeControls(std::string_view text, bool backslashes) {
    std::string out;
    out.reserve(text.size());
    appendEscapedControls(out, text, backslashes);
    return out;
}

std::string escapeUnseenInJson(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        const unsigned char u = static_cast<unsigned char>(json[i]);
        const Utf8Sequence sequence = u < 0x80 ? Utf8Sequence{u, 1} : decodeUtf8At(json, i);
        if (sequence.length == 0) {
            out += json[i++];
            continue;
        }
        // Outside its strings JSON is ASCII: every one of these lies inside a string.
        if (isC1Control(sequence.codePoint) || reordersText(sequence.codePoint))
            appendCodePointEscape(out, sequence.codePoint);
        else
            out.append(json.data() + i, sequence.length);
        i += sequence.length;
    }
    return out;
}

std::string utf8Prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes)
        return text;
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

std::string hexUpper(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char buffer[16];
    int n = 0;
    do {
        buffer[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    if (n < 2)
        buffer[n++] = '0';
    std::string out;
    while (n > 0)
        out += buffer[--n];
    return out;
}

} // namespace vandrel::platform
