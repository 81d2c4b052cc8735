// SPDX-License-Identifier: Apache-2.0
// MP3 (MPEG-1/2/2.5 audio, any layer): an optional ID3v2 tag, then a chain of frames whose
// lengths follow from their headers, then optional APEv2 and ID3v1 tags. The file ends where
// the chain stops. An 11-bit frame sync turns up by chance in any data, so a file with no ID3v2
// tag is only taken when several frames of the same stream follow each other.
#include "carve/format.h"

#include <cstring>

namespace vandrel::carve {
namespace {

constexpr int kMinBareFrames = 4;
constexpr std::uint64_t kMaxZeroPadding = 64 * 1024; // some taggers pad past the size they wrote
constexpr std::uint32_t kMaxApeSize = 16u << 20;
constexpr std::size_t kId3v1Size = 128;
constexpr std::size_t kApeHeaderSize = 32;

// kbit/s by [table][index]: MPEG-1 layer I, II, III; MPEG-2/2.5 layer I, layers II and III.
constexpr std::uint16_t kBitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};
// Hz by [version bits][index]; version bits 1 are reserved.
constexpr std::uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

struct Frame {
    std::uint8_t stream = 0; // version, layer, sample rate and mono bits: the same along a file
    std::uint32_t length = 0;
};

std::optional<Frame> frameAt(const std::uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const unsigned version = (p[1] >> 3) & 3, layerBits = (p[1] >> 1) & 3;
    const unsigned bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3, padding = (p[2] >> 1) & 1;
    // Free-format bitrate (index 0) gives no length to follow.
    if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 || (p[3] & 3) == 2)
        return std::nullopt;
    const unsigned layer = 4 - layerBits;
    const unsigned table = version == 3 ? layer - 1 : layer == 1 ? 3 : 4;
    const std::uint32_t bitrate = kBitrates[table][bitrateIndex] * 1000u;
    const std::uint32_t rate = kSampleRates[version][rateIndex];
    Frame frame;
    if (layer == 1)
        frame.length = (12 * bitrate / rate + padding) * 4;
    else if (layer == 3 && version != 3)
        frame.length = 72 * bitrate / rate + padding;
    else
        frame.length = 144 * bitrate / rate + padding;
    const bool mono = (p[3] >> 6) == 3;
    frame.stream = static_cast<std::uint8_t>(version << 5 | layerBits << 3 | rateIndex << 1 | (mono ? 1 : 0));
    return frame;
}

// An ID3v2 header's total tag size (header, body, footer), when it is one.
std::optional<std::uint64_t> id3v2Size(const std::uint8_t* p) {
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] < 2 || p[3] > 4 || p[4] == 0xFF || (p[5] & 0x0F) != 0)
        return std::nullopt;
    std::uint64_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (p[i] & 0x80) // syncsafe: seven bits a byte
            return std::nullopt;
        size = size << 7 | p[i];
    }
    const bool footer = p[3] == 4 && (p[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

bool looksLikeMp3(std::span<const std::uint8_t> head) {
    if (head.size() < 10)
        return false;
    if (id3v2Size(head.data()))
        return true;
    auto frame = frameAt(head.data());
    if (!frame)
        return false;
    // Where the head reaches the second frame, it must be one of the same stream.
    if (frame->length + 4 > head.size())
        return true;
    auto second = frameAt(head.data() + frame->length);
    return second && second->stream == frame->stream;
}

std::string at(std::uint64_t offset) {
    return " at byte " + std::to_string(offset);
}

std::optional<Match> matchMp3(Reader& reader) {
    auto head = exact(reader, 0, 10);
    if (!head)
        return std::nullopt;
    const std::uint64_t limit = reader.limit();
    std::uint64_t pos = 0;
    const std::optional<std::uint64_t> tagSize = id3v2Size(head->data());
    if (tagSize) {
        if (*tagSize > limit)
            return cutShort(limit, "mp3", "its ID3v2 tag runs past the end of the free clusters");
        pos = *tagSize;
        // Padding some taggers leave after the size they declared.
        for (auto tail = reader.view(pos, kMaxZeroPadding); !tail.empty() && tail[0] == 0; tail = tail.subspan(1))
            ++pos;
    } else if (!frameAt(head->data())) {
        return std::nullopt;
    }

    int frames = 0;
    std::uint8_t stream = 0;
    for (;;) {
        if (limit - pos < 4) {
            if (frames >= (tagSize ? 1 : kMinBareFrames))
                return cutShort(pos, "mp3", "its frames run to the end of the free clusters");
            break;
        }
        auto bytes = exact(reader, pos, 4);
        if (!bytes)
            return cutShort(pos, "mp3", "unreadable" + at(pos));
        auto frame = frameAt(bytes->data());
        if (!frame || (frames > 0 && frame->stream != stream))
            break;
        if (frame->length > limit - pos) {
            if (!tagSize && frames < kMinBareFrames)
                return std::nullopt;
            return cutShort(limit, "mp3", "its frames run past the end of the free clusters");
        }
        stream = frame->stream;
        pos += frame->length;
        ++frames;
    }
    if (frames < (tagSize ? 1 : kMinBareFrames)) {
        if (!tagSize)
            return std::nullopt;
        return cutShort(pos, "mp3", "no audio frame after its ID3v2 tag");
    }

    std::string how = "end of the frames";
    // An APEv2 tag written with its header; its size counts the items and the footer.
    if (auto ape = exact(reader, pos, kApeHeaderSize); ape && std::memcmp(ape->data(), "APETAGEX", 8) == 0) {
        const std::uint32_t size = le32(ape->data() + 12);
        if (size < kApeHeaderSize || size > kMaxApeSize)
            return cutShort(pos, "mp3", "APE tag" + at(pos) + " has an impossible size");
        const std::uint64_t footerAt = pos + size;
        auto footer = exact(reader, footerAt, kApeHeaderSize);
        if (!footer)
            return cutShort(std::min(footerAt, limit), "mp3", "its APE tag runs past the end of the free clusters");
        if (std::memcmp(footer->data(), "APETAGEX", 8) != 0)
            return cutShort(pos, "mp3", "APE tag" + at(pos) + " has no footer");
        pos += kApeHeaderSize + size;
        how = "APE tag";
    }
    if (auto v1 = exact(reader, pos, 3); v1 && std::memcmp(v1->data(), "TAG", 3) == 0) {
        if (kId3v1Size > limit - pos)
            return cutShort(limit, "mp3", "its ID3v1 tag runs past the end of the free clusters");
        pos += kId3v1Size;
        how = "ID3v1 tag";
    }
    Match m;
    m.length = pos;
    m.whole = true;
    m.extension = "mp3";
    m.end = how;
    return m;
}

} // namespace

const Format& mp3Format() {
    static const Format format{"MP3", "MP3 audio", matchMp3, looksLikeMp3, false};
    return format;
}

} // namespace vandrel::carve
