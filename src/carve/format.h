// SPDX-License-Identifier: Apache-2.0
// Carving: a file whose record is gone is known by its contents alone. Each format the carver
// knows is a matcher that is handed the bytes from a cluster start to the end of the free run
// they lie in, says whether a file of its format begins there, and follows the format's own
// structure to its end. Nothing here knows of NTFS or of the volume: a matcher sees bytes only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vandrel::carve {

// The bytes a matcher may look at: [0, limit()) from the candidate's first byte. Everything past
// limit() belongs to something else (clusters in use, another record's, the volume's end).
class Reader {
public:
    explicit Reader(std::uint64_t limit) : m_limit(limit) {}
    virtual ~Reader() = default;
    std::uint64_t limit() const { return m_limit; }
    // Up to `length` bytes at `offset`: min(length, limit() - offset) of them unless the volume
    // could not be read there (then fewer, and failed() says so). Valid until the next call.
    virtual std::span<const std::uint8_t> view(std::uint64_t offset, std::size_t length) = 0;
    bool failed() const { return m_failed; }
    // A matcher that read far and found no file says how far its reason holds: no start before
    // `offset` could be a file of its format either (the same bytes would end it the same way),
    // so the carver does not read them again for it.
    void noMatchBefore(std::uint64_t offset) { m_noMatchBefore = std::max(m_noMatchBefore, offset); }
    std::uint64_t noMatchBeforeOffset() const { return m_noMatchBefore; }

protected:
    void setFailed() { m_failed = true; }

private:
    std::uint64_t m_limit;
    bool m_failed = false;
    std::uint64_t m_noMatchBefore = 0;
};

// A reader over bytes in memory (tests, the fuzzer, a cluster already read).
class MemoryReader final : public Reader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> bytes) : Reader(bytes.size()), m_bytes(bytes) {}
    std::span<const std::uint8_t> view(std::uint64_t offset, std::size_t length) override {
        if (offset >= m_bytes.size())
            return {};
        return m_bytes.subspan(static_cast<std::size_t>(offset),
                               static_cast<std::size_t>(std::min<std::uint64_t>(length, m_bytes.size() - offset)));
    }

private:
    std::span<const std::uint8_t> m_bytes;
};

// What a matcher found at the candidate's start.
struct Match {
    // Bytes from the start that belong to the file as far as its structure could be followed:
    // the whole file when `whole`, else where the structure broke off or the reader's limit.
    std::uint64_t length = 0;
    // The file's size as its structure gives it, when it gives one (BMP, RIFF, SQLite...), even
    // past `length`; nothing otherwise.
    std::optional<std::uint64_t> declared;
    // Its end was found within limit() and every check the format carries (CRCs, sizes,
    // offsets) held: `length` is the file.
    bool whole = false;
    std::string extension; // "jpg", "docx": what the file is, from its contents when a format holds several
    std::string end;       // how its end was found: "IEND", "end of central directory"
    std::string cut;       // not whole: why, e.g. "chunk CRC fails at byte 8192", "runs into clusters in use"
};

// Reads the candidate: nothing when the bytes are not a file of this format (its header does not
// hold). A match whose structure breaks off is returned with `whole` false and what was followed.
// A matcher never reads past reader.limit(), bounds every length it reads by it, and ends on a
// structure that loops or does not advance.
using MatchFunction = std::optional<Match> (*)(Reader& reader);

struct Format {
    const char* name;   // "JPEG"; also the folder of `recover --all` (lower case)
    const char* brief;  // shown in notes: "JPEG image"
    MatchFunction match;
    // A cheap test of the first bytes of a cluster (at least 64 of them are given when the
    // reader has them): false rejects the cluster without calling match().
    bool (*looksLike)(std::span<const std::uint8_t> head);
    // Tried only when no other format matched (plain text).
    bool lastResort = false;
    // Its checks cover every byte of the file (a CRC over each chunk, page or frame, or over the
    // whole contents): a match that is whole is these bytes and no others. Only such a file is
    // followed across clusters in use, as one written around them.
    bool checksummed = false;
};

// Every format the carver knows, in the order they are tried.
std::span<const Format* const> formats();

// Helpers for matchers: little- and big-endian reads of a view (the caller checked its size).
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t be64(const std::uint8_t* p) { return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4); }

// Exactly `length` bytes at `offset`, or nothing (past the limit, or unreadable).
inline std::optional<std::span<const std::uint8_t>> exact(Reader& reader, std::uint64_t offset, std::size_t length) {
    if (offset > reader.limit() || length > reader.limit() - offset)
        return std::nullopt;
    auto bytes = reader.view(offset, length);
    if (bytes.size() != length)
        return std::nullopt;
    return bytes;
}

// zlib's CRC-32 of `length` bytes at `offset`, read a window at a time; nothing when they cannot
// all be read.
std::optional<std::uint32_t> crc32Of(Reader& reader, std::uint64_t offset, std::uint64_t length);

// A match cut short at `length` for `why`.
inline Match cutShort(std::uint64_t length, std::string extension, std::string why) {
    Match m;
    m.length = length;
    m.extension = std::move(extension);
    m.cut = std::move(why);
    return m;
}

// The formats, one per file (carve/jpeg.cpp defines jpegFormat(), ...).
const Format& jpegFormat();
const Format& pngFormat();
const Format& gifFormat();
const Format& bmpFormat();
const Format& tiffFormat();
const Format& pdfFormat();
const Format& zipFormat();
const Format& sevenZipFormat();
const Format& rarFormat();
const Format& gzipFormat();
const Format& mp3Format();
const Format& oggFormat();
const Format& flacFormat();
const Format& riffFormat();
const Format& mp4Format();
const Format& mpegPsFormat();
const Format& sqliteFormat();
const Format& peFormat();
const Format& textFormat();

} // namespace vandrel::carve
