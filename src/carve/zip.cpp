// SPDX-License-Identifier: Apache-2.0
// ZIP and the formats built on it (OOXML, OpenDocument, EPUB, JAR): local entries one after the
// other, then the central directory, the zip64 end records when present, and the end of central
// directory record with its comment, which is where the file ends. The end record's offset, size
// and count must describe the central directory actually walked, and every central entry must point
// at a local header before it. An entry written with a data descriptor has no size up front: a
// deflated one is inflated to find where it stops, any other is searched for its descriptor.
#include "carve/format.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::carve {
namespace {

// This one size serves as the compressed input read at a time and the inflate output buffer in
// deflatedEnd, and as the search step in descriptorAt.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::uint32_t kLocal = 0x04034B50, kCentral = 0x02014B50, kEnd = 0x06054B50, kEnd64 = 0x06064B50,
                        kLocator64 = 0x07064B50, kDescriptor = 0x08074B50, kDigitalSignature = 0x05054B50;
constexpr std::size_t kLocalBytes = 30, kCentralBytes = 46, kEndBytes = 22, kEnd64Bytes = 56, kLocatorBytes = 20;
// A 32-bit size or offset holding this value has its real value in a zip64 record, so it must be
// replaced before it is used in arithmetic.
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFF;

// What the entries' names and the first entry say the archive is.
struct Contents {
    // Each flag only ever goes from false to true, so the order in which entries appear does not
    // matter.
    bool contentTypes = false, word = false, xl = false, ppt = false, manifest = false;
    std::string mimetype;

    // Called for every local entry once its name is read and before its data is checked, so an
    // archive cut inside an entry still gets its extension from the names up to there.
    void see(std::string_view name) {
        contentTypes = contentTypes || name == "[Content_Types].xml";
        word = word || name.starts_with("word/");
        xl = xl || name.starts_with("xl/");
        ppt = ppt || name.starts_with("ppt/");
        manifest = manifest || name == "META-INF/MANIFEST.MF";
    }
    // The mimetype decides first. An Office type needs both [Content_Types].xml and its own
    // folder, and the manifest is consulted last, so a docx that also carries a manifest stays
    // docx.
    std::string extension() const {
        if (mimetype == "application/vnd.oasis.opendocument.text") return "odt";
        if (mimetype == "application/vnd.oasis.opendocument.spreadsheet") return "ods";
        if (mimetype == "application/vnd.oasis.opendocument.presentation") return "odp";
        if (mimetype == "application/epub+zip") return "epub";
        if (contentTypes && word) return "docx";
        if (contentTypes && xl) return "xlsx";
        if (contentTypes && ppt) return "pptx";
        return manifest ? "jar" : "zip";
    }
};

// An unreadable signature comes back empty, which equals no constant. The loops in run() therefore
// simply stop there, and the next full read reports the reason.
std::optional<std::uint32_t> sigAt(Reader& reader, std::uint64_t at) {
    const auto bytes = exact(reader, at, 4);
    return bytes ? std::optional(le32(bytes->data())) : std::nullopt;
}

// The fields a header left at 0xFFFFFFFF, from its zip64 extra field, where they follow in the
// order given (size, compressed size, local header offset). False when there is no such field.
bool readZip64(std::span<const std::uint8_t> extra, std::initializer_list<std::uint64_t*> fields) {
    // The subtraction cannot wrap: a field is accepted only if its length fits in what remains, so
    // i never passes extra.size().
    for (std::size_t i = 0; extra.size() - i >= 4;) {
        const std::uint16_t id = le16(extra.data() + i), length = le16(extra.data() + i + 2);
        if (length > extra.size() - i - 4)
            return false;
        if (id == 0x0001) {
            std::size_t at = i + 4;
            // Only fields at 0xFFFFFFFF take up a slot. With a known size and an unknown
            // compressed size, the first 8 bytes belong to the compressed size. A field whose 8
            // bytes do not fit keeps 0xFFFFFFFF, and the result is still true.
            for (std::uint64_t* field : fields)
                if (*field == kUnknown32 && at + 8 <= i + 4 + length) {
                    *field = le64(extra.data() + at);
                    at += 8;
                }
            return true;
        }
        i += 4 + std::size_t{length};
    }
    return false;
}

// Where the raw deflate stream at `at` ends, or nothing when it is corrupt or runs out.
std::optional<std::uint64_t> deflatedEnd(Reader& reader, std::uint64_t at) {
    z_stream z{};
    // Negative window bits make zlib expect raw deflate with no zlib header or checksum, which is
    // how ZIP stores it. From here on every path must reach inflateEnd, so the loop breaks rather
    // than returns.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    std::vector<std::uint8_t> out(kWindow);
    std::optional<std::uint64_t> end;
    for (int status = Z_OK; status == Z_OK;) {
        const auto in = reader.view(at, kWindow);
        if (in.empty())
            break;
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        // The output is overwritten on each pass because only the position in the input matters.
        // The loop repeats while input is left, since one window of input can inflate to many
        // buffers.
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            status = inflate(&z, Z_NO_FLUSH);
        } while (status == Z_OK && z.avail_in > 0);
        // Input that inflate left unread lies after the stream. If it stops 1000 bytes into a
        // 65536-byte window, avail_in is 64536 and `at` moves by exactly 1000.
        at += in.size() - z.avail_in;
        if (status == Z_STREAM_END)
            end = at;
    }
    inflateEnd(&z);
    return end;
}

// Where the data of an entry of unknown size at `at` ends: just before a descriptor whose size matches.
std::optional<std::uint64_t> descriptorAt(Reader& reader, std::uint64_t at) {
    for (std::uint64_t base = at;; base += kWindow) {
        // Windows overlap by 12 bytes so that a descriptor straddling two of them is still seen
        // whole, while `i < kWindow` leaves the overlap to the next round.
        const auto bytes = reader.view(base, kWindow + 12);
        // The signature alone could occur inside the data, so the compressed size 8 bytes in must
        // also equal the distance from the start: after 1000 bytes of data it must read 1000. A
        // descriptor without a signature is not found here.
        for (std::size_t i = 0; i + 12 <= bytes.size() && i < kWindow; ++i)
            if (le32(bytes.data() + i) == kDescriptor && le32(bytes.data() + i + 8) == base + i - at)
                return base + i;
        if (bytes.size() < kWindow + 12)
            return std::nullopt;
    }
}

// Walks the archive once from byte 0, passing a single position from one structure to the next, so
// no gap between them is accepted. local() and central() advance that position, or return false
// with the result to hand back in m_cut.
class Walk {
public:
    explicit Walk(Reader& reader) : m_reader(reader) {}

    Match run() {
        std::uint64_t at = 0;
        std::uint64_t locals = 0;
        while (sigAt(m_reader, at) == kLocal) {
            if (!local(at))
                return m_cut;
            ++locals;
        }
        // The directory starts right where the local entries stop. This position is later compared
        // with the offset in the end record and bounds the offsets in central entries.
        const std::uint64_t directory = at;
        std::uint64_t entries = 0;
        while (sigAt(m_reader, at) == kCentral) {
            if (!central(at, directory))
                return m_cut;
            ++entries;
        }
        if (sigAt(m_reader, at) == kDigitalSignature) {
            const auto size = exact(m_reader, at + 4, 2);
            if (!size)
                return runsOut(at);
            // The signature's 4-byte marker, 2-byte length and data count towards the directory
            // size computed next; a length of 100 adds 106 bytes.
            at += 6 + std::uint64_t{le16(size->data())};
        }
        const std::uint64_t directorySize = at - directory;
        std::optional<std::uint64_t> end64;
        if (sigAt(m_reader, at) == kEnd64) {
            const auto record = exact(m_reader, at, kEnd64Bytes);
            if (!record)
                return runsOut(at);
            // The stated size leaves out the record's first 12 bytes, so a 56-byte record says 44
            // and a smaller value could not hold the fields read below. The upper bound keeps the
            // addition to `at` from wrapping.
            if (le64(record->data() + 4) < kEnd64Bytes - 12 || le64(record->data() + 4) > m_reader.limit())
                return broken(at, "bad zip64 end record");
            end64 = at;
            m_end64 = {le64(record->data() + 32), le64(record->data() + 40), le64(record->data() + 48)};
            at += 12 + le64(record->data() + 4);
            const auto locator = exact(m_reader, at, kLocatorBytes);
            if (!locator)
                return runsOut(at);
            if (le32(locator->data()) != kLocator64 || le64(locator->data() + 8) != *end64)
                return broken(at, "bad zip64 end locator");
            at += kLocatorBytes;
        }
        const auto record = exact(m_reader, at, kEndBytes);
        if (!record)
            return runsOut(at);
        if (le32(record->data()) != kEnd)
            return broken(at, "no central directory end record");
        const std::uint8_t* p = record->data();
        std::uint64_t count = le16(p + 10), size = le32(p + 12), offset = le32(p + 16);
        if (end64) {
            // The zip64 values replace only the fields that are saturated; any other value in the
            // end record stands and must itself match the walk.
            count = count == 0xFFFF ? m_end64[0] : count;
            size = size == kUnknown32 ? m_end64[1] : size;
            offset = offset == kUnknown32 ? m_end64[2] : offset;
        }
        // Writers without zip64 keep only the low 16 bits of a count past 65535.
        const bool countFits = count == entries || (!end64 && count == (entries & 0xFFFF));
        // Without zip64, 70000 entries may be recorded as 4464, which is 70000 - 65536. The last
        // test rejects a directory listing fewer entries than the local headers walked.
        if (offset != directory || size != directorySize || !countFits || entries < locals)
            return broken(at, "end record does not describe the central directory");
        const std::uint64_t end = at + kEndBytes + le16(p + 20);
        if (end > m_reader.limit())
            return runsOut(at);
        Match m;
        m.length = end;
        m.whole = true;
        m.extension = m_contents.extension();
        m.end = "end of central directory";
        return m;
    }

private:
    // A local entry at `at`: moves `at` past its header, data and descriptor.
    bool local(std::uint64_t& at) {
        const auto header = exact(m_reader, at, kLocalBytes);
        if (!header)
            return fail(runsOut(at));
        const std::uint8_t* p = header->data();
        const std::uint16_t flags = le16(p + 6), method = le16(p + 8), nameLength = le16(p + 26), extraLength = le16(p + 28);
        std::uint64_t packed = le32(p + 18), size = le32(p + 22);
        const bool first = at == 0;
        const auto names = exact(m_reader, at + kLocalBytes, std::size_t{nameLength} + extraLength);
        if (!names)
            return fail(runsOut(at));
        const std::string name(reinterpret_cast<const char*>(names->data()), nameLength);
        // The return value matters even when neither size was replaced: the presence of the zip64
        // field decides whether the descriptor's sizes are 8 or 4 bytes wide.
        const bool zip64 = readZip64(names->subspan(nameLength), {&size, &packed});
        m_contents.see(name);
        const std::uint64_t data = at + kLocalBytes + nameLength + extraLength;
        std::optional<std::uint64_t> dataEnd;
        // Comparing with the space left, rather than adding first, keeps a huge 64-bit size from
        // wrapping. Entries with a descriptor skip this, as their header size is not used to find
        // the end.
        if (!(flags & 0x08) && packed > m_reader.limit() - std::min(data, m_reader.limit()))
            return fail(runsOut(at));
        if (!(flags & 0x08))
            dataEnd = data + packed;
        else if (method == 8)
            dataEnd = deflatedEnd(m_reader, data);
        else
            dataEnd = descriptorAt(m_reader, data);
        if (!dataEnd)
            return fail(m_reader.failed() || data >= m_reader.limit() ? runsOut(data) : broken(at, "entry data does not end"));
        if (*dataEnd > m_reader.limit())
            return fail(runsOut(at));
        // Only a stored first entry can be read directly as the type. The 128-byte cap keeps the
        // read small, and if it fails the names alone decide the extension.
        if (first && name == "mimetype" && method == 0 && packed > 0 && packed <= 128)
            if (const auto type = exact(m_reader, data, static_cast<std::size_t>(packed)))
                m_contents.mimetype.assign(reinterpret_cast<const char*>(type->data()), type->size());
        at = *dataEnd;
        if (flags & 0x08) {
            const std::size_t field = zip64 ? 8 : 4;
            // The signature is optional. After it come a 4-byte CRC and two sizes, so the
            // descriptor takes 12 or 16 bytes, or 20 or 24 with zip64.
            const bool signature = sigAt(m_reader, at) == kDescriptor;
            const auto descriptor = exact(m_reader, at + (signature ? 4 : 0), 4 + 2 * field);
            if (!descriptor)
                return fail(runsOut(at));
            const std::uint64_t stated = zip64 ? le64(descriptor->data() + 4) : le32(descriptor->data() + 4);
            // The end found from the data must agree with the stated compressed size. The CRC and
            // uncompressed size are not compared.
            if (stated != *dataEnd - data)
                return fail(broken(at, "data descriptor size does not match"));
            at += (signature ? 4 : 0) + 4 + 2 * field;
        }
        return true;
    }

    // A central entry at `at`, of the directory starting at `directory`.
    bool central(std::uint64_t& at, std::uint64_t directory) {
        const auto header = exact(m_reader, at, kCentralBytes);
        if (!header)
            return fail(runsOut(at));
        const std::uint8_t* p = header->data();
        const std::uint16_t nameLength = le16(p + 28), extraLength = le16(p + 30), commentLength = le16(p + 32);
        std::uint64_t size = le32(p + 24), packed = le32(p + 20), offset = le32(p + 42);
        const auto extra = exact(m_reader, at + kCentralBytes + nameLength, extraLength);
        if (!extra)
            return fail(runsOut(at));
        // Only the offset is used afterwards, but the sizes must be passed too: when saturated
        // they occupy the slots before it. Without a zip64 field the 32-bit offset stands.
        readZip64(*extra, {&size, &packed, &offset});
        if (offset >= directory || sigAt(m_reader, offset) != kLocal)
            return fail(broken(at, "central entry points at no local header"));
        at += kCentralBytes + std::uint64_t{nameLength} + extraLength + commentLength;
        return true;
    }

    // A read failure keeps only the bytes before `at`, whereas running out of space keeps
    // everything up to the limit.
    Match runsOut(std::uint64_t at) const {
        if (m_reader.failed())
            return withExtension(cutShort(at, "", "unreadable at byte " + std::to_string(at)));
        return withExtension(cutShort(m_reader.limit(), "", "runs past the free space at byte " + std::to_string(at)));
    }
    Match broken(std::uint64_t at, const std::string& why) const {
        return withExtension(cutShort(at, "", why + " at byte " + std::to_string(at)));
    }
    // The extension is set here rather than passed to cutShort, so that it reflects all the names
    // seen by the time of the cut.
    Match withExtension(Match m) const {
        m.extension = m_contents.extension();
        return m;
    }
    bool fail(Match cut) {
        m_cut = std::move(cut);
        return false;
    }

    Reader& m_reader;
    Contents m_contents;
    std::array<std::uint64_t, 3> m_end64{}; // entries, directory size, directory offset
    // Meaningful only after local() or central() has returned false.
    Match m_cut;
};

// These header checks are the only way to get no match. Once they pass, the walk yields either a
// whole archive or a cut one.
std::optional<Match> matchZip(Reader& reader) {
    const auto head = exact(reader, 0, kLocalBytes);
    if (!head || le32(head->data()) != kLocal || le16(head->data() + 8) > 99)
        return std::nullopt;
    return Walk(reader).run();
}

// Applies the same tests as matchZip to bytes already in memory, so the two must change together
// or this would turn away archives that matchZip accepts.
bool looksLikeZip(std::span<const std::uint8_t> head) {
    return head.size() >= kLocalBytes && le32(head.data()) == kLocal && le16(head.data() + 8) <= 99;
}

} // namespace

const Format& zipFormat() {
    static const Format format{"ZIP", "ZIP archive", matchZip, looksLikeZip};
    return format;
}

} // namespace vandrel::carve
