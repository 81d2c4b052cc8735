// SPDX-License-Identifier: Apache-2.0
// SQLite 3 databases: the 100-byte header gives the page size and, when the SQLite that last
// wrote the file kept it current, the page count; the file is exactly their product. Older
// writers left the page count stale (the "valid-for" number then differs from the change
// counter): such a file is known to start here, but not where it ends.
#include "carve/format.h"

#include <cstring>

namespace vandrel::carve {
namespace {

namespace layout {
inline constexpr std::size_t kMagic = 0;             // "SQLite format 3\0"
inline constexpr std::size_t kPageSize = 16;         // u16 BE, power of two 512..32768, 1 = 65536
inline constexpr std::size_t kWriteVersion = 18;     // u8, 1 legacy, 2 WAL
inline constexpr std::size_t kReadVersion = 19;      // u8
inline constexpr std::size_t kPayloadFractions = 21; // u8 x3, always 64, 32, 32
inline constexpr std::size_t kChangeCounter = 24;    // u32 BE
inline constexpr std::size_t kPageCount = 28;        // u32 BE, valid when kValidFor == kChangeCounter
inline constexpr std::size_t kFreelistTrunk = 32;    // u32 BE, page number or 0
inline constexpr std::size_t kFreelistCount = 36;    // u32 BE
inline constexpr std::size_t kSchemaFormat = 44;     // u32 BE, 1..4
inline constexpr std::size_t kTextEncoding = 56;     // u32 BE, 1..3 (0 before the schema is written)
inline constexpr std::size_t kValidFor = 92;         // u32 BE
inline constexpr std::size_t kFirstPageType = 100;   // u8, the schema table's b-tree page
inline constexpr std::size_t kHeaderSize = 101;
} // namespace layout

constexpr char kSignature[] = "SQLite format 3"; // and its terminating NUL: 16 bytes

bool looksLikeSqlite(std::span<const std::uint8_t> head) {
    return head.size() >= 24 && std::memcmp(head.data() + layout::kMagic, kSignature, sizeof kSignature) == 0 &&
           head[layout::kPayloadFractions] == 64 && head[layout::kPayloadFractions + 1] == 32 &&
           head[layout::kPayloadFractions + 2] == 32;
}

std::optional<Match> matchSqlite(Reader& reader) {
    auto header = exact(reader, 0, layout::kHeaderSize);
    if (!header || !looksLikeSqlite(*header))
        return std::nullopt;
    const std::uint8_t* h = header->data();
    const std::uint32_t rawPageSize = be16(h + layout::kPageSize);
    const std::uint32_t pageSize = rawPageSize == 1 ? 65536u : rawPageSize;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0)
        return std::nullopt;
    const auto versionKnown = [](std::uint8_t v) { return v == 1 || v == 2; };
    if (!versionKnown(h[layout::kWriteVersion]) || !versionKnown(h[layout::kReadVersion]))
        return std::nullopt;
    const std::uint32_t schemaFormat = be32(h + layout::kSchemaFormat);
    const std::uint32_t encoding = be32(h + layout::kTextEncoding);
    if (schemaFormat > 4 || encoding > 3)
        return std::nullopt;
    // The schema table is a table b-tree: its root is a leaf (0x0D) or interior (0x05) page.
    const std::uint8_t pageType = h[layout::kFirstPageType];
    if (pageType != 0x0D && pageType != 0x05)
        return std::nullopt;

    const std::uint32_t changeCounter = be32(h + layout::kChangeCounter);
    const std::uint32_t pageCount = be32(h + layout::kPageCount);
    if (be32(h + layout::kValidFor) != changeCounter || pageCount == 0)
        return cutShort(std::min<std::uint64_t>(pageSize, reader.limit()), "sqlite",
                        "the page count in the header is stale: the size is not known");
    if (be32(h + layout::kFreelistTrunk) > pageCount || be32(h + layout::kFreelistCount) >= pageCount)
        return cutShort(std::min<std::uint64_t>(pageSize, reader.limit()), "sqlite",
                        "the free-page list lies outside the page count");

    const std::uint64_t size = std::uint64_t{pageSize} * pageCount;
    if (size > reader.limit()) {
        Match m = cutShort(reader.limit(), "sqlite", "its pages run past the end of the free clusters");
        m.declared = size;
        return m;
    }
    // The last byte must be readable for the file to be whole.
    if (!exact(reader, size - 1, 1)) {
        Match m = cutShort(pageSize, "sqlite", "unreadable before its last page");
        m.declared = size;
        return m;
    }
    Match m;
    m.length = size;
    m.declared = size;
    m.whole = true;
    m.extension = "sqlite";
    m.end = "page count x page size";
    return m;
}

} // namespace

const Format& sqliteFormat() {
    static const Format format{"SQLite", "SQLite database", matchSqlite, looksLikeSqlite, false};
    return format;
}

} // namespace vandrel::carve
