// SPDX-License-Identifier: Apache-2.0
// PDF: "%PDF-", then objects, and at the end of each revision a "startxref" offset and "%%EOF".
// Incremental updates append revisions, each with its own %%EOF, so the file ends at the last
// %%EOF whose startxref points back into the file at an xref table or an xref stream object; a
// %%EOF that does not (a linearized file's first one, one inside a stream) is passed over. After a
// good %%EOF the file goes on only if another revision begins right there; the scan also stops at a
// zeroed 4 KiB block, which no PDF writer puts on a cluster boundary, or after a long run without
// any %%EOF. A PDF cut short is taken to its last whole object.
#include "carve/format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace vandrel::carve {
namespace {

constexpr const char* kExtension = "pdf";
constexpr std::uint64_t kBlock = 4096;
constexpr std::size_t kWindow = 64 * 1024; // a multiple of kBlock
constexpr std::uint64_t kMaxGap = std::uint64_t{256} << 20; // between two %%EOF (or the header and the first)
constexpr std::size_t kTail = 1024;                         // looked back from %%EOF for startxref
constexpr std::string_view kEof = "%%EOF";
constexpr std::string_view kEndObj = "endobj";

bool isSpace(std::uint8_t c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0; }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Moves `i` over digits (at least one, at most `most`) and whitespace after them; false if none.
bool skipNumber(std::span<const std::uint8_t> s, std::size_t& i, std::size_t most) {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i]) && i - start < most)
        ++i;
    if (i == start || i == s.size() || !isSpace(s[i]))
        return false;
    while (i < s.size() && isSpace(s[i]) && s[i] != 0)
        ++i;
    return true;
}

// "N G obj" at the start of `s`.
bool isObjectHeader(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    return skipNumber(s, i, 10) && skipNumber(s, i, 5) && s.size() - i >= 3 && std::memcmp(s.data() + i, "obj", 3) == 0;
}

bool startsWith(std::span<const std::uint8_t> s, std::string_view text) {
    return s.size() >= text.size() && std::memcmp(s.data(), text.data(), text.size()) == 0;
}

// Whether the startxref before the %%EOF at `eof` names an xref table or stream earlier in the file.
bool fits(Reader& reader, std::uint64_t eof) {
    const std::uint64_t from = eof - std::min<std::uint64_t>(eof, kTail);
    const auto tail = exact(reader, from, static_cast<std::size_t>(eof - from));
    if (!tail)
        return false;
    const std::string_view text(reinterpret_cast<const char*>(tail->data()), tail->size());
    const std::size_t keyword = text.rfind("startxref");
    if (keyword == std::string_view::npos)
        return false;
    std::size_t i = keyword + 9;
    while (i < text.size() && isSpace(tail->data()[i]))
        ++i;
    std::uint64_t offset = 0;
    std::size_t digits = 0;
    for (; i < text.size() && isDigit(tail->data()[i]) && digits < 19; ++i, ++digits)
        offset = offset * 10 + static_cast<std::uint64_t>(tail->data()[i] - '0');
    if (digits == 0 || offset >= from + keyword)
        return false;
    for (; i < text.size(); ++i)
        if (!isSpace(tail->data()[i]))
            return false;
    const auto target = reader.view(offset, 48);
    return startsWith(target, "xref") || isObjectHeader(target);
}

// Another revision beginning at `at`: an xref table or an object, after whitespace.
bool continues(Reader& reader, std::uint64_t at) {
    auto next = reader.view(at, 64);
    std::size_t i = 0;
    while (i < next.size() && isSpace(next[i]) && next[i] != 0)
        ++i;
    next = next.subspan(i);
    return startsWith(next, "xref") || isObjectHeader(next);
}

// The end of the last "endobj" that starts in [lo, hi) of `bytes`, which lie at `base`; 0 if none.
std::uint64_t lastObjectEnd(std::span<const std::uint8_t> bytes, std::size_t lo, std::size_t hi, std::uint64_t base) {
    if (lo >= hi)
        return 0;
    const std::size_t end = std::min(bytes.size(), hi + kEndObj.size() - 1);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + lo, end - lo);
    const std::size_t at = text.rfind(kEndObj);
    return at == std::string_view::npos ? 0 : base + lo + at + kEndObj.size();
}

// The next thing the scan from `from` meets: a %%EOF, or bytes that are no longer PDF (a zeroed
// block, or `stop` passed without a %%EOF), or the end of what may be read. On the way it notes
// where the last whole object ended, which is as far as a PDF without a good %%EOF is followed.
struct Event {
    enum Kind { Eof, NotPdf, Limit, Unreadable } kind;
    std::uint64_t at;
    std::uint64_t objectEnd;
};

Event scan(Reader& reader, std::uint64_t from, std::uint64_t stop) {
    const auto zero = [](std::uint8_t c) { return c == 0; };
    std::uint64_t objectEnd = 0;
    for (std::uint64_t base = from / kBlock * kBlock;; base += kWindow) {
        if (base >= stop)
            return {Event::NotPdf, base, objectEnd};
        const auto bytes = reader.view(base, kWindow + kEndObj.size() - 1);
        for (std::size_t block = 0; block < std::min(kWindow, bytes.size()); block += kBlock) {
            const std::size_t blockEnd = std::min<std::size_t>(block + kBlock, bytes.size());
            if (base + block >= from && blockEnd - block == kBlock && std::all_of(bytes.data() + block, bytes.data() + blockEnd, zero))
                return {Event::NotPdf, base + block, objectEnd};
            const std::size_t start = base + block >= from ? block : static_cast<std::size_t>(from - base);
            for (std::size_t i = start; i < blockEnd; ++i) {
                const void* found = std::memchr(bytes.data() + i, '%', blockEnd - i);
                if (found == nullptr)
                    break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data());
                if (startsWith(bytes.subspan(i), kEof))
                    return {Event::Eof, base + i, std::max(objectEnd, lastObjectEnd(bytes, start, i, base))};
            }
            objectEnd = std::max(objectEnd, lastObjectEnd(bytes, start, blockEnd, base));
        }
        if (bytes.size() < kWindow + kEndObj.size() - 1)
            return {reader.failed() ? Event::Unreadable : Event::Limit, base + bytes.size(), objectEnd};
    }
}

std::optional<Match> matchPdf(Reader& reader) {
    const auto head = exact(reader, 0, 8);
    if (!head || std::memcmp(head->data(), "%PDF-", 5) != 0 || !isDigit((*head)[5]) || (*head)[6] != '.' || !isDigit((*head)[7]))
        return std::nullopt;

    std::optional<std::uint64_t> good; // the end of the last revision that fits
    std::uint64_t followed = 8;        // the header line, then the last object seen
    for (std::uint64_t from = 5;;) {
        const Event event = scan(reader, from, from + kMaxGap);
        followed = std::max(followed, event.objectEnd);
        if (event.kind == Event::Eof) {
            from = event.at + kEof.size();
            if (!fits(reader, event.at))
                continue;
            const auto eol = reader.view(from, 2);
            if (eol.empty() && from == reader.limit()) // its end of line may lie past the free space
                return cutShort(from, kExtension, "%%EOF at the end of the free space");
            if (!eol.empty() && (eol[0] == '\r' || eol[0] == '\n'))
                from += eol.size() == 2 && eol[0] == '\r' && eol[1] == '\n' ? 2 : 1;
            good = from;
            followed = from;
            if (!continues(reader, from))
                break;
        } else if (event.kind == Event::NotPdf) {
            if (good)
                break;
            return cutShort(followed, kExtension, "no %%EOF before byte " + std::to_string(event.at));
        } else {
            const std::string where = event.kind == Event::Unreadable ? "unreadable at byte " + std::to_string(event.at)
                                                                      : "runs past the free space";
            if (good)
                return cutShort(followed, kExtension, "revision after byte " + std::to_string(*good) + " " + where);
            return cutShort(followed, kExtension, "no %%EOF: " + where);
        }
    }
    Match m;
    m.length = *good;
    m.whole = true;
    m.extension = kExtension;
    m.end = "last %%EOF";
    return m;
}

bool looksLikePdf(std::span<const std::uint8_t> head) { return head.size() >= 8 && std::memcmp(head.data(), "%PDF-", 5) == 0; }

} // namespace

const Format& pdfFormat() {
    static const Format format{"PDF", "PDF document", matchPdf, looksLikePdf};
    return format;
}

} // namespace vandrel::carve
