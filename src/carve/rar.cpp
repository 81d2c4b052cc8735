// SPDX-License-Identifier: Apache-2.0
// RAR, both generations. RAR 4: blocks with a 16-bit header CRC and a size (plus packed data for
// file blocks), to the end-of-archive block 0x7B; archives from before that block existed end
// with their last block, which shows as bytes after it that are no block. RAR 5: headers with a
// CRC-32, their sizes as variable-length integers, optional data after each, to the
// end-of-archive header. Archives whose headers are encrypted cannot be followed past that point.
#include "carve/format.h"

#include <zlib.h>

#include <cstring>
#include <string>

namespace vandrel::carve {
namespace {

constexpr const char* kExtension = "rar";
constexpr std::uint8_t kSignature4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr std::uint8_t kSignature5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr std::uint64_t kMaxHeader5 = 2 * 1024 * 1024; // RAR 5 refuses larger headers itself

Match runsOut(const Reader& reader, std::uint64_t at) {
    if (reader.failed())
        return cutShort(at, kExtension, "unreadable at byte " + std::to_string(at));
    return cutShort(reader.limit(), kExtension, "runs past the free space at byte " + std::to_string(at));
}

Match whole(std::uint64_t length, const char* end) {
    Match m;
    m.length = length;
    m.whole = true;
    m.extension = kExtension;
    m.end = end;
    return m;
}

std::uint32_t crcOf(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::optional<Match> matchRar4(Reader& reader) {
    for (std::uint64_t at = sizeof kSignature4;;) {
        const auto fixed = exact(reader, at, 7);
        if (!fixed)
            return runsOut(reader, at);
        const std::uint16_t crc = le16(fixed->data());
        const std::uint8_t type = (*fixed)[2];
        const std::uint16_t flags = le16(fixed->data() + 3);
        const std::uint16_t size = le16(fixed->data() + 5);
        const bool first = at == sizeof kSignature4;
        const auto header = size >= 7 ? exact(reader, at, size) : std::nullopt;
        const bool isBlock = size >= 7 && type >= 0x73 && type <= 0x7B;
        if (!isBlock || !header || (crcOf(header->subspan(2)) & 0xFFFF) != crc) {
            if (first) // the main header must follow the signature
                return std::nullopt;
            // Bytes that are no block at all end an archive written without an end block; a block
            // that is one but does not fit or fails its CRC is damage.
            if (!isBlock)
                return whole(at, "last block");
            if (!header)
                return runsOut(reader, at);
            return cutShort(at, kExtension, "block CRC fails at byte " + std::to_string(at));
        }
        if (first && type != 0x73)
            return std::nullopt;
        std::uint64_t data = 0;
        if (flags & 0x8000) { // a 32-bit data size follows the fixed fields (packed size for files)
            if (size < 11)
                return cutShort(at, kExtension, "short block header at byte " + std::to_string(at));
            data = le32(header->data() + 7);
            // File and service blocks with the large flag keep the high 32 bits at offset 32.
            if ((type == 0x74 || type == 0x7A) && (flags & 0x100)) {
                if (size < 36)
                    return cutShort(at, kExtension, "short file header at byte " + std::to_string(at));
                data |= std::uint64_t{le32(header->data() + 32)} << 32;
            }
        }
        if (data > reader.limit() - at - size)
            return runsOut(reader, at);
        at += size + data;
        if (type == 0x7B)
            return whole(at, "end of archive block");
    }
}

// A RAR 5 variable-length integer at `i` of `bytes`: seven bits a byte, low first.
std::optional<std::uint64_t> vint(std::span<const std::uint8_t> bytes, std::size_t& i) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64 && i < bytes.size(); shift += 7) {
        const std::uint8_t byte = bytes[i++];
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80))
            return value;
    }
    return std::nullopt;
}

std::optional<Match> matchRar5(Reader& reader) {
    for (std::uint64_t at = sizeof kSignature5;;) {
        const bool first = at == sizeof kSignature5;
        const auto start = reader.view(at, 7); // the CRC and the header size's at most three bytes
        std::size_t i = 4;
        const auto size = start.size() > 4 ? vint(start, i) : std::nullopt;
        if (!size && start.size() < 7)
            return first ? std::nullopt : std::optional(runsOut(reader, at));
        if (!size || *size == 0 || *size > kMaxHeader5) {
            if (first)
                return std::nullopt;
            return cutShort(at, kExtension, "bad header size at byte " + std::to_string(at));
        }
        const std::uint32_t crc = le32(start.data());
        const auto header = exact(reader, at, static_cast<std::size_t>(i + *size));
        if (!header)
            return first ? std::nullopt : std::optional(runsOut(reader, at));
        if (crcOf(header->subspan(4)) != crc) {
            if (first)
                return std::nullopt;
            return cutShort(at, kExtension, "header CRC fails at byte " + std::to_string(at));
        }
        const auto type = vint(*header, i);
        const auto flags = vint(*header, i);
        std::optional<std::uint64_t> data = 0;
        if (flags && (*flags & 0x01)) // extra area size: inside the header, not needed to find its end
            vint(*header, i);
        if (flags && (*flags & 0x02))
            data = vint(*header, i);
        if (!type || !flags || !data || i > header->size())
            return cutShort(at, kExtension, "bad header at byte " + std::to_string(at));
        if (first && *type != 1 && *type != 4)
            return std::nullopt;
        const std::uint64_t next = at + header->size();
        if (*data > reader.limit() - next)
            return runsOut(reader, next);
        switch (*type) {
        case 1: case 2: case 3: // main, file, service
            at = next + *data;
            break;
        case 4:
            return cutShort(next, kExtension, "headers are encrypted from byte " + std::to_string(next));
        case 5:
            return whole(next, "end of archive header");
        default:
            return cutShort(at, kExtension, "unknown header type at byte " + std::to_string(at));
        }
    }
}

std::optional<Match> matchRar(Reader& reader) {
    const auto head = exact(reader, 0, sizeof kSignature5);
    if (!head)
        return std::nullopt;
    if (std::memcmp(head->data(), kSignature5, sizeof kSignature5) == 0)
        return matchRar5(reader);
    if (std::memcmp(head->data(), kSignature4, sizeof kSignature4) == 0)
        return matchRar4(reader);
    return std::nullopt;
}

bool looksLikeRar(std::span<const std::uint8_t> head) {
    return head.size() >= sizeof kSignature5 && (std::memcmp(head.data(), kSignature5, sizeof kSignature5) == 0 ||
                                                 std::memcmp(head.data(), kSignature4, sizeof kSignature4) == 0);
}

} // namespace

const Format& rarFormat() {
    static const Format format{"RAR", "RAR archive", matchRar, looksLikeRar};
    return format;
}

} // namespace vandrel::carve
