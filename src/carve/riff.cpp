// SPDX-License-Identifier: Apache-2.0
// RIFF files (WAVE, AVI, WebP, ...): "RIFF", a u32 size that counts everything after it, a form
// type, then chunks. The declared size is only believed when the chunks inside walk exactly to
// it, so a torn or overwritten file is not taken whole on its header alone. An AVI past 1 GiB
// goes on in "AVIX" RIFF lists straight after the first; RF64 (WAVE past 4 GiB) keeps the real
// size in a "ds64" chunk.
#include "carve/format.h"

#include <cstring>

namespace vandrel::carve {
namespace {

constexpr std::uint32_t kRf64Size = 0xFFFFFFFF; // the RIFF size field of an RF64 file
// Top-level chunks of real files number in the tens (AVI index entries live inside idx1);
// this only stops a run of tiny chunks from walking a whole free run 8 bytes at a time.
constexpr int kMaxChunks = 1 << 20;

bool printableId(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

bool looksLikeRiff(std::span<const std::uint8_t> head) {
    return head.size() >= 12 &&
           (std::memcmp(head.data(), "RIFF", 4) == 0 || std::memcmp(head.data(), "RF64", 4) == 0) &&
           printableId(head.data() + 8);
}

std::string extensionOf(const std::uint8_t* form) {
    if (std::memcmp(form, "WAVE", 4) == 0)
        return "wav";
    if (std::memcmp(form, "AVI ", 4) == 0)
        return "avi";
    if (std::memcmp(form, "WEBP", 4) == 0)
        return "webp";
    return "riff";
}

struct Walk {
    std::uint64_t reached = 0; // where the chunks were followed to
    std::string broken;        // empty when they ended exactly at `end`
};

// The chunks of one RIFF list, from `at` to `end`; each is padded to an even size. An RF64
// file's "data" chunk has the size 0xFFFFFFFF and its real one in ds64 (`rf64Data`).
Walk walkChunks(Reader& reader, std::uint64_t at, std::uint64_t end, std::optional<std::uint64_t> rf64Data) {
    for (int count = 0; at < end; ++count) {
        if (count == kMaxChunks)
            return {at, "too many chunks"};
        auto header = exact(reader, at, 8);
        if (!header)
            return {std::min(at, reader.limit()),
                    at + 8 > reader.limit() ? "runs past the end of the free clusters" : "unreadable"};
        if (!printableId(header->data()))
            return {at, "no chunk at byte " + std::to_string(at)};
        std::uint64_t size = le32(header->data() + 4);
        if (rf64Data && size == kRf64Size && std::memcmp(header->data(), "data", 4) == 0)
            size = std::min(*rf64Data, end - at);
        const std::uint64_t next = at + 8 + size + (size & 1);
        // The last chunk's pad byte is left out by some writers.
        if (next > end && at + 8 + size != end)
            return {at, "chunk at byte " + std::to_string(at) + " runs past the RIFF size"};
        if (at + 8 + size > reader.limit())
            return {reader.limit(), "runs past the end of the free clusters"};
        at = std::min(next, end);
    }
    return {at, {}};
}

std::optional<Match> matchRiff(Reader& reader) {
    auto header = exact(reader, 0, 12);
    if (!header || !looksLikeRiff(*header))
        return std::nullopt;
    const bool rf64 = header->data()[0] == 'R' && header->data()[1] == 'F';
    const std::string extension = extensionOf(header->data() + 8);
    std::uint64_t end = std::uint64_t{le32(header->data() + 4)} + 8;
    std::optional<std::uint64_t> rf64Data;
    if (rf64) {
        // ds64: u64 RIFF size, u64 data size, u64 sample count, then a table for other chunks.
        auto ds64 = exact(reader, 12, 32);
        if (le32(header->data() + 4) != kRf64Size || !ds64 || std::memcmp(ds64->data(), "ds64", 4) != 0)
            return std::nullopt;
        const std::uint64_t riffSize = le64(ds64->data() + 8);
        if (riffSize > ~std::uint64_t{0} - 8)
            return std::nullopt;
        end = riffSize + 8;
        rf64Data = le64(ds64->data() + 16);
    }
    if (end < 12)
        return std::nullopt;

    std::string how = "RIFF size";
    for (std::uint64_t listAt = 0;;) {
        Walk walk = walkChunks(reader, listAt + 12, end, listAt == 0 ? rf64Data : std::nullopt);
        if (!walk.broken.empty()) {
            Match m = cutShort(walk.reached, extension, walk.broken);
            m.declared = end;
            return m;
        }
        // An AVI's "AVIX" extension lists follow its first RIFF directly.
        auto next = exact(reader, end, 12);
        if (extension != "avi" || !next || std::memcmp(next->data(), "RIFF", 4) != 0 ||
            std::memcmp(next->data() + 8, "AVIX", 4) != 0)
            break;
        listAt = end;
        end = listAt + 8 + le32(next->data() + 4);
        how = "last AVIX list";
    }
    Match m;
    m.length = end;
    m.declared = end;
    m.whole = true;
    m.extension = extension;
    m.end = how;
    return m;
}

} // namespace

const Format& riffFormat() {
    static const Format format{"RIFF", "RIFF file (WAVE, AVI, WebP)", matchRiff, looksLikeRiff, false};
    return format;
}

} // namespace vandrel::carve
