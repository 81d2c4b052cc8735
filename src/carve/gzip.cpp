// SPDX-License-Identifier: Apache-2.0
// gzip: members, each a header, a deflate stream and a trailer with the CRC-32 and the size of
// what it inflates to. Nothing but inflating finds where a deflate stream ends, and the trailer
// then says whether the bytes were the member's own. Members may follow one another directly (cat
// of two .gz files is one), so the file goes on while another member header comes next.
#include "carve/format.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace vandrel::carve {
namespace {

constexpr std::size_t kWindow = 64 * 1024;
constexpr const char* kExtension = "gz";
constexpr std::size_t kMaxNameBytes = 64 * 1024; // a stored file name or comment
enum Flag : std::uint8_t { kHeaderCrc = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10, kReserved = 0xE0 };

Match runsOut(const Reader& reader, std::uint64_t at) {
    if (reader.failed())
        return cutShort(at, kExtension, "unreadable at byte " + std::to_string(at));
    return cutShort(reader.limit(), kExtension, "runs past the free space at byte " + std::to_string(at));
}

bool isHeader(std::span<const std::uint8_t> head) {
    return head.size() >= 10 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 8 && (head[3] & kReserved) == 0;
}

// Where the deflate stream of the member at `at` begins, or nothing when its header does not hold.
std::optional<std::uint64_t> afterHeader(Reader& reader, std::uint64_t at) {
    const auto head = exact(reader, at, 10);
    if (!head || !isHeader(*head))
        return std::nullopt;
    const std::uint8_t flags = (*head)[3];
    std::uint64_t p = at + 10;
    if (flags & kExtra) {
        const auto length = exact(reader, p, 2);
        if (!length)
            return std::nullopt;
        p += 2 + std::uint64_t{le16(length->data())};
    }
    for (const Flag text : {kName, kComment}) {
        if (!(flags & text))
            continue;
        const auto bytes = reader.view(p, kMaxNameBytes);
        if (bytes.empty())
            return std::nullopt;
        const void* nul = std::memchr(bytes.data(), 0, bytes.size());
        if (nul == nullptr)
            return std::nullopt;
        p += static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - bytes.data()) + 1;
    }
    if (flags & kHeaderCrc) {
        const auto header = exact(reader, at, static_cast<std::size_t>(p - at) + 2);
        if (!header || (crc32(0, header->data(), static_cast<uInt>(p - at)) & 0xFFFF) != le16(header->data() + (p - at)))
            return std::nullopt;
        p += 2;
    }
    return p;
}

// A member's deflate stream inflated from where it starts: where it stopped, and what it gave.
struct Inflated {
    enum Outcome { Ended, Corrupt, RanOut } outcome = RanOut;
    std::uint64_t end = 0;
    std::uint32_t crc = 0;
    std::uint32_t size = 0; // modulo 2^32, as the trailer keeps it
};

Inflated inflateMember(Reader& reader, std::uint64_t at) {
    Inflated result;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return result;
    std::vector<std::uint8_t> out(kWindow);
    uLong crc = crc32(0, nullptr, 0);
    int status = Z_OK;
    while (status == Z_OK) {
        const auto in = reader.view(at, kWindow);
        if (in.empty())
            break;
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            status = inflate(&z, Z_NO_FLUSH);
            const auto produced = static_cast<uInt>(out.size() - z.avail_out);
            crc = crc32(crc, out.data(), produced);
            result.size += produced;
        } while (status == Z_OK && z.avail_in > 0);
        at += in.size() - z.avail_in;
    }
    inflateEnd(&z);
    result.end = at;
    result.crc = static_cast<std::uint32_t>(crc);
    if (status == Z_STREAM_END)
        result.outcome = Inflated::Ended;
    else if (status == Z_DATA_ERROR || status == Z_NEED_DICT)
        result.outcome = Inflated::Corrupt;
    return result;
}

std::optional<Match> matchGzip(Reader& reader) {
    auto data = afterHeader(reader, 0);
    if (!data)
        return std::nullopt;
    for (unsigned index = 1;; ++index) {
        const Inflated inflated = inflateMember(reader, *data);
        const std::uint64_t at = inflated.end;
        if (inflated.outcome == Inflated::Corrupt)
            return cutShort(at, kExtension, "member " + std::to_string(index) + " has corrupt deflate data near byte " + std::to_string(at));
        if (inflated.outcome == Inflated::RanOut)
            return runsOut(reader, at);
        const auto trailer = exact(reader, at, 8);
        if (!trailer)
            return runsOut(reader, at);
        if (le32(trailer->data()) != inflated.crc || le32(trailer->data() + 4) != inflated.size)
            return cutShort(at + 8, kExtension, "member " + std::to_string(index) + " CRC or size fails at byte " + std::to_string(at));
        const std::uint64_t member = at + 8;
        data = afterHeader(reader, member);
        if (!data) {
            Match m;
            m.length = member;
            m.whole = true;
            m.extension = kExtension;
            m.end = "member trailer";
            return m;
        }
    }
}

bool looksLikeGzip(std::span<const std::uint8_t> head) { return isHeader(head); }

} // namespace

const Format& gzipFormat() {
    static const Format format{"gzip", "gzip archive", matchGzip, looksLikeGzip, false, true};
    return format;
}

} // namespace vandrel::carve
