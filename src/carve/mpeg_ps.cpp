// SPDX-License-Identifier: Apache-2.0
// MPEG program streams (.mpg, .vob): pack headers (00 00 01 BA, in their MPEG-1 or MPEG-2 form),
// each followed by a system header and PES packets that carry their own lengths, to the program
// end code (00 00 01 B9). A stream that simply stops (many muxers leave the end code out) has
// no end that can be told from a cut, so it is never whole.
#include "carve/format.h"

namespace vandrel::carve {
namespace {

constexpr std::uint8_t kPack = 0xBA;
constexpr std::uint8_t kSystemHeader = 0xBB;
constexpr std::uint8_t kEnd = 0xB9;
constexpr std::uint8_t kFirstStream = 0xBC; // stream ids 0xBC..0xFF carry a u16 length

enum class Form { Mpeg1, Mpeg2, None };

bool startCode(const std::uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// The pack's form, from its marker bits (the SCR and mux rate are interleaved with fixed ones).
Form packForm(std::span<const std::uint8_t> p) {
    if (p.size() >= 14 && (p[4] & 0xC4) == 0x44 && (p[6] & 0x04) && (p[8] & 0x04) && (p[9] & 0x01) &&
        (p[12] & 0x03) == 0x03)
        return Form::Mpeg2;
    if (p.size() >= 12 && (p[4] & 0xF1) == 0x21 && (p[6] & 0x01) && (p[8] & 0x01) && (p[9] & 0x80) && (p[11] & 0x01))
        return Form::Mpeg1;
    return Form::None;
}

std::uint64_t packLength(Form form, std::span<const std::uint8_t> p) {
    return form == Form::Mpeg2 ? 14u + (p[13] & 0x07u) : 12u;
}

bool looksLikeMpegPs(std::span<const std::uint8_t> head) {
    return head.size() >= 14 && startCode(head.data()) && head[3] == kPack && packForm(head) != Form::None;
}

std::optional<Match> matchMpegPs(Reader& reader) {
    auto first = exact(reader, 0, std::min<std::uint64_t>(reader.limit(), 14));
    if (!first || first->size() < 12 || !startCode(first->data()) || (*first)[3] != kPack)
        return std::nullopt;
    const Form form = packForm(*first);
    if (form == Form::None)
        return std::nullopt;
    const std::uint64_t limit = reader.limit();
    std::uint64_t at = 0;
    while (limit - at >= 4) {
        auto header = exact(reader, at, static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, 16)));
        if (!header)
            return cutShort(at, "mpg", "unreadable at byte " + std::to_string(at));
        const std::uint8_t* h = header->data();
        const std::string where = " at byte " + std::to_string(at);
        if (!startCode(h))
            return cutShort(at, "mpg", "the pack chain stops" + where + " with no program end code");
        const std::uint8_t code = h[3];
        std::uint64_t length = 0;
        if (code == kEnd) {
            Match m;
            m.length = at + 4;
            m.whole = true;
            m.extension = "mpg";
            m.end = "program end code";
            return m;
        }
        if (code == kPack) {
            if (header->size() < 14 && form == Form::Mpeg2)
                break;
            if (packForm(*header) != form)
                return cutShort(at, "mpg", "pack header" + where + " is not valid");
            length = packLength(form, *header);
        } else if (code == kSystemHeader || code >= kFirstStream) {
            if (header->size() < 6)
                break;
            length = 6u + be16(h + 4);
            if (length == 6)
                return cutShort(at, "mpg", "packet" + where + " has no length");
        } else {
            return cutShort(at, "mpg", "the pack chain stops" + where + " with no program end code");
        }
        if (length > limit - at)
            break;
        at += length;
    }
    return cutShort(limit, "mpg", "runs past the end of the free clusters");
}

} // namespace

const Format& mpegPsFormat() {
    static const Format format{"MPEG-PS", "MPEG program stream video", matchMpegPs, looksLikeMpegPs, false};
    return format;
}

} // namespace vandrel::carve
