// SPDX-License-Identifier: Apache-2.0
// PNG: the signature, IHDR first, then chunks to IEND. Every chunk carries a CRC over its type and
// data, so a chunk that fails it is where the file is taken to break off: the clusters past that
// point are another file's or were overwritten.
#include "carve/format.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vandrel::carve {
namespace {

constexpr const char* kExtension = "png";
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Lengths are 31-bit: a larger one is damage, whatever the bytes after it hold.
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

Match runsOut(const Reader& reader, std::uint64_t at) {
    if (reader.failed())
        return cutShort(at, kExtension, "unreadable at byte " + std::to_string(at));
    return cutShort(reader.limit(), kExtension, "runs past the free space at byte " + std::to_string(at));
}

bool isChunkType(const std::uint8_t* type) {
    return std::all_of(type, type + 4, [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::optional<Match> matchPng(Reader& reader) {
    const auto head = exact(reader, 0, 16);
    if (!head || std::memcmp(head->data(), kSignature, 8) != 0 || be32(head->data() + 8) != 13 ||
        std::memcmp(head->data() + 12, "IHDR", 4) != 0)
        return std::nullopt;

    for (std::uint64_t at = 8;;) {
        const auto header = exact(reader, at, 8);
        if (!header)
            return runsOut(reader, at);
        const std::uint32_t length = be32(header->data());
        const bool iend = std::memcmp(header->data() + 4, "IEND", 4) == 0;
        if (length > kMaxChunkLength || !isChunkType(header->data() + 4))
            return cutShort(at, kExtension, "bad chunk header at byte " + std::to_string(at));
        const std::uint64_t crcAt = at + 8 + length;
        if (crcAt > reader.limit() || reader.limit() - crcAt < 4)
            return runsOut(reader, at);
        const auto crc = crc32Of(reader, at + 4, std::uint64_t{length} + 4);
        const auto stored = exact(reader, crcAt, 4);
        if (!crc || !stored)
            return runsOut(reader, at);
        if (*crc != be32(stored->data()))
            return cutShort(at, kExtension, "chunk CRC fails at byte " + std::to_string(at));
        at = crcAt + 4;
        if (iend) {
            Match m;
            m.length = at;
            m.whole = true;
            m.extension = kExtension;
            m.end = "IEND";
            return m;
        }
    }
}

bool looksLikePng(std::span<const std::uint8_t> head) {
    return head.size() >= 16 && std::memcmp(head.data(), kSignature, 8) == 0 && std::memcmp(head.data() + 12, "IHDR", 4) == 0;
}

} // namespace

const Format& pngFormat() {
    static const Format format{"PNG", "PNG image", matchPng, looksLikePng, false, true};
    return format;
}

} // namespace vandrel::carve
