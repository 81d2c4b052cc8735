// SPDX-License-Identifier: Apache-2.0
// GIF: header, logical screen and its colour table, then blocks (images, extensions) each made of
// length-prefixed sub-blocks, to the 0x3B trailer. There is no length or checksum over the whole,
// so the trailer after at least one image is all that says the file is complete.
#include "carve/format.h"

#include <cstring>
#include <string>

namespace vandrel::carve {
namespace {

constexpr std::size_t kWindow = 64 * 1024;
constexpr const char* kExtension = "gif";
constexpr std::size_t kScreenEnd = 13; // "GIF89a", width, height, flags, background, pixel ratio

Match runsOut(const Reader& reader, std::uint64_t at) {
    if (reader.failed())
        return cutShort(at, kExtension, "unreadable at byte " + std::to_string(at));
    return cutShort(reader.limit(), kExtension, "runs past the free space at byte " + std::to_string(at));
}

bool isHeader(const std::uint8_t* p) { return std::memcmp(p, "GIF87a", 6) == 0 || std::memcmp(p, "GIF89a", 6) == 0; }

// The bytes of a colour table that `flags` announces (bit 7 present, bits 0-2 its size).
std::uint64_t colourTableBytes(std::uint8_t flags) { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; }

// The byte after the zero terminator of the sub-block chain at `at`, or nothing when the bytes run
// out first. Each step moves on by at least one byte.
std::optional<std::uint64_t> afterSubBlocks(Reader& reader, std::uint64_t at) {
    std::span<const std::uint8_t> window;
    std::uint64_t base = 0;
    for (;;) {
        if (at < base || at - base >= window.size()) {
            window = reader.view(at, kWindow);
            base = at;
            if (window.empty())
                return std::nullopt;
        }
        const std::uint8_t size = window[static_cast<std::size_t>(at - base)];
        at += 1 + std::uint64_t{size};
        if (size == 0)
            return at;
    }
}

std::optional<Match> matchGif(Reader& reader) {
    const auto screen = exact(reader, 0, kScreenEnd);
    if (!screen || !isHeader(screen->data()) || le16(screen->data() + 6) == 0 || le16(screen->data() + 8) == 0)
        return std::nullopt;

    bool image = false;
    std::uint64_t at = kScreenEnd + colourTableBytes((*screen)[10]);
    for (;;) {
        const auto intro = exact(reader, at, 1);
        if (!intro)
            return runsOut(reader, at);
        std::uint64_t blocks = 0;
        switch ((*intro)[0]) {
        case 0x3B: {
            if (!image)
                return cutShort(at, kExtension, "trailer before any image");
            Match m;
            m.length = at + 1;
            m.whole = true;
            m.extension = kExtension;
            m.end = "trailer";
            return m;
        }
        case 0x21: // extension: label, then sub-blocks
            blocks = at + 2;
            break;
        case 0x2C: { // image: descriptor, local colour table, LZW code size, sub-blocks
            const auto descriptor = exact(reader, at, 10);
            if (!descriptor)
                return runsOut(reader, at);
            const std::uint64_t codeSizeAt = at + 10 + colourTableBytes((*descriptor)[9]);
            const auto codeSize = exact(reader, codeSizeAt, 1);
            if (!codeSize)
                return runsOut(reader, codeSizeAt);
            if ((*codeSize)[0] < 1 || (*codeSize)[0] > 12)
                return cutShort(at, kExtension, "bad LZW code size at byte " + std::to_string(codeSizeAt));
            image = true;
            blocks = codeSizeAt + 1;
            break;
        }
        default:
            return cutShort(at, kExtension, "unknown block at byte " + std::to_string(at));
        }
        const auto next = afterSubBlocks(reader, blocks);
        if (!next)
            return runsOut(reader, blocks);
        at = *next;
    }
}

bool looksLikeGif(std::span<const std::uint8_t> head) { return head.size() >= 6 && isHeader(head.data()); }

} // namespace

const Format& gifFormat() {
    static const Format format{"GIF", "GIF image", matchGif, looksLikeGif};
    return format;
}

} // namespace vandrel::carve
