// SPDX-License-Identifier: Apache-2.0
// The image, document and archive matchers of the carver, held to real files made by the tools
// that write them (tests/data/carve/make-images.sh), to RAR archives built here by hand (no free
// tool writes RAR), and to hostile structures patched into them. A matcher only sees a
// MemoryReader: what lies past its limit is someone else's bytes.
#include <gtest/gtest.h>

#include "carve/format.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace vandrel::carve;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sampleFile(const std::string& name) {
    std::ifstream in(std::string(VANDREL_SOURCE_DIR "/tests/data/carve/") + name, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

Bytes randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(generator());
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool sameByte(std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }

std::size_t find(const Bytes& bytes, std::string_view what, std::size_t from = 0) {
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), what.begin(), what.end(), sameByte);
    EXPECT_NE(at, bytes.end()) << what;
    return static_cast<std::size_t>(at - bytes.begin());
}

std::size_t rfind(const Bytes& bytes, std::string_view what) {
    const auto at = std::find_end(bytes.begin(), bytes.end(), what.begin(), what.end(), sameByte);
    EXPECT_NE(at, bytes.end()) << what;
    return static_cast<std::size_t>(at - bytes.begin());
}

void putLe(Bytes& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}
void putBe(Bytes& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// CRC-32 as zlib, PNG, gzip, 7z and RAR use it; kept here so the samples built below depend on
// nothing but the test.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Reads fail from `failAt` on, as a damaged disk would.
class FailingReader final : public Reader {
public:
    FailingReader(std::span<const std::uint8_t> bytes, std::uint64_t failAt) : Reader(bytes.size()), m_bytes(bytes), m_failAt(failAt) {}
    std::span<const std::uint8_t> view(std::uint64_t offset, std::size_t length) override {
        const std::uint64_t end = std::min<std::uint64_t>(offset + length, m_bytes.size());
        if (end > m_failAt)
            setFailed();
        if (offset >= std::min<std::uint64_t>(end, m_failAt))
            return {};
        return m_bytes.subspan(offset, static_cast<std::size_t>(std::min(end, m_failAt) - offset));
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::uint64_t m_failAt;
};

// The matcher's answer over `bytes`, with what every answer owes its caller.
std::optional<Match> run(const Format& format, std::span<const std::uint8_t> bytes) {
    MemoryReader reader(bytes);
    auto match = format.match(reader);
    if (match) {
        EXPECT_LE(match->length, bytes.size()) << format.name;
        EXPECT_EQ(match->whole, match->cut.empty()) << format.name << ": " << match->cut;
    }
    return match;
}

// RAR 4 as its technical note lays it out: marker block, archive header, file blocks (one with the
// large-file flag and its high size words), end-of-archive block. Stored files, patterned bytes.
Bytes rar4Header(std::uint8_t type, std::uint16_t flags, Bytes fields) {
    Bytes block{0, 0, type, static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8), 0, 0};
    block = block + fields;
    putLe(block, 5, block.size(), 2);
    putLe(block, 0, crc32Of(block.data() + 2, block.size() - 2) & 0xFFFF, 2);
    return block;
}

Bytes rar4File(const std::string& name, std::size_t size, bool large) {
    Bytes fields(large ? 33 : 25, 0);
    putLe(fields, 0, size, 4);  // packed size
    putLe(fields, 4, size, 4);  // unpacked size
    fields[8] = 3;              // Unix
    fields[17] = 29;            // version to extract
    fields[18] = 0x30;          // stored
    putLe(fields, 19, name.size(), 2);
    const Bytes data = randomBytes(size, static_cast<std::uint32_t>(size));
    putLe(fields, 9, crc32Of(data.data(), data.size()), 4);
    return rar4Header(0x74, static_cast<std::uint16_t>(0x8000 | (large ? 0x100 : 0)), fields + text(name)) + data;
}

Bytes rar4Sample() {
    return text("Rar!\x1A\x07") + Bytes{0} + rar4Header(0x73, 0, Bytes(6, 0)) + rar4File("first.bin", 5000, false) +
           rar4File("second.bin", 3000, true) + rar4Header(0x7B, 0x4000, {});
}

// RAR 5 as its archive format page lays it out: CRC-32, then the header's size and fields as
// variable-length integers, then the data area.
Bytes vint(std::uint64_t value) {
    Bytes bytes;
    do {
        bytes.push_back(static_cast<std::uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return bytes;
}

Bytes rar5Header(const Bytes& fields, const Bytes& data = {}) {
    Bytes sized = vint(fields.size()) + fields;
    Bytes header(4, 0);
    putLe(header, 0, crc32Of(sized.data(), sized.size()), 4);
    return header + sized + data;
}

Bytes rar5File(const std::string& name, std::size_t size) {
    // type 2, data area present, its size; no file flags, unpacked size, attributes, stored, Unix
    return rar5Header(vint(2) + vint(0x02) + vint(size) + vint(0) + vint(size) + vint(0644) + vint(0) + vint(1) +
                          vint(name.size()) + text(name),
                      randomBytes(size, static_cast<std::uint32_t>(size)));
}

Bytes rar5Sample() {
    return text("Rar!\x1A\x07\x01") + Bytes{0} + rar5Header(vint(1) + vint(0) + vint(0)) + rar5File("first.bin", 6000) +
           rar5File("second.bin", 200) + rar5Header(vint(5) + vint(0) + vint(0));
}

struct Sample {
    const char* name; // a file in tests/data/carve, or "rar4"/"rar5" built above
    const Format& (*format)();
    const char* extension;
    const char* end;
};

Bytes bytesOf(const Sample& s) {
    if (std::string_view(s.name) == "rar4")
        return rar4Sample();
    if (std::string_view(s.name) == "rar5")
        return rar5Sample();
    return sampleFile(s.name);
}

const Sample kSamples[] = {
    {"photo.jpg", jpegFormat, "jpg", "EOI"},
    {"progressive.jpg", jpegFormat, "jpg", "EOI"},
    {"picture.png", pngFormat, "png", "IEND"},
    {"anim.gif", gifFormat, "gif", "trailer"},
    {"picture.bmp", bmpFormat, "bmp", "size in header"},
    {"pages.tif", tiffFormat, "tif", "furthest IFD or strip"},
    {"motorola.tif", tiffFormat, "tif", "furthest IFD or strip"},
    {"document.pdf", pdfFormat, "pdf", "last %%EOF"},
    {"xrefstream.pdf", pdfFormat, "pdf", "last %%EOF"},
    {"licenses.zip", zipFormat, "zip", "end of central directory"},
    {"streamed.zip", zipFormat, "zip", "end of central directory"},
    {"zip64.zip", zipFormat, "zip", "end of central directory"},
    {"letter.docx", zipFormat, "docx", "end of central directory"},
    {"sheet.xlsx", zipFormat, "xlsx", "end of central directory"},
    {"letter.odt", zipFormat, "odt", "end of central directory"},
    {"book.epub", zipFormat, "epub", "end of central directory"},
    {"tool.jar", zipFormat, "jar", "end of central directory"},
    {"texts.7z", sevenZipFormat, "7z", "next header"},
    {"plain.7z", sevenZipFormat, "7z", "next header"},
    {"rar4", rarFormat, "rar", "end of archive block"},
    {"rar5", rarFormat, "rar", "end of archive header"},
    {"text.gz", gzipFormat, "gz", "member trailer"},
    {"named.gz", gzipFormat, "gz", "member trailer"},
    {"twomember.gz", gzipFormat, "gz", "member trailer"},
};

const Format& (*const kFormats[])() = {jpegFormat, pngFormat, gifFormat, bmpFormat, tiffFormat,
                                        pdfFormat,  zipFormat, sevenZipFormat, rarFormat, gzipFormat};

class Samples : public testing::TestWithParam<Sample> {};

template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Carve, Samples, testing::ValuesIn(kSamples), caseName<Sample>);

// Whatever follows a file (another file's bytes, a zeroed cluster tail), its end is where its own
// structure ends, to the byte.
TEST_P(Samples, EndsExactlyWhereTheFileEnds) {
    const Sample& s = GetParam();
    const Bytes file = bytesOf(s);
    const Format& format = s.format();
    ASSERT_TRUE(format.looksLike(std::span(file).first(std::min<std::size_t>(64, file.size()))));
    for (const Bytes& after : {randomBytes(64 * 1024, 1), randomBytes(9000, 2), Bytes(8192, 0)}) {
        const Bytes bytes = file + after;
        const auto m = run(format, bytes);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->whole) << m->cut;
        EXPECT_EQ(m->length, file.size());
        EXPECT_EQ(m->extension, s.extension);
        EXPECT_EQ(m->end, s.end);
        if (m->declared) {
            EXPECT_EQ(*m->declared, file.size());
        }
    }
}

// A limit anywhere short of the end: never whole, never past the limit, and a reason.
TEST_P(Samples, CutShortIsNeverWhole) {
    const Sample& s = GetParam();
    const Bytes file = bytesOf(s);
    for (const std::size_t cut : {std::size_t{64}, file.size() / 3, file.size() / 2, file.size() - 4097, file.size() - 1}) {
        SCOPED_TRACE(cut);
        const auto m = run(s.format(), std::span(file).first(cut));
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->whole);
        EXPECT_LE(m->length, cut);
        EXPECT_FALSE(m->cut.empty());
        if (cut > 64) { // past the first entry, a document already shows what it is
            EXPECT_EQ(m->extension, s.extension);
        }
    }
}

// A disk that cannot be read past the middle: the match stops there and says so. A BMP's size is
// in its header, and nothing past the header is read.
TEST_P(Samples, UnreadableMiddleIsNotWhole) {
    const Sample& s = GetParam();
    if (s.format == bmpFormat)
        GTEST_SKIP() << "reads only its header";
    const Bytes bytes = bytesOf(s) + randomBytes(4096, 3);
    FailingReader reader(bytes, bytes.size() / 2);
    const auto m = s.format().match(reader);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);
    EXPECT_NE(m->cut.find("unreadable"), std::string::npos) << m->cut;
}

// No format takes another's file, at the cheap test or at the full one.
TEST_P(Samples, NoOtherFormatTakesIt) {
    const Sample& s = GetParam();
    const Bytes bytes = bytesOf(s) + randomBytes(4096, 4);
    for (const auto format : kFormats) {
        if (format == s.format)
            continue;
        EXPECT_FALSE(format().looksLike(std::span(bytes).first(64))) << format().name;
        EXPECT_FALSE(run(format(), bytes)) << format().name;
    }
}

// The structures that make these samples worth having are really in them.
TEST(CarveSamples, HoldWhatTheirMatchersMustStepOver) {
    const Bytes photo = sampleFile("photo.jpg");
    const std::size_t exif = find(photo, "Exif");
    EXPECT_LT(find(photo, "\xFF\xD8", exif), photo.size() - 2) << "a thumbnail's own SOI inside APP1";
    const Bytes progressive = sampleFile("progressive.jpg");
    EXPECT_LT(find(progressive, "\xFF\xDA", find(progressive, "\xFF\xDA") + 2), progressive.size()) << "several scans";
    const Bytes document = sampleFile("document.pdf");
    EXPECT_LT(find(document, "%%EOF"), rfind(document, "%%EOF")) << "an incremental update";
    const Bytes twomember = sampleFile("twomember.gz");
    EXPECT_LT(find(twomember, "\x1F\x8B\x08", 1), twomember.size()) << "a second member";
    const Bytes streamed = sampleFile("streamed.zip");
    EXPECT_EQ(streamed[6] & 0x08, 0x08) << "a data descriptor";
    const Bytes zip64 = sampleFile("zip64.zip");
    EXPECT_LT(find(zip64, "PK\x06\x06"), zip64.size()) << "zip64 end records";
}

// The file broken inside: a patched byte that the format's own checks catch.
struct Damage {
    const char* name;
    const char* file;
    const Format& (*format)();
    std::function<void(Bytes&)> patch;
    const char* reason; // part of the cut reason
};

const Damage kDamage[] = {
    {"PNG chunk data", "picture.png", pngFormat, [](Bytes& b) { b[find(b, "IDAT") + 100] ^= 0x55; }, "CRC"},
    {"PNG chunk length 0xFFFFFFF0", "picture.png", pngFormat, [](Bytes& b) { putBe(b, find(b, "IDAT") - 4, 0xFFFFFFF0, 4); }, "bad chunk"},
    {"JPEG marker lost", "photo.jpg", jpegFormat, [](Bytes& b) { b[rfind(b, "\xFF\xDB") + 1] = 0x00; }, "marker"},
    {"JPEG segment length 1", "progressive.jpg", jpegFormat, [](Bytes& b) { putBe(b, find(b, "\xFF\xC4") + 2, 1, 2); }, "length"},
    {"GIF block type", "anim.gif", gifFormat, [](Bytes& b) { b[13 + (b[10] & 0x80 ? 3u << ((b[10] & 7) + 1) : 0)] = 0x99; }, "unknown block"},
    {"TIFF IFD chain back to itself", "motorola.tif", tiffFormat,
     [](Bytes& b) {
         const std::size_t ifd = (std::size_t{b[4]} << 24) | (std::size_t{b[5]} << 16) | (std::size_t{b[6]} << 8) | b[7];
         const std::size_t count = (std::size_t{b[ifd]} << 8) | b[ifd + 1];
         putBe(b, ifd + 2 + count * 12, ifd, 4);
     },
     "twice"},
    {"TIFF strip past the end", "pages.tif", tiffFormat,
     [](Bytes& b) {
         const std::size_t ifd = b[4] | std::size_t{b[5]} << 8 | std::size_t{b[6]} << 16 | std::size_t{b[7]} << 24;
         for (std::size_t e = ifd + 2; e < ifd + 2 + 12 * b[ifd]; e += 12)
             if (b[e] == 0x11 && b[e + 1] == 0x01) // StripOffsets, out of line
                 putLe(b, b[e + 8] | std::size_t{b[e + 9]} << 8 | std::size_t{b[e + 10]} << 16, 0x7FFFFF00, 4);
     },
     "past the free space"},
    {"PDF startxref wrong", "xrefstream.pdf", pdfFormat, [](Bytes& b) { b[rfind(b, "startxref") + 10] = '9'; }, "%%EOF"},
    {"ZIP central entry offset", "licenses.zip", zipFormat, [](Bytes& b) { putLe(b, find(b, "PK\x01\x02") + 42, 7, 4); }, "local header"},
    {"ZIP end record offset past the limit", "letter.docx", zipFormat, [](Bytes& b) { putLe(b, rfind(b, "PK\x05\x06") + 16, 0xFFFFFF00, 4); },
     "end record"},
    {"ZIP end record size", "tool.jar", zipFormat, [](Bytes& b) { putLe(b, rfind(b, "PK\x05\x06") + 12, 46, 4); }, "end record"},
    {"ZIP deflated data with a descriptor", "streamed.zip", zipFormat, [](Bytes& b) { b[200] ^= 0xFF; }, ""},
    {"7z next header", "texts.7z", sevenZipFormat, [](Bytes& b) { b[b.size() - 10] ^= 0x01; }, "CRC"},
    {"gzip wrong CRC", "text.gz", gzipFormat, [](Bytes& b) { b[b.size() - 8] ^= 0x01; }, "CRC"},
    {"gzip wrong size", "named.gz", gzipFormat, [](Bytes& b) { b[b.size() - 1] ^= 0x01; }, "size"},
    {"gzip deflate data", "text.gz", gzipFormat, [](Bytes& b) { std::fill_n(b.begin() + 3000, 16, 0xFF); }, "member 1"},
    {"gzip second member", "twomember.gz", gzipFormat, [](Bytes& b) { b[b.size() - 100] ^= 0x40; }, "member 2"},
    {"RAR 4 file block header", "rar4", rarFormat, [](Bytes& b) { b[find(b, "second.bin")] = 'S'; }, "CRC"},
    {"RAR 5 file header", "rar5", rarFormat, [](Bytes& b) { b[find(b, "second.bin")] = 'S'; }, "CRC"},
};

class Damaged : public testing::TestWithParam<Damage> {};

INSTANTIATE_TEST_SUITE_P(Carve, Damaged, testing::ValuesIn(kDamage), caseName<Damage>);

TEST_P(Damaged, IsNotWhole) {
    const Damage& d = GetParam();
    Bytes bytes = bytesOf(Sample{d.file, d.format, "", ""});
    d.patch(bytes);
    bytes = bytes + randomBytes(16 * 1024, 5);
    const auto m = run(d.format(), bytes);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);
    EXPECT_NE(m->cut.find(d.reason), std::string::npos) << m->cut;
}

// A PNG is cut where its bad chunk begins: the chunks before it are the file's.
TEST(CarvePng, CutAtTheChunkWhoseCrcFails) {
    Bytes bytes = sampleFile("picture.png");
    const std::size_t chunk = rfind(bytes, "IDAT") - 4; // the last of several
    ASSERT_LT(find(bytes, "IDAT") - 4, chunk);
    bytes[chunk + 20] ^= 0x01;
    const auto m = run(pngFormat(), bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->length, chunk);
}

// A 7z whose next header lies past the free space says where it would end, but is not whole.
TEST(CarveSevenZip, HugeNextHeaderIsCutWithItsDeclaredEnd) {
    Bytes bytes = sampleFile("texts.7z");
    putLe(bytes, 20, std::uint64_t{1} << 62, 8);
    putLe(bytes, 8, crc32Of(bytes.data() + 12, 20), 4);
    const auto m = run(sevenZipFormat(), bytes);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);
    ASSERT_TRUE(m->declared);
    EXPECT_GT(*m->declared, std::uint64_t{1} << 62);

    bytes[8] ^= 0x01; // the start header's own CRC no longer holds: not a 7z at all
    EXPECT_FALSE(run(sevenZipFormat(), bytes));
}

// A BMP runs to the size its header gives; one whose header does not add up is no BMP.
TEST(CarveBmp, SizeFromTheHeaderOnlyWhenItAddsUp) {
    Bytes bytes = sampleFile("picture.bmp");
    const std::size_t size = bytes.size();
    putLe(bytes, 2, size + 100000, 4);
    auto m = run(bmpFormat(), bytes);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);
    EXPECT_EQ(m->declared, size + 100000);

    const std::pair<std::size_t, std::uint32_t> kBad[] = {
        {2, 100},          // smaller than the pixels
        {10, 0xFFFF0000},  // pixel offset past the file
        {10, 20},          // pixel offset inside the headers
        {14, 41},          // no such DIB header
        {26, 2},           // two planes
        {28, 23},          // no such bit depth
        {18, 0x7FFFFFFF},  // a width whose rows would overflow the file
    };
    for (const auto& [at, value] : kBad) {
        bytes = sampleFile("picture.bmp");
        putLe(bytes, at, value, at == 26 || at == 28 ? 2 : 4);
        EXPECT_FALSE(run(bmpFormat(), bytes)) << "field at " << at;
    }
}

// ZIP-based documents are named by their contents, also when cut short.
TEST(CarveZip, NamedFromItsEntries) {
    const Bytes docx = sampleFile("letter.docx");
    const auto cut = run(zipFormat(), std::span(docx).first(docx.size() - 30));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->extension, "docx");
    EXPECT_FALSE(cut->whole);

    // An OpenDocument whose stored mimetype names a spreadsheet is one, whatever else it holds.
    Bytes odt = sampleFile("letter.odt");
    const std::size_t type = find(odt, "opendocument.text");
    std::memcpy(odt.data() + type + 13, "zzzz", 4); // "opendocument.zzzz": not one the carver knows
    EXPECT_EQ(run(zipFormat(), odt)->extension, "zip");
}

// Only after a revision whose startxref holds does a PDF end; a later one that cannot hold (here
// a stray %%EOF after the last one) is passed over when zeros follow.
TEST(CarvePdf, EndsAtTheLastRevisionThatHolds) {
    const Bytes file = sampleFile("document.pdf");
    const std::size_t first = find(file, "%%EOF") + 6;
    Bytes bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(first));
    bytes = bytes + Bytes(8192, 0) + randomBytes(100, 6);
    auto m = run(pdfFormat(), bytes);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->whole);
    EXPECT_EQ(m->length, first) << "the first revision, with zeros after it";

    bytes = file + text("7 0 obj\n<< >>\nendobj\n%%EOF\n") + Bytes(8192, 0);
    m = run(pdfFormat(), bytes);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->whole);
    EXPECT_EQ(m->length, file.size());
}

// A PDF without a good %%EOF is followed to its last whole object, not to wherever the scan for a
// %%EOF gave up: another file's bytes after it, or the rest of the free space, are not the PDF's.
TEST(CarvePdf, CutShortEndsAfterItsLastObject) {
    const Bytes file = sampleFile("xrefstream.pdf");
    const std::size_t half = file.size() / 2;
    const std::size_t lastObject = rfind(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(half)), "endobj") + 6;
    for (const Bytes& after : {Bytes{}, randomBytes(300000, 9), Bytes(8192, 0)}) {
        const auto m = run(pdfFormat(), Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(half)) + after);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->whole);
        EXPECT_EQ(m->length, lastObject) << m->cut;
    }
}

// Bytes that only begin like a format: no match, or one that is not whole; never a crash or a hang.
TEST(CarveHostile, MagicThenGarbage) {
    const Bytes kMagics[] = {
        {0xFF, 0xD8, 0xFF, 0xE0},
        text("\x89PNG\r\n\x1A\n") + Bytes{0, 0, 0, 13} + text("IHDR"),
        text("GIF89a"),
        text("BM"),
        text("II*") + Bytes{0, 8, 0, 0, 0},
        text("MM") + Bytes{0, 42, 0, 0, 0, 8},
        text("%PDF-1.7\n"),
        text("PK\x03\x04\x14"),
        Bytes{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4},
        text("Rar!\x1A\x07") + Bytes{0},
        text("Rar!\x1A\x07\x01") + Bytes{0},
        Bytes{0x1F, 0x8B, 8, 0},
        Bytes{0x1F, 0x8B, 8, 0x1E}, // every optional header field, none terminated
    };
    for (const Bytes& magic : kMagics) {
        for (std::uint32_t seed = 10; seed < 14; ++seed) {
            for (const Bytes& rest : {randomBytes(70000, seed), Bytes(5000, 0), Bytes(5000, 0xFF)}) {
                const Bytes bytes = magic + rest;
                for (const auto format : kFormats) {
                    const auto m = run(format(), bytes);
                    EXPECT_TRUE(!m || !m->whole) << format().name << " took magic " << int{magic[0]} << " seed " << seed;
                }
            }
        }
        for (std::size_t length = 0; length <= magic.size(); ++length)
            for (const auto format : kFormats)
                run(format(), std::span(magic).first(length));
    }
}

// Structures that point at themselves or far away, built small by hand.
TEST(CarveHostile, LoopsAndHugeSizesEnd) {
    // A TIFF whose only IFD names itself as the next.
    Bytes tiff = text("II*") + Bytes{0, 8, 0, 0, 0} + Bytes(2 + 12 + 4, 0);
    putLe(tiff, 8, 1, 2);
    putLe(tiff, 10, 256, 2); // ImageWidth, SHORT, 1, 16
    putLe(tiff, 12, 3, 2);
    putLe(tiff, 14, 1, 4);
    putLe(tiff, 18, 16, 2);
    putLe(tiff, 22, 8, 4);
    auto m = run(tiffFormat(), tiff);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);

    // A TIFF whose EXIF pointer names the IFD that holds it.
    putLe(tiff, 10, 34665, 2);
    putLe(tiff, 12, 4, 2);
    putLe(tiff, 18, 8, 4);
    putLe(tiff, 22, 0, 4);
    m = run(tiffFormat(), tiff);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);

    // GIF sub-blocks that run to the limit.
    Bytes gif = text("GIF89a") + Bytes{1, 0, 1, 0, 0, 0, 0} + Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2} + Bytes(100000, 0xFF);
    m = run(gifFormat(), gif);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);

    // RAR 4 file block whose packed size runs past everything; RAR 5 header size past 2 MiB.
    Bytes rar4 = rar4Sample();
    const std::size_t block = find(rar4, "first.bin") - 32;
    putLe(rar4, block + 7, 0xFFFFFFF0, 4);
    putLe(rar4, block, crc32Of(rar4.data() + block + 2, 32 + 9 - 2) & 0xFFFF, 2);
    m = run(rarFormat(), rar4);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);
    EXPECT_NE(m->cut.find("past the free space"), std::string::npos) << m->cut;
    // The same through the high 32 bits of a large file's packed size.
    rar4 = rar4Sample();
    const std::size_t large = find(rar4, "second.bin") - 40;
    putLe(rar4, large + 32, 1, 4);
    putLe(rar4, large, crc32Of(rar4.data() + large + 2, 40 + 10 - 2) & 0xFFFF, 2);
    m = run(rarFormat(), rar4 + randomBytes(8192, 8));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);
    EXPECT_NE(m->cut.find("past the free space"), std::string::npos) << m->cut;

    const Bytes huge = text("Rar!\x1A\x07\x01") + Bytes{0} + rar5Header(vint(1) + vint(0) + vint(0)) + Bytes{0, 0, 0, 0} + vint(3u << 20);
    EXPECT_FALSE(run(rarFormat(), huge + randomBytes(100, 7))->whole);

    // A ZIP local header whose name and extra run past the limit.
    Bytes zip = sampleFile("licenses.zip");
    zip.resize(4096);
    putLe(zip, 26, 0xFFFF, 2);
    putLe(zip, 28, 0xFFFF, 2);
    m = run(zipFormat(), zip);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->whole);
}

} // namespace
