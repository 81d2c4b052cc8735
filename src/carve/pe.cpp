// SPDX-License-Identifier: Apache-2.0
// Windows executables and DLLs (PE32 and PE32+). Nothing in the headers gives the file size:
// it is where the last raw section data ends, or past it the Authenticode certificate table
// (whose directory entry is a file offset, not an address) or a COFF symbol table left in by
// an unstripped link. Data appended past those (installers' payloads) cannot be bounded.
#include "carve/format.h"

#include <algorithm>
#include <cstring>

namespace vandrel::carve {
namespace {

namespace layout {
inline constexpr std::size_t kNewHeader = 0x3C;     // u32, file offset of "PE\0\0"
inline constexpr std::size_t kSectionCount = 6;     // u16, from the signature
inline constexpr std::size_t kSymbolTable = 12;     // u32, file offset of COFF symbols, 0 when stripped
inline constexpr std::size_t kSymbolCount = 16;     // u32, 18 bytes each, string table after them
inline constexpr std::size_t kOptionalSize = 20;    // u16
inline constexpr std::size_t kCharacteristics = 22; // u16, 0x0002 executable, 0x2000 DLL
inline constexpr std::size_t kOptionalHeader = 24;
// Within the optional header:
inline constexpr std::size_t kMagic = 0;             // u16, 0x10B PE32, 0x20B PE32+
inline constexpr std::size_t kFileAlignment = 36;    // u32
inline constexpr std::size_t kHeadersSize = 60;      // u32, file bytes taken by all headers
inline constexpr std::size_t kDirectoryCount32 = 92; // u32, PE32 (PE32+ at +16)
inline constexpr std::size_t kCertificateEntry = 4;  // data directory index, {file offset, size}
// A section header (40 bytes):
inline constexpr std::size_t kSectionHeaderSize = 40;
inline constexpr std::size_t kRawSize = 16;   // u32
inline constexpr std::size_t kRawOffset = 20; // u32
} // namespace layout

// The Windows loader refuses more sections than this, so a header claiming more is not a PE
// anyone could have run.
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxNewHeader = 1u << 20;
constexpr std::uint32_t kMaxSymbols = 1u << 24;
constexpr std::uint16_t kDllFlag = 0x2000;
constexpr std::uint16_t kExecutableFlag = 0x0002;

bool looksLikePe(std::span<const std::uint8_t> head) {
    if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z')
        return false;
    const std::uint32_t at = le32(head.data() + layout::kNewHeader);
    if (at < 0x40 || at > kMaxNewHeader)
        return false;
    // The signature is checked here when the head reaches it (usually at 0x80..0x118).
    if (at <= head.size() - 4)
        return std::memcmp(head.data() + at, "PE\0\0", 4) == 0;
    return true;
}

std::optional<Match> matchPe(Reader& reader) {
    auto dos = exact(reader, 0, 64);
    if (!dos || !looksLikePe(*dos))
        return std::nullopt;
    const std::uint32_t peAt = le32(dos->data() + layout::kNewHeader);
    auto coff = exact(reader, peAt, layout::kOptionalHeader);
    if (!coff || std::memcmp(coff->data(), "PE\0\0", 4) != 0)
        return std::nullopt;
    const std::uint8_t* c = coff->data();
    const std::uint16_t sectionCount = le16(c + layout::kSectionCount);
    const std::uint32_t symbolTable = le32(c + layout::kSymbolTable);
    const std::uint32_t symbolCount = le32(c + layout::kSymbolCount);
    const std::uint16_t optionalSize = le16(c + layout::kOptionalSize);
    const std::uint16_t characteristics = le16(c + layout::kCharacteristics);
    if (sectionCount == 0 || sectionCount > kMaxSections || (characteristics & kExecutableFlag) == 0)
        return std::nullopt;

    const std::uint64_t optionalAt = std::uint64_t{peAt} + layout::kOptionalHeader;
    auto optional = exact(reader, optionalAt, optionalSize);
    if (!optional || optionalSize < layout::kDirectoryCount32 + 4)
        return std::nullopt;
    const std::uint8_t* o = optional->data();
    const std::uint16_t magic = le16(o + layout::kMagic);
    if (magic != 0x10B && magic != 0x20B)
        return std::nullopt;
    const std::uint32_t fileAlignment = le32(o + layout::kFileAlignment);
    if (fileAlignment == 0 || (fileAlignment & (fileAlignment - 1)) != 0 || fileAlignment > 65536)
        return std::nullopt;
    const std::uint64_t headersSize = le32(o + layout::kHeadersSize);
    const std::size_t countAt = layout::kDirectoryCount32 + (magic == 0x20B ? 16 : 0);
    std::uint64_t certificateAt = 0;
    std::uint64_t certificateSize = 0;
    if (std::size_t{optionalSize} >= countAt + 4) {
        const std::uint32_t directories = std::min<std::uint32_t>(le32(o + countAt), 16);
        const std::size_t entryAt = countAt + 4 + 8 * layout::kCertificateEntry;
        if (directories > layout::kCertificateEntry && std::size_t{optionalSize} >= entryAt + 8) {
            certificateAt = le32(o + entryAt);
            certificateSize = le32(o + entryAt + 4);
        }
    }
    const std::string extension = (characteristics & kDllFlag) != 0 ? "dll" : "exe";

    // Every section's raw data; the headers themselves take SizeOfHeaders.
    std::uint64_t end = std::max<std::uint64_t>(headersSize, optionalAt + optionalSize);
    std::string how = "end of the headers";
    const std::uint64_t tableAt = optionalAt + optionalSize;
    auto table = exact(reader, tableAt, std::size_t{sectionCount} * layout::kSectionHeaderSize);
    if (!table)
        return cutShort(std::min(tableAt, reader.limit()), extension, "its section table is cut off");
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::uint8_t* s = table->data() + i * layout::kSectionHeaderSize;
        const std::uint64_t rawSize = le32(s + layout::kRawSize);
        const std::uint64_t rawAt = le32(s + layout::kRawOffset);
        if (rawSize != 0 && rawAt + rawSize > end) {
            end = rawAt + rawSize;
            how = "end of the last section";
        }
    }
    if (symbolTable != 0 && symbolTable >= headersSize && symbolCount <= kMaxSymbols) {
        // The string table follows the symbols (even none: long section names live there) and
        // starts with its own size, which counts itself.
        const std::uint64_t stringsAt = std::uint64_t{symbolTable} + 18ull * symbolCount;
        auto stringsSize = exact(reader, stringsAt, 4);
        if (!stringsSize)
            return cutShort(reader.limit(), extension, "its symbol table runs past the end of the free clusters");
        const std::uint64_t stringsEnd = stringsAt + std::max<std::uint32_t>(le32(stringsSize->data()), 4);
        if (stringsEnd > end) {
            end = stringsEnd;
            how = "end of the symbol table";
        }
    }
    if (certificateSize != 0) {
        // WIN_CERTIFICATE: u32 length, u16 revision 0x0100 or 0x0200, u16 type. What comes
        // before a bad one is still the program.
        const std::uint64_t programEnd = std::min(end, reader.limit());
        if (certificateSize < 8 || certificateAt < headersSize)
            return cutShort(programEnd, extension, "its certificate table entry is not possible");
        if (certificateAt + certificateSize > end) {
            end = certificateAt + certificateSize;
            how = "end of the certificate table";
        }
        if (auto cert = exact(reader, certificateAt, 8)) {
            const std::uint16_t revision = le16(cert->data() + 4);
            if (le32(cert->data()) > certificateSize || (revision != 0x0100 && revision != 0x0200))
                return cutShort(programEnd, extension, "its certificate table does not hold a certificate");
        }
    }
    if (end > reader.limit()) {
        Match m = cutShort(reader.limit(), extension, "its data runs past the end of the free clusters");
        m.declared = end;
        return m;
    }
    if (!exact(reader, end - 1, 1))
        return cutShort(std::min(tableAt, reader.limit()), extension, "unreadable before its end");
    Match m;
    m.length = end;
    m.declared = end;
    m.whole = true;
    m.extension = extension;
    m.end = how;
    return m;
}

} // namespace

const Format& peFormat() {
    static const Format format{"PE", "Windows executable", matchPe, looksLikePe, false};
    return format;
}

} // namespace vandrel::carve
