// SPDX-License-Identifier: Apache-2.0
// Plain text (ASCII or UTF-8), tried only when no other format took the cluster. Text has no
// structure to follow, so its end is where the bytes stop being text, and that is only believed
// when zeros follow to the end of the cluster: a file's last cluster is zero past its data
// (Windows' cache writes whole pages zeroed past the end of file; ntfs-3g zero-fills the tail of
// the cluster it allocates), while text that stops at other bytes is a piece of something else.
// Cluster sizes are not known here; 4096 bytes, the NTFS default, bounds the zeros looked at.
#include "carve/format.h"

namespace vandrel::carve {
namespace {

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kMinText = 64;
constexpr std::size_t kWindow = 64 * 1024;

// UTF-8 decoding, one byte at a time: tabs, line and page breaks, printable ASCII and
// well-formed multi-byte sequences (no overlong forms, surrogates or code points past U+10FFFF).
class TextScanner {
public:
    // False at the first byte that cannot be part of text here.
    bool feed(std::uint8_t b) {
        if (m_pending == 0) {
            if (b == '\t' || b == '\n' || b == '\r' || b == '\f' || (b >= 0x20 && b < 0x7F))
                return true;
            if (b >= 0xC2 && b <= 0xDF)
                return expect(1, 0x80, 0xBF);
            if (b >= 0xE0 && b <= 0xEF)
                return expect(2, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF);
            if (b >= 0xF0 && b <= 0xF4)
                return expect(3, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF);
            return false;
        }
        if (b < m_low || b > m_high)
            return false;
        --m_pending;
        m_low = 0x80;
        m_high = 0xBF;
        return true;
    }
    // Bytes of a sequence begun but not finished: they are not text yet.
    int pending() const { return m_pending == 0 ? 0 : m_begun - m_pending; }

private:
    bool expect(int count, std::uint8_t low, std::uint8_t high) {
        m_pending = count;
        m_begun = count + 1;
        m_low = low;
        m_high = high;
        return true;
    }
    int m_pending = 0;
    int m_begun = 0;
    std::uint8_t m_low = 0x80;
    std::uint8_t m_high = 0xBF;
};

bool looksLikeText(std::span<const std::uint8_t> head) {
    if (head.size() < kMinText)
        return false;
    TextScanner scanner;
    for (std::size_t i = 0; i < kMinText; ++i)
        if (!scanner.feed(head[i]))
            return false;
    return true;
}

std::optional<Match> matchText(Reader& reader) {
    const std::uint64_t limit = reader.limit();
    TextScanner scanner;
    std::uint64_t end = 0;
    bool stopped = false;
    while (!stopped && end < limit) {
        auto window = reader.view(end, kWindow);
        if (window.empty())
            return end < kMinText ? std::nullopt
                                  : std::optional(cutShort(end, "txt", "unreadable at byte " + std::to_string(end)));
        std::size_t i = 0;
        while (i < window.size() && scanner.feed(window[i]))
            ++i;
        stopped = i < window.size();
        end += i;
    }
    end -= static_cast<std::uint64_t>(scanner.pending());
    if (end < kMinText)
        return std::nullopt;
    if (!stopped)
        return cutShort(end, "txt", "text runs to the end of the free clusters");

    // Past the text, zeros to the end of its cluster (or of the free run, if that comes first).
    // Text that fills its last cluster exactly must at least stop at a zero.
    const std::uint64_t clusterEnd = std::min(end % kCluster == 0 ? end + 1 : (end / kCluster + 1) * kCluster, limit);
    for (std::uint64_t at = end; at < clusterEnd;) {
        auto window = reader.view(at, static_cast<std::size_t>(clusterEnd - at));
        if (window.empty())
            return std::nullopt;
        for (std::uint8_t b : window)
            if (b != 0) {
                // Text begun anywhere before `end` runs to `end` and is refused for this byte.
                reader.noMatchBefore(end);
                return std::nullopt;
            }
        at += window.size();
    }
    Match m;
    m.length = end;
    m.whole = true;
    m.extension = "txt";
    m.end = "end of text";
    return m;
}

} // namespace

const Format& textFormat() {
    static const Format format{"text", "plain text", matchText, looksLikeText, true};
    return format;
}

} // namespace vandrel::carve
