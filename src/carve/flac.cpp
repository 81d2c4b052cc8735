// SPDX-License-Identifier: Apache-2.0
// Native FLAC files: "fLaC", metadata blocks to the one flagged last, then audio frames. A frame
// carries no length, so each is walked: its subframes' warm-up samples, coefficients and
// Rice-coded residuals give the bit where it ends, and the CRC-16 after that must hold (a CRC
// that merely comes to zero somewhere is one chance in 65536 a byte: not an end). The stream
// ends with the frame that completes STREAMINFO's sample count or, when the encoder did not
// know that count, with the last frame before bytes that are not one.
#include "carve/format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vandrel::carve {
namespace {

constexpr std::size_t kStreamInfoSize = 34;
constexpr int kMaxBlocks = 1 << 16;
// The largest frame the format can hold: 65535 samples x 8 channels x 32 bits, verbatim.
constexpr std::uint64_t kMaxFrame = 65535ull * 8 * 4 + 64;
constexpr std::size_t kWindow = 64 * 1024;

template <std::uint32_t Poly, int Bits>
std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    constexpr std::uint32_t top = 1u << (Bits - 1);
    constexpr std::uint32_t mask = (1u << Bits) - 1;
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << (Bits - 8);
        for (int bit = 0; bit < 8; ++bit)
            r = ((r & top) != 0 ? (r << 1) ^ Poly : r << 1) & mask;
        table[i] = static_cast<std::uint16_t>(r);
    }
    return table;
}
const std::array<std::uint16_t, 256> kCrc8 = makeTable<0x07, 8>();
const std::array<std::uint16_t, 256> kCrc16 = makeTable<0x8005, 16>();

std::uint16_t crc16Step(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ byte) & 0xFF]);
}

struct FrameHeader {
    std::size_t size = 0;       // bytes, CRC-8 included
    std::uint32_t samples = 0;  // block size
    unsigned channels = 0;      // assignment 0..7 independent, 8..10 stereo with a side channel
    unsigned bitsPerSample = 0; // 0: STREAMINFO's
    bool variable = false;      // 0xFFF9: the header numbers samples, not frames
};

// A frame header at the start of `p` (up to 16 bytes), its CRC-8 checked.
std::optional<FrameHeader> frameHeader(std::span<const std::uint8_t> p) {
    if (p.size() < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8)
        return std::nullopt;
    const unsigned blockCode = p[2] >> 4, rateCode = p[2] & 0x0F;
    const unsigned channels = p[3] >> 4, depth = (p[3] >> 1) & 0x07;
    if (blockCode == 0 || rateCode == 15 || channels > 10 || depth == 3 || (p[3] & 1) != 0)
        return std::nullopt;
    // The frame or sample number, coded like UTF-8 (up to 7 bytes for 36-bit sample numbers).
    std::size_t at = 4;
    const std::uint8_t lead = p[at];
    if (lead == 0xFF || (lead & 0xC0) == 0x80)
        return std::nullopt;
    std::size_t extra = 0;
    for (std::uint8_t bit = 0x80; (lead & bit) != 0 && bit > 0x01; bit = static_cast<std::uint8_t>(bit >> 1))
        ++extra;
    extra = extra == 0 ? 0 : extra - 1;
    ++at;
    for (std::size_t i = 0; i < extra; ++i, ++at)
        if (at >= p.size() || (p[at] & 0xC0) != 0x80)
            return std::nullopt;
    FrameHeader header;
    header.variable = (p[1] & 1) != 0;
    header.channels = channels;
    constexpr unsigned kDepths[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    header.bitsPerSample = kDepths[depth];
    const std::size_t blockBytes = blockCode == 6 ? 1 : blockCode == 7 ? 2 : 0;
    const std::size_t rateBytes = rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0;
    if (at + blockBytes + rateBytes >= p.size())
        return std::nullopt;
    if (blockBytes == 1)
        header.samples = p[at] + 1u;
    else if (blockBytes == 2)
        header.samples = be16(p.data() + at) + 1u;
    else if (blockCode == 1)
        header.samples = 192;
    else if (blockCode <= 5)
        header.samples = 576u << (blockCode - 2);
    else
        header.samples = 256u << (blockCode - 8);
    at += blockBytes + rateBytes;
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < at; ++i)
        crc = static_cast<std::uint8_t>(kCrc8[crc ^ p[i]]);
    if (crc != p[at])
        return std::nullopt;
    header.size = at + 1;
    return header;
}

// Bits of a frame, most significant first; reading past the end sets over() and yields zeros.
class BitReader {
public:
    BitReader(std::span<const std::uint8_t> bytes, std::size_t fromByte)
        : m_bytes(bytes), m_bit(std::uint64_t{fromByte} * 8), m_end(std::uint64_t{bytes.size()} * 8) {}
    bool over() const { return m_bit > m_end; }
    std::size_t byteAfter() const { return static_cast<std::size_t>((m_bit + 7) / 8); }
    std::uint32_t read(unsigned count) {
        std::uint32_t value = 0;
        for (; count > 0; --count, ++m_bit)
            value = value << 1 |
                    (m_bit < m_end ? (m_bytes[static_cast<std::size_t>(m_bit / 8)] >> (7 - m_bit % 8)) & 1u : 0u);
        return value;
    }
    void skip(std::uint64_t count) { m_bit = std::min(m_bit + count, m_end + 1); }
    // Zero bits before the next one bit (which is consumed).
    void unary() {
        while (m_bit < m_end) {
            const auto rest = static_cast<std::uint8_t>(m_bytes[static_cast<std::size_t>(m_bit / 8)] << (m_bit % 8));
            if (rest != 0) {
                m_bit += static_cast<unsigned>(std::countl_zero(rest)) + 1;
                return;
            }
            m_bit += 8 - m_bit % 8;
        }
        m_bit = m_end + 1;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::uint64_t m_bit;
    std::uint64_t m_end;
};

// Rice-coded residuals of one subframe: partitions, each with its parameter or raw escape.
bool skipResidual(BitReader& bits, std::uint32_t samples, unsigned order) {
    const unsigned method = bits.read(2);
    if (method > 1)
        return false;
    const unsigned parameterBits = method == 0 ? 4 : 5;
    const unsigned escape = (1u << parameterBits) - 1;
    const unsigned partitionOrder = bits.read(4);
    const std::uint32_t perPartition = samples >> partitionOrder;
    if ((perPartition << partitionOrder) != samples || perPartition < order)
        return false;
    for (std::uint32_t partition = 0; partition < (1u << partitionOrder) && !bits.over(); ++partition) {
        const std::uint32_t count = perPartition - (partition == 0 ? order : 0);
        const unsigned parameter = bits.read(parameterBits);
        if (parameter == escape) {
            bits.skip(std::uint64_t{bits.read(5)} * count);
            continue;
        }
        for (std::uint32_t i = 0; i < count && !bits.over(); ++i) {
            bits.unary();
            bits.skip(parameter);
        }
    }
    return true;
}

// One channel's subframe: constant, verbatim, fixed predictor or LPC.
bool skipSubframe(BitReader& bits, unsigned bitsPerSample, std::uint32_t samples) {
    if (bits.read(1) != 0)
        return false;
    const unsigned type = bits.read(6);
    if (bits.read(1) != 0) { // wasted low bits, unary-coded
        unsigned wasted = 1;
        while (bits.read(1) == 0 && !bits.over())
            ++wasted;
        if (wasted >= bitsPerSample)
            return false;
        bitsPerSample -= wasted;
    }
    if (type == 0) {
        bits.skip(bitsPerSample);
        return true;
    }
    if (type == 1) {
        bits.skip(std::uint64_t{bitsPerSample} * samples);
        return true;
    }
    unsigned order = 0;
    if (type >= 8 && type <= 12) {
        order = type - 8;
        bits.skip(std::uint64_t{order} * bitsPerSample);
    } else if (type >= 32) {
        order = type - 31;
        bits.skip(std::uint64_t{order} * bitsPerSample);
        const unsigned precision = bits.read(4) + 1;
        if (precision == 16)
            return false;
        bits.skip(5 + std::uint64_t{order} * precision);
    } else {
        return false;
    }
    return order <= samples && skipResidual(bits, samples, order);
}

bool looksLikeFlac(std::span<const std::uint8_t> head) {
    return head.size() >= 8 && std::memcmp(head.data(), "fLaC", 4) == 0 && (head[4] & 0x7F) == 0 && head[5] == 0 &&
           head[6] == 0 && head[7] == kStreamInfoSize;
}

enum class FrameEnd { Found, NeedsMore, Broken };

// Where the frame at the start of `bytes` ends: its subframes, the padding to a byte, its CRC-16.
FrameEnd frameEnd(std::span<const std::uint8_t> bytes, const FrameHeader& header, unsigned streamBits,
                  std::size_t& end) {
    BitReader bits(bytes, header.size);
    const unsigned depth = header.bitsPerSample != 0 ? header.bitsPerSample : streamBits;
    const unsigned channels = header.channels < 8 ? header.channels + 1 : 2;
    for (unsigned channel = 0; channel < channels; ++channel) {
        // The side channel of a stereo pair carries one bit more.
        const bool side = (header.channels == 8 && channel == 1) || (header.channels == 9 && channel == 0) ||
                          (header.channels == 10 && channel == 1);
        if (!skipSubframe(bits, depth + (side ? 1 : 0), header.samples))
            return bits.over() ? FrameEnd::NeedsMore : FrameEnd::Broken;
    }
    end = bits.byteAfter() + 2;
    if (bits.over() || end > bytes.size())
        return FrameEnd::NeedsMore;
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < end; ++i)
        crc = crc16Step(crc, bytes[i]);
    return crc == 0 ? FrameEnd::Found : FrameEnd::Broken;
}

Match wholeAt(std::uint64_t length, std::string how) {
    Match m;
    m.length = length;
    m.whole = true;
    m.extension = "flac";
    m.end = std::move(how);
    return m;
}

std::optional<Match> matchFlac(Reader& reader) {
    auto start = exact(reader, 0, 8 + kStreamInfoSize);
    if (!start || !looksLikeFlac(*start))
        return std::nullopt;
    const std::uint8_t* info = start->data() + 8;
    const std::uint32_t minBlock = be16(info), maxBlock = be16(info + 2);
    const std::uint32_t maxFrame = be32(info + 6) >> 8;
    const std::uint32_t sampleRate = be32(info + 10) >> 12;
    const unsigned streamBits = ((info[12] & 1u) << 4 | info[13] >> 4) + 1;
    const std::uint64_t totalSamples = std::uint64_t{info[13] & 0x0Fu} << 32 | be32(info + 14);
    if (minBlock < 16 || maxBlock < minBlock || sampleRate == 0 || streamBits < 4)
        return std::nullopt;
    const std::uint64_t limit = reader.limit();
    const auto cut = [](std::uint64_t at, std::string why) { return cutShort(at, "flac", std::move(why)); };

    std::uint64_t at = 4;
    for (int count = 0;; ++count) {
        auto block = exact(reader, at, 4);
        if (!block)
            return cut(std::min(at, limit), "its metadata runs past the end of the free clusters");
        const bool last = ((*block)[0] & 0x80) != 0;
        if (((*block)[0] & 0x7F) == 127 || (count > 0 && ((*block)[0] & 0x7F) == 0) || count == kMaxBlocks)
            return cut(at, "metadata block at byte " + std::to_string(at) + " is not valid");
        at += 4 + (be32(block->data()) & 0xFFFFFF);
        if (last)
            break;
    }

    // An encoder that knew its largest frame wrote it down; nothing is longer than that.
    const std::uint64_t longest = maxFrame != 0 ? maxFrame : kMaxFrame;
    std::uint64_t samples = 0;
    std::optional<bool> variable;
    for (int frames = 0;; ++frames) {
        const std::string where = "frame at byte " + std::to_string(at);
        if (at >= limit)
            return cut(limit, "runs past the end of the free clusters");
        const std::uint64_t reach = std::min(longest, limit - at);
        auto bytes = exact(reader, at, static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, reach)));
        auto header = bytes ? frameHeader(*bytes) : std::nullopt;
        if (!header) {
            // Without a sample count, the stream ends where frames stop following each other.
            if (totalSamples == 0 && frames > 0)
                return wholeAt(at, "last frame whose CRC-16 fits");
            return cut(at, bytes ? "no " + where : "unreadable at byte " + std::to_string(at));
        }
        if (variable.value_or(header->variable) != header->variable)
            return cut(at, where + " changes its blocking strategy");
        variable = header->variable;
        if (totalSamples != 0 && samples + header->samples > totalSamples)
            return cut(at, where + " runs past the stream's samples");
        std::size_t end = 0;
        FrameEnd found = frameEnd(*bytes, *header, streamBits, end);
        for (std::size_t window = bytes->size(); found == FrameEnd::NeedsMore && window < reach;) {
            window = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{window} * 4, reach));
            bytes = exact(reader, at, window);
            if (!bytes)
                return cut(at, "unreadable at byte " + std::to_string(at));
            found = frameEnd(*bytes, *header, streamBits, end);
        }
        if (found == FrameEnd::NeedsMore && reach == limit - at)
            return cut(limit, "runs past the end of the free clusters");
        if (found != FrameEnd::Found)
            return cut(at, where + " fails its CRC-16 or is not a frame");
        at += end;
        samples += header->samples;
        if (totalSamples != 0 && samples == totalSamples)
            return wholeAt(at, "last frame (STREAMINFO's sample count)");
        if (totalSamples == 0 && at == limit)
            return cut(at, "its frames run to the end of the free clusters");
    }
}

} // namespace

const Format& flacFormat() {
    static const Format format{"FLAC", "FLAC audio", matchFlac, looksLikeFlac, false, true};
    return format;
}

} // namespace vandrel::carve
