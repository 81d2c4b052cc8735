// SPDX-License-Identifier: Apache-2.0
// JPEG: SOI, then marker segments to EOI. A segment carries its own length, so an EXIF thumbnail's
// SOI/EOI inside APP1 is stepped over with the segment and never ends the file. Only after SOS is
// there data without a length: its entropy-coded bytes run to the next marker that is neither a
// stuffed 0xFF00 nor a restart marker. A progressive file has one SOS per scan, tables between them.
#include "carve/format.h"

#include <cstring>
#include <string>

namespace vandrel::carve {
namespace {

constexpr std::size_t kWindow = 64 * 1024;
constexpr const char* kExtension = "jpg";

bool isRestart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// Codes that are followed by a two-byte length: everything from SOF0 up but the restarts, SOI, EOI.
bool hasLength(std::uint8_t code) { return code >= 0xC0 && code <= 0xFE && !isRestart(code) && code != 0xD8 && code != 0xD9; }

bool isFrameHeader(std::uint8_t code) {
    // C4 (DHT), C8 (reserved) and CC (DAC) share the range with the SOFn markers.
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

Match runsOut(const Reader& reader, std::uint64_t at) {
    if (reader.failed())
        return cutShort(at, kExtension, "unreadable at byte " + std::to_string(at));
    return cutShort(reader.limit(), kExtension, "runs past the free space at byte " + std::to_string(at));
}

// Where the marker after the entropy-coded data at `at` begins (its 0xFF), or nothing when the
// bytes run out first. Windows overlap by one byte so a 0xFF at a window's end meets its follower.
std::optional<std::uint64_t> markerAfterScan(Reader& reader, std::uint64_t at) {
    for (;;) {
        const auto bytes = reader.view(at, kWindow);
        if (bytes.size() < 2)
            return std::nullopt;
        const std::uint8_t* data = bytes.data();
        const std::size_t last = bytes.size() - 1;
        std::size_t i = 0;
        while (i < last) {
            const void* found = std::memchr(data + i, 0xFF, last - i);
            if (found == nullptr) {
                i = last;
                break;
            }
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
            const std::uint8_t next = data[i + 1];
            if (next != 0x00 && next != 0xFF && !isRestart(next))
                return at + i;
            ++i;
        }
        at += i;
    }
}

std::optional<Match> matchJpeg(Reader& reader) {
    const auto head = exact(reader, 0, 4);
    if (!head || (*head)[0] != 0xFF || (*head)[1] != 0xD8 || (*head)[2] != 0xFF || !hasLength((*head)[3]))
        return std::nullopt;

    bool frame = false;
    bool scan = false;
    std::uint64_t at = 2;
    for (;;) {
        const auto marker = exact(reader, at, 2);
        if (!marker)
            return runsOut(reader, at);
        if ((*marker)[0] != 0xFF)
            return cutShort(at, kExtension, "no marker at byte " + std::to_string(at));
        const std::uint8_t code = (*marker)[1];
        if (code == 0xFF) { // fill byte before a marker
            ++at;
            continue;
        }
        if (code == 0xD9) {
            if (!frame || !scan)
                return cutShort(at, kExtension, "EOI before any frame and scan at byte " + std::to_string(at));
            Match m;
            m.length = at + 2;
            m.whole = true;
            m.extension = kExtension;
            m.end = "EOI";
            return m;
        }
        if (isRestart(code) || code == 0x01) {
            at += 2;
            continue;
        }
        if (!hasLength(code))
            return cutShort(at, kExtension, "bad marker at byte " + std::to_string(at));
        const auto field = exact(reader, at + 2, 2);
        if (!field)
            return runsOut(reader, at);
        const std::uint16_t length = be16(field->data());
        if (length < 2)
            return cutShort(at, kExtension, "segment length below 2 at byte " + std::to_string(at));
        frame = frame || isFrameHeader(code);
        // A segment that runs past the bytes given ends the file at its marker.
        if (at > reader.limit() || std::uint64_t{length} + 2 > reader.limit() - at)
            return runsOut(reader, at);
        const std::uint64_t segment = at;
        at += 2 + std::uint64_t{length};
        if (code == 0xDA) {
            if (!frame)
                return cutShort(segment, kExtension, "scan before any frame header");
            scan = true;
            const auto next = markerAfterScan(reader, at);
            if (!next)
                return runsOut(reader, at);
            at = *next;
        }
    }
}

bool looksLikeJpeg(std::span<const std::uint8_t> head) {
    return head.size() >= 4 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF && hasLength(head[3]);
}

} // namespace

const Format& jpegFormat() {
    static const Format format{"JPEG", "JPEG image", matchJpeg, looksLikeJpeg};
    return format;
}

} // namespace vandrel::carve
