// SPDX-License-Identifier: Apache-2.0
// The audio, video, database, executable and text matchers of the carver, held to real files
// made by the tools that write them (tests/data/carve/make-media.sh) and to hand-made hostile
// structures. A matcher only sees a MemoryReader here; what lies past its limit is someone
// else's bytes.
#include <gtest/gtest.h>

#include "carve/format.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace vandrel::carve;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The whole file is read at once. A missing or empty file records a failure but still returns an
// empty vector, so the calling test goes on with no bytes.
Bytes sample(const std::string& name) {
    std::ifstream in(std::string(VANDREL_SOURCE_DIR "/tests/data/carve/") + name, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// std::mt19937 gives the same sequence for a seed on every platform, so a failure with this noise
// can be repeated. Only the low 8 bits of each number are kept.
Bytes randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// The left side is taken by value, so a chain of + leaves the named operands unchanged and appends
// to a temporary.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Zeros to the end of the 4 KiB cluster the bytes end in: what a volume holds past a file.
Bytes zeroTail(Bytes bytes) {
    // Rounds up to a multiple of 4096: 5000 bytes become (5000 + 4095) / 4096 = 2 clusters, or
    // 8192 bytes, while exactly 4096 bytes stay as they are and get no zeros.
    bytes.resize((bytes.size() + 4095) / 4096 * 4096, 0);
    return bytes;
}

// The matcher's answer over `bytes`, with the guarantee every matcher owes its caller.
std::optional<Match> run(const Format& format, std::span<const std::uint8_t> bytes) {
    MemoryReader reader(bytes);
    auto match = format.match(reader);
    // Two rules hold for any match: it claims no more bytes than it was given, and it carries a
    // reason in cut exactly when it is not whole. No match at all passes here, so each test must
    // check for that itself.
    if (match) {
        EXPECT_LE(match->length, bytes.size()) << format.name;
        EXPECT_EQ(match->whole, match->cut.empty()) << format.name << ": " << match->cut;
    }
    return match;
}

// Writes the low byte first. Nothing checks the range, so the caller must make sure that four
// bytes exist from `at` on.
void put32le(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The shifts run 24, 16, 8, 0, which puts the high byte first, as the SQLite header fields need.
void put32be(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// The result is 32 bits wide so that get32le can shift the upper half left by 16 without leaving
// the type.
std::uint32_t get16le(const Bytes& b, std::size_t at) {
    return b[at] | std::uint32_t{b[at + 1]} << 8;
}
std::uint32_t get32le(const Bytes& b, std::size_t at) {
    return get16le(b, at) | get16le(b, at + 2) << 16;
}
void put16le(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The result counts from the start of `bytes`, not from `from`, so it can be used directly as an
// index or as the base of the next search. `from` must not lie past the end.
std::size_t find(const Bytes& bytes, const std::string& needle, std::size_t from = 0) {
    auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), needle.begin(), needle.end());
    return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

// The tests compare these addresses with what a sample's format function returns, so each function
// has to hand out the same object on every call.
const Format* const kMine[] = {&mp3Format(),    &oggFormat(),    &flacFormat(), &riffFormat(), &mp4Format(),
                               &mpegPsFormat(), &sqliteFormat(), &peFormat(),   &textFormat()};

// What a sample must be recognized as. The extension and the end text are compared for equality,
// so rewording an end reason in a matcher means changing the table too.
struct Sample {
    const char* file;
    const Format& (*format)();
    const char* extension;
    const char* end;
};
const Sample kSamples[] = {
    {"tone-id3.mp3", mp3Format, "mp3", "ID3v1 tag"},
    {"tone-bare.mp3", mp3Format, "mp3", "end of the frames"},
    {"tone.ogg", oggFormat, "ogg", "end-of-stream page"},
    {"tone.opus", oggFormat, "opus", "end-of-stream page"},
    {"tone.flac", flacFormat, "flac", "last frame (STREAMINFO's sample count)"},
    {"tone.wav", riffFormat, "wav", "RIFF size"},
    {"clip.avi", riffFormat, "avi", "RIFF size"},
    {"still.webp", riffFormat, "webp", "RIFF size"},
    {"clip.mp4", mp4Format, "mp4", "last top-level box"},
    {"clip.mov", mp4Format, "mov", "last top-level box"},
    {"tone.m4a", mp4Format, "m4a", "last top-level box"},
    {"clip.3gp", mp4Format, "3gp", "last top-level box"},
    {"clip1.mpg", mpegPsFormat, "mpg", "program end code"},
    {"clip2.mpg", mpegPsFormat, "mpg", "program end code"},
    {"notes.sqlite", sqliteFormat, "sqlite", "page count x page size"},
    {"hello.exe", peFormat, "exe", "end of the last section"},
    {"add.dll", peFormat, "dll", "end of the last section"},
    {"gpl-2.txt", textFormat, "txt", "end of text"},
};

bool isText(const Sample& s) {
    return &s.format() == &textFormat();
}

TEST(CarveMedia, EachSampleIsFoundWholeToItsLastByte) {
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.file);
        const Bytes file = sample(s.file);
        // Straight into another file's bytes, and past the zeros that end its last cluster.
        std::vector<Bytes> surroundings = {zeroTail(file) + randomBytes(65536, 7)};
        // Text has no size field or end mark. Foreign bytes directly behind it make the matcher
        // refuse it, so text is only tried with the zero tail.
        if (!isText(s))
            surroundings.push_back(file + randomBytes(65536, 11));
        for (const Bytes& bytes : surroundings) {
            // looksLike is asked about the first cluster only. The 65536 random bytes behind each
            // file guarantee that first(4096) stays inside the buffer.
            EXPECT_TRUE(s.format().looksLike(std::span(bytes).first(4096)));
            auto match = run(s.format(), bytes);
            ASSERT_TRUE(match);
            EXPECT_TRUE(match->whole) << match->cut;
            EXPECT_EQ(match->length, file.size());
            EXPECT_EQ(match->extension, s.extension);
            EXPECT_EQ(match->end, s.end);
            // Not every match declares a size. Where one does, it must agree with the real file,
            // not just with the length that was matched.
            if (match->declared) {
                EXPECT_EQ(*match->declared, file.size());
            }
        }
    }
}

TEST(CarveMedia, NoMatcherTakesAnotherFormatsSample) {
    for (const Sample& s : kSamples) {
        // The zero tail gives the text matcher the ending it looks for, so it cannot refuse a
        // sample merely because of what follows the last byte.
        const Bytes bytes = zeroTail(sample(s.file));
        for (const Format* format : kMine) {
            if (format == &s.format())
                continue;
            EXPECT_FALSE(run(*format, bytes)) << format->name << " took " << s.file;
        }
    }
}

// The seeds are fixed, so this is a repeatable check of 2000 clusters against 9 formats and not a
// matter of luck. A loosened signature shows up here as a false hit with its seed.
TEST(CarveMedia, RandomClustersDoNotLookLikeAnyFormat) {
    for (std::uint32_t seed = 0; seed < 2000; ++seed) {
        const Bytes cluster = randomBytes(4096, seed);
        for (const Format* format : kMine)
            EXPECT_FALSE(format->looksLike(cluster)) << format->name << " seed " << seed;
    }
}

// Even one missing byte must cost a sample its whole mark, yet the part that is left must still be
// matched. A new sample has to be longer than 4096 bytes, or the first cut would reach past its
// end.
TEST(CarveMedia, ACutSampleIsNeverWhole) {
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.file);
        const Bytes file = sample(s.file);
        for (std::size_t cut : {std::size_t{4096}, file.size() / 2, file.size() - 1}) {
            SCOPED_TRACE(cut);
            auto match = run(s.format(), std::span(file).first(cut));
            ASSERT_TRUE(match);
            EXPECT_FALSE(match->whole);
            EXPECT_LE(match->length, cut);
            EXPECT_FALSE(match->cut.empty());
        }
    }
}

// The first 600 prefixes and some damaged copies of each sample: whatever they answer, no
// matcher reads out of bounds, loops, or claims more than its limit; no prefix is whole.
TEST(CarveMedia, TruncatedAndDamagedSamplesNeverCrash) {
    // One generator serves all samples in turn, so adding or moving a sample changes the damage
    // done to those after it.
    std::mt19937 generator(42);
    for (const Sample& s : kSamples) {
        const Bytes file = sample(s.file);
        for (std::size_t length = 0; length < 600; ++length)
            for (const Format* format : kMine) {
                // The minimum keeps the span valid for a file shorter than the requested prefix.
                auto match = run(*format, std::span(file).first(std::min(length, file.size())));
                // Only a real prefix given to its own matcher must not be whole. The other
                // matchers are held just to the checks inside run.
                if (match && format == &s.format() && length < file.size()) {
                    EXPECT_FALSE(match->whole) << s.file << " cut at " << length;
                }
            }
        // Four of the five writes fall in the first 1024 bytes, where the headers with their sizes
        // and counts are, and one may fall anywhere.
        for (int round = 0; round < 60; ++round) {
            Bytes damaged = file;
            for (int flips = 0; flips < 4; ++flips)
                damaged[generator() % std::min<std::size_t>(damaged.size(), 1024)] =
                    static_cast<std::uint8_t>(generator());
            damaged[generator() % damaged.size()] = static_cast<std::uint8_t>(generator());
            // The answer is dropped on purpose: damage may hit a byte that does not matter, so a
            // whole match is allowed here and only run's own checks apply.
            run(s.format(), damaged);
        }
    }
}

TEST(CarveMedia, BytesThatOnlyStartLikeAFormatAreNotTaken) {
    const Bytes noise = randomBytes(8192, 3);
    // Each entry has a believable start with noise where the structure should go on. The ID3 size
    // bytes 0, 0, 0x10, 0 carry 7 bits each, so the tag claims 0x10 x 128 = 2048 bytes and noise
    // follows where frames should begin. The SQLite string is built with its length of 16 to keep
    // the NUL at its end.
    const std::pair<const char*, Bytes> kStarts[] = {
        {"ID3 header", text("ID3\x03") + Bytes{0, 0, 0, 0, 0x10, 0} + noise},
        {"lone MPEG frame header", Bytes{0xFF, 0xFB, 0x90, 0x64} + noise},
        {"OggS", text("OggS") + Bytes{0, 2} + noise},
        {"fLaC", text("fLaC") + Bytes{0x80, 0, 0, 34} + noise},
        {"RIFF WAVE", text("RIFF") + Bytes{0, 0x10, 0, 0} + text("WAVE") + noise},
        {"ftyp", Bytes{0, 0, 0, 0x18} + text("ftypisom") + noise},
        {"pack header", Bytes{0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8} + noise},
        {"SQLite", text(std::string("SQLite format 3\0", 16)) + noise},
        {"MZ", text("MZ") + noise},
    };
    for (const auto& [name, bytes] : kStarts) {
        for (const Format* format : kMine) {
            // A matcher may report a piece, but it must not call it whole.
            if (auto match = run(*format, bytes)) {
                EXPECT_FALSE(match->whole) << format->name << " on " << name;
            }
        }
    }
}

// Damage inside the data that only a checksum can see.
TEST(CarveMedia, ACorruptedPageOrFrameFailsItsCrc) {
    {
        Bytes ogg = sample("tone.ogg");
        // The inner search starts at 1 to step over the page at offset 0 and finds the second
        // page; the outer one goes on from there to the third.
        const std::size_t third = find(ogg, "OggS", find(ogg, "OggS", 1) + 1);
        ASSERT_NE(third, std::string::npos);
        ogg[third + 200] ^= 0x01;
        auto match = run(oggFormat(), ogg + randomBytes(4096, 1));
        ASSERT_TRUE(match);
        EXPECT_FALSE(match->whole);
        // The damaged page is not counted: the match ends where that page starts and keeps the two
        // good ones before it.
        EXPECT_EQ(match->length, third);
        EXPECT_NE(match->cut.find("CRC"), std::string::npos) << match->cut;
    }
    {
        Bytes flac = sample("tone.flac");
        const std::size_t middle = flac.size() / 2;
        flac[middle] ^= 0x10;
        auto match = run(flacFormat(), flac + randomBytes(4096, 2));
        ASSERT_TRUE(match);
        EXPECT_FALSE(match->whole);
        // The frame holding the flipped bit starts before it and is left out entirely, so the
        // match ends short of the middle. The frame's exact start is not worked out here, hence no
        // equality.
        EXPECT_LT(match->length, middle);
        EXPECT_NE(match->cut.find("CRC"), std::string::npos) << match->cut;
    }
}

// The Ogg checksum takes the high bit first, starts at zero and has no final inversion, so the
// common reflected CRC-32 would give other values. For the single byte 0x01 the register starts as
// 0x01000000, reaches 0x80000000 after seven shifts, and the eighth leaves 0x04C11DB7.
std::uint32_t oggCrc(std::span<const std::uint8_t> page) {
    std::uint32_t crc = 0;
    for (std::uint8_t b : page) {
        crc ^= static_cast<std::uint32_t>(b) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// tone.ogg whose second page names another serial number, its CRC made good again.
Bytes oggWithAStrangersPage() {
    Bytes ogg = sample("tone.ogg");
    const std::size_t at = find(ogg, "OggS", 1);
    // A page is 27 fixed bytes, a table whose length is in byte 26, and the data whose lengths
    // that table adds up. Two entries of 255 and 10 make 27 + 2 + 265 = 294 bytes.
    std::size_t size = 27 + ogg[at + 26];
    for (std::size_t i = 0; i < ogg[at + 26]; ++i)
        size += ogg[at + 27 + i];
    // Offset 14 is the lowest byte of the serial number, and the XOR is sure to change it.
    ogg[at + 14] ^= 0xFF;
    // The checksum is defined with its own field set to zero, so the field is cleared first, and
    // only after the serial number has changed. Otherwise the page would fail on its CRC and never
    // reach the serial check.
    put32le(ogg, at + 22, 0);
    put32le(ogg, at + 22, oggCrc(std::span(ogg).subspan(at, size)));
    return ogg;
}

TEST(CarveMedia, HostileContainerStructuresEndTheMatch) {
    const Bytes noise = randomBytes(16384, 5);
    // Both boxes are well formed, so that the walk reaches the bad box after them: ftyp is 4 + 8 +
    // 4 + 8 = 24 (0x18) bytes, and moov is its 8-byte header plus an empty 8-byte free box.
    const Bytes ftyp = Bytes{0, 0, 0, 0x18} + text("ftypisom") + Bytes{0, 0, 2, 0} + text("isommp41");
    const Bytes moov = Bytes{0, 0, 0, 0x10} + text("moov") + Bytes{0, 0, 0, 8} + text("free");
    struct Case {
        const char* name;
        const Format& (*format)();
        Bytes bytes;
        const char* cut; // a piece of the reason
    };
    // In the wrapping case mdat starts at 24 + 16 = 40 and claims 2^64 - 16 bytes. An unchecked
    // sum would come to 24, the start of moov, and the walk would go round forever. In the case of
    // the chunk past its list, the RIFF size of 20 ends at 28, but the fmt data starts at 20 and
    // runs to 36.
    const Case kCases[] = {
        {"box of size 0", mp4Format, ftyp + moov + Bytes{0, 0, 0, 0} + text("mdat") + noise, "end of the file"},
        {"box smaller than its header", mp4Format, ftyp + moov + Bytes{0, 0, 0, 4} + text("mdat") + noise, "size of 4"},
        {"64-bit size wrapping back", mp4Format,
         ftyp + moov + Bytes{0, 0, 0, 1} + text("mdat") + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0} + noise,
         "past the end"},
        {"64-bit size below 16", mp4Format,
         ftyp + moov + Bytes{0, 0, 0, 1} + text("mdat") + Bytes(7, 0) + Bytes{8} + noise, "64-bit size"},
        {"no moov", mp4Format, ftyp + Bytes{0, 0, 0, 0x10} + text("mdat") + Bytes(8, 1) + Bytes(64, 0), "no moov"},
        {"RIFF size 0xFFFFFFFF", riffFormat,
         text("RIFF") + Bytes{0xFF, 0xFF, 0xFF, 0xFF} + text("WAVE") + text("fmt ") + Bytes{16, 0, 0, 0} +
             Bytes(16, 1) + Bytes(4096, 0),
         "no chunk"},
        {"RIFF chunk past its list", riffFormat,
         text("RIFF") + Bytes{20, 0, 0, 0} + text("WAVE") + text("fmt ") + Bytes{16, 0, 0, 0} + Bytes(16, 1) + noise,
         "runs past the RIFF size"},
        {"Ogg page of a stream never opened", oggFormat, oggWithAStrangersPage(), "no open stream"},
        {"program stream without its end code", mpegPsFormat,
         [&] {
             // Erasing needs a named copy, so a lambda called on the spot builds this case inside
             // the table.
             Bytes mpg = sample("clip1.mpg");
             mpg.erase(mpg.end() - 4, mpg.end()); // its program end code
             return mpg + noise;
         }(),
         "no program end code"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto match = run(c.format(), c.bytes);
        // Bad structure behind a good start ends the match and does not refuse it: what came
        // before is still reported, with the reason.
        ASSERT_TRUE(match);
        EXPECT_FALSE(match->whole);
        EXPECT_NE(match->cut.find(c.cut), std::string::npos) << match->cut;
    }
}

TEST(CarveMedia, HugeDeclaredSizesAreCutAtTheLimit) {
    {
        Bytes wav = sample("tone.wav");
        put32le(wav, 4, 0xFFFFFFFF);
        auto match = run(riffFormat(), wav + Bytes(4096, 0));
        ASSERT_TRUE(match);
        EXPECT_FALSE(match->whole);
        // The size field leaves out the 8 bytes before its content, so the sum is 4294967303. That
        // no longer fits in 32 bits and must be computed in 64.
        EXPECT_EQ(match->declared, 0xFFFFFFFFull + 8);
    }
    {
        Bytes db = sample("notes.sqlite");
        // Offset 28 holds the page count. 2^31 pages of 1024 bytes declare 2 TiB, while the length
        // has to stop at the bytes that are there.
        put32be(db, 28, 0x80000000u);
        auto match = run(sqliteFormat(), db);
        ASSERT_TRUE(match);
        EXPECT_FALSE(match->whole);
        EXPECT_EQ(match->length, db.size());
        EXPECT_EQ(match->declared, 1024ull << 31);
    }
    {
        Bytes db = sample("notes.sqlite");
        // The page count only holds if this field equals the change counter at offset 24, so the
        // test needs a sample whose counter is not 1.
        put32be(db, 92, 1); // written by a SQLite that did not keep the page count
        auto match = run(sqliteFormat(), db);
        ASSERT_TRUE(match);
        EXPECT_FALSE(match->whole);
        EXPECT_NE(match->cut.find("stale"), std::string::npos);
    }
}

// The offset at 0x3C leads to the PE signature; 4 bytes of signature and 20 of file header follow,
// then an optional header whose size is at +20. With the signature at 128 and an optional header
// of 240 bytes, the table starts at 128 + 24 + 240 = 392.
std::size_t peSectionTable(const Bytes& pe) {
    const std::size_t at = get32le(pe, 0x3C);
    return at + 24 + get16le(pe, at + 20);
}

TEST(CarveMedia, PeHeadersThatCannotBeBelievedAreRefused) {
    const Bytes exe = sample("hello.exe");
    const std::size_t peAt = get32le(exe, 0x3C);
    {
        Bytes bytes = exe;
        // 65535 section headers of 40 bytes need 2621400 bytes. The padding is larger than that,
        // so the table fits inside the limit and the refusal has to come from the count itself.
        put16le(bytes, peAt + 6, 65535);
        EXPECT_FALSE(run(peFormat(), bytes + Bytes(65536 * 40, 0)));
    }
    {
        Bytes bytes = exe;
        put32le(bytes, peSectionTable(bytes) + 20, 0x7FFF0000); // the first section's file offset
        auto match = run(peFormat(), bytes + randomBytes(8192, 9));
        ASSERT_TRUE(match);
        EXPECT_FALSE(match->whole);
        // In a section header the size of the raw data is at +16 and its file offset at +20. Their
        // sum becomes the declared end although this section is the first in the table.
        EXPECT_EQ(match->declared, 0x7FFF0000ull + get32le(bytes, peSectionTable(bytes) + 16));
    }
}

// An Authenticode signature sits past the last section and is found through data directory 4,
// whose "address" is a file offset.
TEST(CarveMedia, APeCertificateTableIsPartOfTheFile) {
    Bytes exe = sample("hello.exe");
    const std::size_t peAt = get32le(exe, 0x3C);
    const std::size_t directories = peAt + 24 + 112; // PE32+
    // The offset 112 only holds for PE32+, whose magic is 0x020B; in PE32 the directories start at
    // 96. The check comes before the writes so that a different sample stops here and is not
    // patched in the wrong place.
    ASSERT_EQ(exe[peAt + 24], 0x0B);
    ASSERT_EQ(exe[peAt + 25], 0x02);
    // The entry is 520 bytes including its 8-byte header of length, revision and type. That is a
    // multiple of 8, so no alignment padding comes into the expected length. The rest is filler.
    Bytes certificate(520, 0x5A);
    put32le(certificate, 0, 520);
    put16le(certificate, 4, 0x0200);
    put16le(certificate, 6, 0x0002);
    // Directory entries take 8 bytes, so number 4 is at +32: first the offset, here the old end of
    // the file where the certificate is appended, then the size.
    put32le(exe, directories + 4 * 8, static_cast<std::uint32_t>(exe.size()));
    put32le(exe, directories + 4 * 8 + 4, 520);
    const Bytes signedExe = exe + certificate;
    auto match = run(peFormat(), signedExe + randomBytes(4096, 4));
    ASSERT_TRUE(match);
    EXPECT_TRUE(match->whole) << match->cut;
    EXPECT_EQ(match->length, signedExe.size());
    EXPECT_EQ(match->end, "end of the certificate table");
}

TEST(CarveMedia, Mp3TagsBehindTheFramesBelongToTheFile) {
    const Bytes frames = sample("tone-bare.mp3");
    Bytes ape = text("APETAGEX") + Bytes(24, 0) + Bytes{5, 0, 0, 0, 0, 0, 0, 0} + text("Title") + Bytes{0} +
                text("Tone") + text("APETAGEX") + Bytes(24, 0);
    put32le(ape, 8, 2000);
    // The tag has 82 bytes: a 32-byte header, 18 bytes of item and a 32-byte footer. The size
    // field does not count the header, so it says 50.
    put32le(ape, 12, static_cast<std::uint32_t>(ape.size() - 32)); // items and footer
    put32le(ape, 16, 1);
    put32le(ape, 20, 0xA0000000u); // has a header, this is the header
    // An ID3v1 tag is 3 + 125 = 128 bytes and comes last, so the matcher has to get past the APE
    // tag to find it.
    const Bytes v1 = text("TAG") + Bytes(125, ' ');
    const Bytes file = frames + ape + v1;
    auto match = run(mp3Format(), file + randomBytes(4096, 6));
    ASSERT_TRUE(match);
    EXPECT_TRUE(match->whole) << match->cut;
    EXPECT_EQ(match->length, file.size());

    // Frames that end exactly at the limit may go on in clusters in use.
    auto atLimit = run(mp3Format(), frames);
    ASSERT_TRUE(atLimit);
    EXPECT_FALSE(atLimit->whole);
    EXPECT_EQ(atLimit->length, frames.size());

    // Two frames and no ID3v2 tag are not enough to call a stray sync an MP3.
    const std::size_t second = 192; // 64 kbit/s at 24 kHz
    // 72 x 64000 / 24000 = 192 bytes to a frame. The check proves that a second frame starts
    // there, so 2 x 192 = 384 bytes are exactly two frames.
    ASSERT_EQ(frames[second], 0xFF);
    EXPECT_FALSE(run(mp3Format(), Bytes(frames.begin(), frames.begin() + 2 * second) + Bytes(4096, 0)));
}

TEST(CarveMedia, FlacWithoutASampleCountEndsAtItsLastFrame) {
    Bytes flac = sample("tone.flac");
    // STREAMINFO starts at 8, after the 4-byte marker and a 4-byte block header. Its sample count
    // is 36 bits: the low half of byte 13 and bytes 14 to 17. The mask keeps the upper half of
    // byte 13, which belongs to the bits per sample. A count of zero means unknown.
    for (std::size_t i = 8 + 13; i < 8 + 18; ++i)
        flac[i] = i == 8 + 13 ? flac[i] & 0xF0 : 0;
    auto match = run(flacFormat(), zeroTail(flac) + randomBytes(4096, 8));
    ASSERT_TRUE(match);
    EXPECT_TRUE(match->whole) << match->cut;
    EXPECT_EQ(match->length, flac.size());
    EXPECT_EQ(match->end, "last frame whose CRC-16 fits");
}

TEST(CarveMedia, RiffExtensionsBeyondFourGiBAndOneGiB) {
    // RF64: the 32-bit size is 0xFFFFFFFF and the real one is in ds64.
    const Bytes wav = sample("tone.wav");
    // The chunk is 8 + 28 = 36 bytes and goes in at offset 12. Its content starts at 20 with the
    // 64-bit RIFF size, followed at 28 by the 64-bit data size; the upper halves stay zero.
    Bytes ds64 = text("ds64") + Bytes{28, 0, 0, 0} + Bytes(28, 0);
    Bytes rf64 =
        text("RF64") + Bytes{0xFF, 0xFF, 0xFF, 0xFF} + text("WAVE") + ds64 + Bytes(wav.begin() + 12, wav.end());
    const std::size_t data = find(rf64, "data");
    put32le(rf64, 20, static_cast<std::uint32_t>(rf64.size() - 8));
    // The real data size has to be copied into ds64 before the next line overwrites it with
    // 0xFFFFFFFF.
    put32le(rf64, 28, get32le(rf64, data + 4));
    put32le(rf64, data + 4, 0xFFFFFFFF);
    auto match = run(riffFormat(), rf64 + randomBytes(4096, 10));
    ASSERT_TRUE(match);
    EXPECT_TRUE(match->whole) << match->cut;
    EXPECT_EQ(match->length, rf64.size());
    EXPECT_EQ(match->extension, "wav");

    // An AVI goes on in AVIX lists.
    const Bytes avi = sample("clip.avi");
    // The size of 16 covers AVIX, LIST, the list's own size and movi, 4 bytes each. With the 8
    // bytes in front, the whole list is 24 bytes long.
    const Bytes avix =
        text("RIFF") + Bytes{16, 0, 0, 0} + text("AVIX") + text("LIST") + Bytes{4, 0, 0, 0} + text("movi");
    auto extended = run(riffFormat(), avi + avix + randomBytes(4096, 12));
    ASSERT_TRUE(extended);
    EXPECT_TRUE(extended->whole) << extended->cut;
    EXPECT_EQ(extended->length, avi.size() + avix.size());
    EXPECT_EQ(extended->end, "last AVIX list");
}

TEST(CarveMedia, TextIsOnlyTakenWhenZerosEndItsCluster) {
    const std::string line =
        "The quick brown fox jumps over the lazy dog; caf\xC3\xA9, \xE2\x82\xAC 5, \xF0\x9F\x98\x80.\r\n";
    // The line holds characters of two, three and four bytes and is 66 bytes long. 46 of them make
    // 3036 bytes, which ends on a full line and leaves 1060 bytes of the cluster for zeros.
    Bytes body;
    while (body.size() < 3000)
        body = body + text(line);
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<bool> whole; // nothing: not taken at all
    };
    // In the case with data inside the cluster, zeros run from 3036 to 3536 and 0xAB follows
    // before 4096, so a zero right after the text is not enough. C0 80 and ED A0 80 have the shape
    // of UTF-8 sequences but are not valid ones.
    const Case kCases[] = {
        {"zeros to the cluster end", body + Bytes(4096 - body.size(), 0) + randomBytes(4096, 1), true},
        {"zeros to the limit", body + Bytes(100, 0), true},
        {"runs to the limit", body, false},
        {"other bytes after the text", body + randomBytes(4096, 2), std::nullopt},
        {"zeros, then data inside the cluster", body + Bytes(500, 0) + Bytes(4096, 0xAB), std::nullopt},
        {"too short", text("A line of text, shorter than 64 bytes.\n") + Bytes(4096, 0), std::nullopt},
        {"overlong NUL inside", body + Bytes{0xC0, 0x80} + Bytes(4096, 0), std::nullopt},
        {"UTF-16 surrogate inside", body + Bytes{0xED, 0xA0, 0x80} + Bytes(4096, 0), std::nullopt},
        {"starts inside a character", Bytes{0x80} + body + Bytes(4096, 0), std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto match = run(textFormat(), c.bytes);
        ASSERT_EQ(match.has_value(), c.whole.has_value());
        if (!match)
            continue;
        EXPECT_EQ(match->whole, *c.whole) << match->cut;
        // Every case that is taken has the same length, since the zeros after the text are never
        // counted.
        EXPECT_EQ(match->length, body.size());
    }

    // Text that fills its cluster exactly has no zeros in it to show its end: the next byte must be one.
    std::string lines;
    while (lines.size() < 4096)
        lines += "A line of plain ASCII text.\n";
    // The loop overshoots to 147 x 28 = 4116 bytes. Cutting to 4095 and adding a newline gives
    // exactly one cluster that still ends a line.
    lines.resize(4095);
    const Bytes cluster = text(lines + "\n");
    auto stopped = run(textFormat(), cluster + Bytes(4096, 0));
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->whole);
    EXPECT_EQ(stopped->length, 4096u);
    EXPECT_FALSE(run(textFormat(), cluster + randomBytes(4096, 3)));

    // Refused for the bytes after it, text says how far that holds: every start before them ends
    // there the same way, and the carver does not read them again for each cluster.
    const Bytes refused = body + randomBytes(4096, 2);
    // The reader is made here and not through run, because the offset is read from it after the
    // match has failed.
    MemoryReader reader(refused);
    EXPECT_FALSE(textFormat().match(reader));
    EXPECT_EQ(reader.noMatchBeforeOffset(), body.size());
}

} // namespace
