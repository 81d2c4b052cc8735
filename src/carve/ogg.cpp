// SPDX-License-Identifier: Apache-2.0
// Ogg files (Vorbis, Opus, FLAC, Theora): a chain of "OggS" pages, each with its own CRC, its
// stream's serial number and a sequence number. Every logical stream opens with a
// beginning-of-stream page (all of them before any data page) and closes with an end-of-stream
// page; the file ends with the page that closes the last stream still open. A chained file
// (streams one after the other) is taken to its first chain's end: the next chain cannot be
// told from another file that happens to follow.
#include "carve/format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vandrel::carve {
namespace {

namespace layout {
inline constexpr std::size_t kVersion = 4;   // u8, 0
inline constexpr std::size_t kFlags = 5;     // u8, 1 continued packet, 2 first page, 4 last page
inline constexpr std::size_t kSerial = 14;   // u32 LE
inline constexpr std::size_t kSequence = 18; // u32 LE
inline constexpr std::size_t kCrc = 22;      // u32 LE, over the page with this field zero
inline constexpr std::size_t kSegments = 26; // u8, lacing values that follow
inline constexpr std::size_t kHeaderSize = 27;
} // namespace layout

constexpr std::uint8_t kContinued = 1;
constexpr std::uint8_t kFirstPage = 2;
constexpr std::uint8_t kLastPage = 4;
constexpr std::size_t kMaxStreams = 64;

// Ogg's CRC-32: polynomial 0x04C11DB7 fed most significant bit first, no reflection, initial
// value and final XOR zero (zlib's crc32 is the reflected form and gives other values).
std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

std::uint32_t pageCrc(std::span<const std::uint8_t> page) {
    static const std::array<std::uint32_t, 256> kTable = makeCrcTable();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::uint8_t byte = i >= layout::kCrc && i < layout::kCrc + 4 ? 0 : page[i];
        crc = (crc << 8) ^ kTable[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

bool looksLikeOgg(std::span<const std::uint8_t> head) {
    return head.size() >= layout::kHeaderSize && std::memcmp(head.data(), "OggS", 4) == 0 &&
           head[layout::kVersion] == 0 && (head[layout::kFlags] & ~0x07) == 0 &&
           (head[layout::kFlags] & (kFirstPage | kContinued)) == kFirstPage;
}

std::string extensionOf(std::span<const std::uint8_t> packet) {
    const auto starts = [&](const char* magic, std::size_t length) {
        return packet.size() >= length && std::memcmp(packet.data(), magic, length) == 0;
    };
    if (starts("OpusHead", 8))
        return "opus";
    if (starts("\x7F"
               "FLAC",
               5))
        return "oga";
    if (starts("\x80"
               "theora",
               7))
        return "ogv";
    if (starts("Speex   ", 8))
        return "spx";
    return "ogg";
}

struct Stream {
    std::uint32_t serial;
    std::uint32_t nextSequence;
    bool ended;
};

std::optional<Match> matchOgg(Reader& reader) {
    auto first = exact(reader, 0, layout::kHeaderSize);
    if (!first || !looksLikeOgg(*first))
        return std::nullopt;
    const std::uint64_t limit = reader.limit();
    std::string extension = "ogg"; // until the first packet says otherwise
    std::vector<Stream> streams;
    bool dataSeen = false;
    for (std::uint64_t at = 0;;) {
        const std::string where = " at byte " + std::to_string(at);
        auto header = exact(reader, at, layout::kHeaderSize);
        if (!header) {
            if (limit - at < layout::kHeaderSize)
                return cutShort(std::min(at, limit), extension, "runs past the end of the free clusters");
            return cutShort(at, extension, "unreadable" + where);
        }
        if (std::memcmp(header->data(), "OggS", 4) != 0 || (*header)[layout::kVersion] != 0)
            return cutShort(at, extension, "the page chain stops" + where + " before its streams end");
        const std::size_t segments = (*header)[layout::kSegments];
        auto lacing = exact(reader, at + layout::kHeaderSize, segments);
        if (!lacing)
            return cutShort(limit, extension, "runs past the end of the free clusters");
        std::size_t bodySize = 0;
        for (std::uint8_t value : *lacing)
            bodySize += value;
        const std::size_t headerSize = layout::kHeaderSize + segments;
        auto page = exact(reader, at, headerSize + bodySize);
        if (!page)
            return cutShort(limit, extension, "runs past the end of the free clusters");
        if (pageCrc(*page) != le32(page->data() + layout::kCrc))
            return cutShort(at, extension, "page CRC fails" + where);

        const std::uint8_t flags = (*page)[layout::kFlags];
        const std::uint32_t serial = le32(page->data() + layout::kSerial);
        const std::uint32_t sequence = le32(page->data() + layout::kSequence);
        auto stream = std::find_if(streams.begin(), streams.end(), [&](const Stream& s) { return s.serial == serial; });
        if ((flags & kFirstPage) != 0) {
            // Streams are only opened before the first data page, each once.
            if (dataSeen || stream != streams.end() || streams.size() == kMaxStreams || sequence != 0)
                return cutShort(at, extension, "a stream opens out of place" + where);
            if (streams.empty())
                extension = extensionOf(page->subspan(headerSize));
            streams.push_back({serial, 0, false});
            stream = streams.end() - 1;
        } else {
            dataSeen = true;
            if (stream == streams.end() || stream->ended)
                return cutShort(at, extension, "a page of no open stream" + where);
        }
        if (sequence != stream->nextSequence)
            return cutShort(at, extension, "a page is missing before byte " + std::to_string(at));
        stream->nextSequence = sequence + 1;
        stream->ended = (flags & kLastPage) != 0;
        at += headerSize + bodySize;
        if (std::all_of(streams.begin(), streams.end(), [](const Stream& s) { return s.ended; })) {
            Match m;
            m.length = at;
            m.whole = true;
            m.extension = extension;
            m.end = "end-of-stream page";
            return m;
        }
    }
}

} // namespace

const Format& oggFormat() {
    static const Format format{"Ogg", "Ogg audio or video", matchOgg, looksLikeOgg, false, true};
    return format;
}

} // namespace vandrel::carve
