// SPDX-License-Identifier: Apache-2.0
// 7z: a 32-byte signature header whose own CRC covers where the next header lies (an offset from
// the end of the signature header) and that header's size and CRC. The next header is written
// last, so the file ends where it ends; its CRC says the bytes there are still the archive's.
#include "carve/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vandrel::carve {
namespace {

constexpr const char* kExtension = "7z";
constexpr std::uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint64_t kHeaderBytes = 32;

namespace field {
inline constexpr std::size_t kMajor = 6;      // u8, 0
inline constexpr std::size_t kStartCrc = 8;   // u32, over the 20 bytes from kNextOffset
inline constexpr std::size_t kNextOffset = 12; // u64, from the end of this header
inline constexpr std::size_t kNextSize = 20;   // u64
inline constexpr std::size_t kNextCrc = 28;    // u32
} // namespace field

std::uint32_t crcOf(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::optional<Match> matchSevenZip(Reader& reader) {
    const auto head = exact(reader, 0, kHeaderBytes);
    if (!head || std::memcmp(head->data(), kSignature, sizeof kSignature) != 0 || (*head)[field::kMajor] != 0 ||
        crcOf(head->subspan(field::kNextOffset, 20)) != le32(head->data() + field::kStartCrc))
        return std::nullopt;
    const std::uint64_t offset = le64(head->data() + field::kNextOffset);
    const std::uint64_t size = le64(head->data() + field::kNextSize);
    const std::uint32_t crc = le32(head->data() + field::kNextCrc);

    const std::uint64_t limit = reader.limit();
    if (offset > limit || size > limit || kHeaderBytes + offset > limit - size) {
        Match m = cutShort(limit, kExtension, "next header past the free space");
        if (offset <= UINT64_MAX - kHeaderBytes && size <= UINT64_MAX - kHeaderBytes - offset)
            m.declared = kHeaderBytes + offset + size;
        return m;
    }
    const std::uint64_t at = kHeaderBytes + offset;
    const std::uint64_t end = at + size;
    const auto stored = crc32Of(reader, at, size);
    if (!stored)
        return cutShort(at, kExtension, "unreadable next header at byte " + std::to_string(at));
    if (*stored != crc)
        return cutShort(at, kExtension, "next header CRC fails at byte " + std::to_string(at));
    // An empty archive has no next header; any other starts with Header (1) or EncodedHeader (0x17).
    const auto kind = size > 0 ? exact(reader, at, 1) : std::nullopt;
    if (size > 0 && (!kind || ((*kind)[0] != 0x01 && (*kind)[0] != 0x17)))
        return cutShort(at, kExtension, "no header at byte " + std::to_string(at));
    Match m;
    m.length = end;
    m.declared = end;
    m.whole = true;
    m.extension = kExtension;
    m.end = "next header";
    return m;
}

bool looksLikeSevenZip(std::span<const std::uint8_t> head) {
    return head.size() >= kHeaderBytes && std::memcmp(head.data(), kSignature, sizeof kSignature) == 0 && head[field::kMajor] == 0;
}

} // namespace

const Format& sevenZipFormat() {
    static const Format format{"7z", "7z archive", matchSevenZip, looksLikeSevenZip};
    return format;
}

} // namespace vandrel::carve
