// SPDX-License-Identifier: Apache-2.0
// TIFF: a header, then IFDs that may sit anywhere in the file, each pointing at its values, strips
// or tiles, and at the next IFD. Nothing marks the end, so the file ends at the furthest byte any
// IFD reaches: the IFDs themselves, their out-of-line values, their strips and tiles, their EXIF,
// GPS and sub-IFDs, and an old-style JPEG thumbnail. Camera raw files are TIFFs the same way.
#include "carve/format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vandrel::carve {
namespace {

constexpr const char* kExtension = "tif";
constexpr std::size_t kMaxIfds = 1024;
constexpr std::size_t kChunk = 8192; // array values read at a time
// Far more strips than any real image has, few enough that IFDs sharing one huge table stay quick.
constexpr std::uint64_t kMaxPieces = std::uint64_t{1} << 24;

// A tag's values as the file stores them: in the entry when they fit in four bytes, else at an offset.
struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint64_t dataAt = 0;
};

std::uint64_t typeBytes(std::uint16_t type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                 // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;       // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}

class Walk {
public:
    Walk(Reader& reader, bool bigEndian) : m_reader(reader), m_big(bigEndian) {}

    // Follows every IFD from `first`; the cut reason when the structure breaks off.
    std::optional<std::string> run(std::uint64_t first) {
        m_pending.push_back(first);
        while (!m_pending.empty()) {
            const std::uint64_t at = m_pending.back();
            m_pending.pop_back();
            if (std::find(m_seen.begin(), m_seen.end(), at) != m_seen.end())
                return "IFD at byte " + std::to_string(at) + " is reached twice";
            if (m_seen.size() == kMaxIfds)
                return "more than " + std::to_string(kMaxIfds) + " IFDs";
            m_seen.push_back(at);
            if (auto cut = readIfd(at))
                return cut;
        }
        return std::nullopt;
    }

    std::uint64_t end() const { return m_end; }
    bool pastLimit() const { return m_pastLimit; }
    bool notTiff() const { return m_notTiff; }

private:
    std::uint16_t u16(const std::uint8_t* p) const { return m_big ? be16(p) : le16(p); }
    std::uint32_t u32(const std::uint8_t* p) const { return m_big ? be32(p) : le32(p); }

    std::optional<std::string> reach(std::uint64_t offset, std::uint64_t length, const char* what) {
        if (offset > m_reader.limit() || length > m_reader.limit() - offset) {
            m_pastLimit = !m_reader.failed();
            return std::string(what) + " at byte " + std::to_string(offset) + " runs past the free space";
        }
        m_end = std::max(m_end, offset + length);
        return std::nullopt;
    }

    // Values [first, first + n) of a SHORT or LONG array, copied: a view lasts only to the next read.
    std::optional<std::vector<std::uint64_t>> values(const Entry& e, std::uint64_t first, std::size_t n) {
        const std::uint64_t width = typeBytes(e.type);
        if (width != 2 && width != 4)
            return std::nullopt;
        const auto bytes = exact(m_reader, e.dataAt + first * width, static_cast<std::size_t>(n * width));
        if (!bytes)
            return std::nullopt;
        std::vector<std::uint64_t> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = width == 2 ? u16(bytes->data() + i * 2) : u32(bytes->data() + i * 4);
        return out;
    }

    // Strip or tile offsets against their byte counts, a chunk at a time.
    std::optional<std::string> reachPieces(const Entry& offsets, const Entry& counts) {
        const std::uint64_t total = std::min(offsets.count, counts.count);
        m_pieces += total;
        if (m_pieces > kMaxPieces)
            return "more than " + std::to_string(kMaxPieces) + " strips or tiles";
        for (std::uint64_t first = 0; first < total; first += kChunk) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - first));
            const auto starts = values(offsets, first, n);
            const auto sizes = values(counts, first, n);
            if (!starts || !sizes)
                return "unreadable strip table at byte " + std::to_string(offsets.dataAt);
            for (std::size_t i = 0; i < n; ++i)
                if (auto cut = reach((*starts)[i], (*sizes)[i], "strip"))
                    return cut;
        }
        return std::nullopt;
    }

    std::optional<std::string> readIfd(std::uint64_t at) {
        const auto countField = exact(m_reader, at, 2);
        if (!countField) {
            if (auto cut = reach(at, 2, "IFD"))
                return cut;
            return "unreadable IFD at byte " + std::to_string(at);
        }
        const std::uint64_t count = u16(countField->data());
        if (count == 0)
            return "empty IFD at byte " + std::to_string(at);
        const std::uint64_t size = 2 + count * 12 + 4;
        if (auto cut = reach(at, size, "IFD"))
            return cut;
        std::vector<Entry> entries;
        std::uint32_t next = 0;
        {
            const auto ifd = exact(m_reader, at, static_cast<std::size_t>(size));
            if (!ifd)
                return "unreadable IFD at byte " + std::to_string(at);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint8_t* p = ifd->data() + 2 + i * 12;
                Entry e{u16(p), u16(p + 2), u32(p + 4), at + 2 + i * 12 + 8};
                if (typeBytes(e.type) * e.count > 4)
                    e.dataAt = u32(p + 8);
                entries.push_back(e);
            }
            next = u32(ifd->data() + 2 + count * 12);
        }
        // The first IFD is where a TIFF shows it is one: its tags ascend and their types are known.
        if (m_seen.size() == 1) {
            const bool known = std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return typeBytes(e.type) > 0; });
            const auto notAscending = [](const Entry& a, const Entry& b) { return a.tag >= b.tag; };
            if (!known || std::adjacent_find(entries.begin(), entries.end(), notAscending) != entries.end()) {
                m_notTiff = true;
                return "first IFD holds no TIFF tags";
            }
        }
        const Entry* pieces[2][2] = {}; // strips, tiles: offsets, byte counts
        const Entry* jpegOffset = nullptr;
        for (const Entry& e : entries) {
            const std::uint64_t bytes = typeBytes(e.type) * e.count;
            if (bytes > 4)
                if (auto cut = reach(e.dataAt, bytes, "tag value"))
                    return cut;
            switch (e.tag) {
            case 273: pieces[0][0] = &e; break;
            case 279: pieces[0][1] = &e; break;
            case 324: pieces[1][0] = &e; break;
            case 325: pieces[1][1] = &e; break;
            case 513: jpegOffset = &e; break;
            case 514:
                if (jpegOffset && e.count == 1)
                    if (auto cut = reachPieces(*jpegOffset, e))
                        return cut;
                break;
            case 330: case 34665: case 34853: case 40965: { // sub-IFDs; EXIF, GPS, interoperability IFDs
                const auto targets = e.count + m_pending.size() <= kMaxIfds ? values(e, 0, e.count) : std::nullopt;
                if (!targets)
                    return "bad IFD pointer in tag " + std::to_string(e.tag) + " at byte " + std::to_string(at);
                m_pending.insert(m_pending.end(), targets->begin(), targets->end());
                break;
            }
            default: break;
            }
        }
        for (const auto& pair : pieces)
            if (pair[0] && pair[1])
                if (auto cut = reachPieces(*pair[0], *pair[1]))
                    return cut;
        if (next != 0)
            m_pending.push_back(next);
        return std::nullopt;
    }

    Reader& m_reader;
    bool m_big;
    std::uint64_t m_end = 8;
    bool m_pastLimit = false;
    bool m_notTiff = false;
    std::uint64_t m_pieces = 0;
    std::vector<std::uint64_t> m_pending;
    std::vector<std::uint64_t> m_seen;
};

bool isHeader(std::span<const std::uint8_t> head) {
    return head.size() >= 8 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                                (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42));
}

std::optional<Match> matchTiff(Reader& reader) {
    const auto head = exact(reader, 0, 8);
    if (!head || !isHeader(*head))
        return std::nullopt;
    const bool big = (*head)[0] == 'M';
    const std::uint32_t first = big ? be32(head->data() + 4) : le32(head->data() + 4);
    if (first < 8)
        return std::nullopt;

    Walk walk(reader, big);
    if (auto cut = walk.run(first)) {
        if (walk.notTiff())
            return std::nullopt;
        const std::uint64_t length = walk.pastLimit() ? reader.limit() : std::min(walk.end(), reader.limit());
        return cutShort(length, kExtension, *cut);
    }
    Match m;
    m.length = walk.end();
    m.whole = true;
    m.extension = kExtension;
    m.end = "furthest IFD or strip";
    return m;
}

bool looksLikeTiff(std::span<const std::uint8_t> head) {
    if (!isHeader(head))
        return false;
    return (head[0] == 'M' ? be32(head.data() + 4) : le32(head.data() + 4)) >= 8;
}

} // namespace

const Format& tiffFormat() {
    static const Format format{"TIFF", "TIFF image", matchTiff, looksLikeTiff};
    return format;
}

} // namespace vandrel::carve
