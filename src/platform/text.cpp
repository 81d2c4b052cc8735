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

std::string controlsAsSymbols(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20)
            appendUtf8(out, 0x2400 + u);
        else if (u == 0x7F)
            appendUtf8(out, 0x2421);
        else
            out += c;
    }
    return out;
}

void appendEscapedControls(std::string& out, std::string_view text, bool backslashes) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Most text has nothing to escape: runs of plain bytes are appended whole.
    static const auto kSpecial = [] {
        std::array<bool, 256> special{};
        for (int c = 0; c < 0x20; ++c)
            special[c] = true;
        special[0x7F] = special[0xC2] = true;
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
        // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
        if (u == 0xC2) {
            unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            if (next >= 0x80 && next <= 0x9F) {
                out += "\\u00";
                out += kHex[next >> 4];
                out += kHex[next & 0xF];
                i += 2;
            } else {
                out += text[i++];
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
