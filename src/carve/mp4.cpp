// SPDX-License-Identifier: Apache-2.0
// ISO base media files (MP4, QuickTime MOV, M4A, 3GP): a chain of top-level boxes, each led by
// its size and a four-character type, starting with "ftyp". Nothing gives the file size; the
// file ends where the bytes after a box are not one of the box types that appear at the top
// level. Only a file with its "moov" (the index of every sample) can be played, so only such a
// file is whole. A box of size 0 runs "to the end of the file", which carving cannot know.
#include "carve/format.h"

#include <cstring>

namespace vandrel::carve {
namespace {

constexpr std::uint32_t kMaxFtyp = 4096; // a major brand, a version and a list of brands
constexpr int kMaxBoxes = 1 << 20;

// Types met at the top level of real files (ISO/IEC 14496-12, QuickTime, 3GPP, DASH). A
// second "ftyp" is the next file, not part of this one.
constexpr const char* kTopLevel[] = {"moov", "mdat", "free", "skip", "wide", "uuid", "meta", "pdin", "moof", "mfra",
                                     "styp", "sidx", "ssix", "prft", "emsg", "udta", "pnot", "PICT", "junk"};

bool topLevelType(const std::uint8_t* type) {
    for (const char* known : kTopLevel)
        if (std::memcmp(type, known, 4) == 0)
            return true;
    return false;
}

bool printable(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

bool looksLikeMp4(std::span<const std::uint8_t> head) {
    if (head.size() < 16 || std::memcmp(head.data() + 4, "ftyp", 4) != 0)
        return false;
    const std::uint32_t size = be32(head.data());
    return size >= 16 && size <= kMaxFtyp && size % 4 == 0 && printable(head.data() + 8);
}

std::string extensionOf(const std::uint8_t* brand) {
    if (std::memcmp(brand, "qt  ", 4) == 0)
        return "mov";
    if (std::memcmp(brand, "M4A ", 4) == 0)
        return "m4a";
    if (std::memcmp(brand, "M4V ", 4) == 0)
        return "m4v";
    if (std::memcmp(brand, "3g2", 3) == 0)
        return "3g2";
    if (std::memcmp(brand, "3gp", 3) == 0 || std::memcmp(brand, "3gs", 3) == 0)
        return "3gp";
    return "mp4";
}

std::string typeName(const std::uint8_t* type) {
    return std::string(type, type + 4);
}

std::optional<Match> matchMp4(Reader& reader) {
    auto ftyp = exact(reader, 0, 16);
    if (!ftyp || !looksLikeMp4(*ftyp))
        return std::nullopt;
    const std::string extension = extensionOf(ftyp->data() + 8);
    const std::uint64_t limit = reader.limit();
    std::uint64_t at = be32(ftyp->data());
    if (at > limit)
        return cutShort(limit, extension, "its ftyp box runs past the end of the free clusters");
    bool sawMoov = false;
    for (int count = 0; limit - at >= 8; ++count) {
        if (count == kMaxBoxes)
            return cutShort(at, extension, "too many top-level boxes");
        auto header = exact(reader, at, limit - at >= 16 ? 16 : 8);
        if (!header)
            return cutShort(at, extension, "unreadable at byte " + std::to_string(at));
        const std::uint8_t* h = header->data();
        if (!topLevelType(h + 4))
            break; // the bytes after the last box are not a box: the file ended there
        const std::string type = typeName(h + 4);
        const std::string where = "box '" + type + "' at byte " + std::to_string(at);
        std::uint64_t size = be32(h);
        if (size == 1) {
            if (header->size() < 16)
                return cutShort(limit, extension, where + " runs past the end of the free clusters");
            size = be64(h + 8);
            if (size < 16)
                return cutShort(at, extension, where + " has a 64-bit size of " + std::to_string(size));
        } else if (size == 0) {
            return cutShort(limit, extension, where + " runs to the end of the file, which is not known");
        } else if (size < 8) {
            return cutShort(at, extension, where + " has a size of " + std::to_string(size));
        }
        if (size > limit - at) {
            Match m = cutShort(limit, extension, where + " runs past the end of the free clusters");
            if (size <= ~std::uint64_t{0} - at) // a size that wraps around gives no file size
                m.declared = at + size;
            return m;
        }
        sawMoov = sawMoov || type == "moov";
        at += size;
    }
    if (at < limit && limit - at < 8)
        return cutShort(at, extension, "runs past the end of the free clusters");
    if (!sawMoov)
        return cutShort(at, extension, "no moov box: the samples cannot be found");
    Match m;
    m.length = at;
    m.whole = true;
    m.extension = extension;
    m.end = "last top-level box";
    return m;
}

} // namespace

const Format& mp4Format() {
    static const Format format{"MP4", "MP4 or QuickTime video", matchMp4, looksLikeMp4, false};
    return format;
}

} // namespace vandrel::carve
