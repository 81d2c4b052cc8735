// SPDX-License-Identifier: Apache-2.0
// Boot sector geometry, record fix-up, attribute lookup and run lists, on hand-made bytes that
// show each rule and each damaged case.
#include "ntfs/attribute.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/fixup.h"
#include "ntfs/format.h"
#include "ntfs/mft_map.h"

#include "le_bytes.h"
#include "record_builder.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vandrel;
using namespace vandrel::ntfs;
using namespace vandrel::testing;

TEST(BootSector, GeometryRules) {
    struct Case {
        const char* name;
        std::uint16_t sector;
        std::uint8_t perCluster;
        std::uint32_t perRecord;
        std::uint32_t bytesPerCluster;
        std::uint32_t bytesPerRecord;
    };
    const Case cases[] = {
        {"4 KiB clusters, 0xF6", 512, 8, 0xF6, 4096, 1024},
        {"0xF4 gives 4096", 512, 8, 0xF4, 4096, 4096},
        {"one cluster per record", 512, 8, 0x01, 4096, 4096},
        {"two clusters per record", 512, 8, 0x02, 4096, 8192},
        {"0xF0 is unusable", 512, 8, 0xF0, 4096, 0},
        {"0x80 gives 1", 512, 8, 0x80, 4096, 1},
        {"64 KiB clusters fit 32 bits", 512, 128, 0xF6, 65536, 1024},
        {"0xF7 sectors per cluster: 2^9", 512, 0xF7, 0xF6, 512u * 512u, 1024},
        {"4096-byte sectors, 16 per cluster", 4096, 16, 0xF4, 65536, 4096},
        {"record of 16 clusters is unusable", 512, 8, 16, 4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Geometry g = parseGeometry(bootSector(c.sector, c.perCluster, c.perRecord));
        EXPECT_EQ(g.BytesPerCluster, c.bytesPerCluster);
        EXPECT_EQ(g.BytesPerFileRecord, c.bytesPerRecord);
    }
}

TEST(BootSector, SignatureSerialAndLocation) {
    Bytes b = bootSector(512, 8, 0xF6, 786432);
    EXPECT_TRUE(hasNtfsSignature(b));
    EXPECT_EQ(ntfs::locationText(static_cast<std::uint64_t>(parseGeometry(b).MFTLocation)), "$C0000000");
    std::memcpy(&b[7], "\0\0\0\0", 4); // bytes 7-10 are not looked at
    EXPECT_TRUE(hasNtfsSignature(b));
    std::memcpy(&b[3], "ntfs", 4);
    EXPECT_FALSE(hasNtfsSignature(b));
    EXPECT_EQ(serialText(0x12345678), "1234-5678");
    EXPECT_EQ(serialText(0x000B000A), "000B-000A");
}

TEST(BootSector, UnusableGeometryIsNamed) {
    const std::pair<const char*, Bytes> cases[] = {
        {"Bytes Per Sector : 0", bootSector(0, 8, 0xF6)},
        {"Bytes Per Sector : 520", bootSector(520, 8, 0xF6)},
        {"Bytes Per Cluster : 0", bootSector(512, 0, 0xF6)},
        {"Bytes Per File Record : 0", bootSector(512, 8, 0xF0)},
        {"Bytes Per File Record : 1", bootSector(512, 8, 0x80)},
        {"MFT cluster", bootSector(512, 8, 0xF6, 1ull << 40, 1000)},
    };
    for (const auto& [expected, boot] : cases) {
        SCOPED_TRACE(expected);
        auto problem = geometryProblem(parseGeometry(boot));
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find(expected), std::string::npos) << *problem;
    }
    EXPECT_FALSE(geometryProblem(parseGeometry(bootSector(512, 8, 0xF6))).has_value());
}

TEST(Fixup, RestoresEveryBlockAtItsStride) {
    // Records stamped with 05 00 over AA BB, CC DD, ... (update sequence at 0x30).
    // 1 KiB record, 512-byte sectors, count 3: both blocks restored, the array left alone.
    Bytes r = stampedRecord(1024, 512);
    ASSERT_FALSE(fixupRecord(r, 512));
    EXPECT_EQ(r[0x1FE], 0xAA);
    EXPECT_EQ(r[0x1FF], 0xBB);
    EXPECT_EQ(r[0x3FE], 0xCC);
    EXPECT_EQ(r[0x3FF], 0xDD);
    EXPECT_EQ(r[0x30], 0x05);
    EXPECT_EQ(r[0x32], 0xAA);

    // 1 KiB sectors, count 2: one block, 0x1FE untouched.
    r = stampedRecord(1024, 1024);
    ASSERT_FALSE(fixupRecord(r, 1024));
    EXPECT_EQ(r[0x3FE], 0xAA);
    EXPECT_EQ(r[0x1FE], 0x11);

    // 4 KiB record on 4096-byte sectors, stamped every 512 bytes as NTFS does (count 9).
    r = stampedRecord(4096, 512);
    ASSERT_FALSE(fixupRecord(r, 4096));
    EXPECT_EQ(r[0xFFE], (0xAA + 0x22 * 7) & 0xFF);

    // 4 KiB record, 4096-byte sectors, count 2: stamp at 0xFFE.
    r = stampedRecord(4096, 4096);
    ASSERT_FALSE(fixupRecord(r, 4096));
    EXPECT_EQ(r[0xFFE], 0xAA);
}

TEST(Fixup, FailuresAndTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::uint32_t bytesPerSector;
        const char* message; // empty: the record passes
    };
    const std::string prefix = "Unable to Fixup the Update Sequence : Invalid Record Data : ";
    const Case cases[] = {
        {"lower-case signature", [](Bytes& r) { std::memcpy(&r[0], "file", 4); }, 512, "No FILE Identifier found"},
        {"all zero", [](Bytes& r) { std::fill(r.begin(), r.end(), 0); }, 512, "No FILE Identifier found"},
        {"both stamp bytes differ", [](Bytes& r) { put16(r, 0x3FE, 0x0107); }, 512, "Sector n\u00B02 is corrupt !"},
        // A torn write leaves the previous number (one byte off); a sector zero-filled by an
        // imaging tool matches the high byte of every number below 256.
        {"stale block: number - 1", [](Bytes& r) { put16(r, 0x3FE, 0x0004); }, 512, "Sector n°2 is corrupt !"},
        {"zero-filled block", [](Bytes& r) { std::fill(r.begin() + 0x200, r.end(), 0); }, 512,
         "Sector n°2 is corrupt !"},
        {"high byte off", [](Bytes& r) { put16(r, 0x3FE, 0x0105); }, 512, "Sector n°2 is corrupt !"},
        {"first block off", [](Bytes& r) { put16(r, 0x1FE, 0x0006); }, 512, "Sector n°1 is corrupt !"},
        {"count 0", [](Bytes& r) { put16(r, 0x06, 0); }, 512, "the Update Sequence does not cover the record"},
        {"count 1", [](Bytes& r) { put16(r, 0x06, 1); }, 512, "the Update Sequence does not cover the record"},
        {"count 2 of 3", [](Bytes& r) { put16(r, 0x06, 2); }, 512, "the Update Sequence does not cover the record"},
        {"blocks past the end", [](Bytes& r) { put16(r, 0x06, 7); }, 512, "the Update Sequence does not cover the record"},
        {"array past the end", [](Bytes& r) { put16(r, 0x04, 0x3FF); }, 512, "Update Sequence outside the record"},
        {"sector size 1", [](Bytes& r) { put16(r, 0x06, 2); }, 1, "the Update Sequence does not cover the record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes r = stampedRecord(1024, 512);
        c.damage(r);
        auto failure = fixupRecord(r, c.bytesPerSector);
        if (std::string(c.message).empty()) {
            EXPECT_FALSE(failure) << failure->message();
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->message(), prefix + c.message);
        }
    }
    // Sector 1 is restored before sector 2 fails; the raising form carries the same message.
    Bytes r = stampedRecord(1024, 512);
    put16(r, 0x3FE, 0x0107);
    EXPECT_THROW(FixupUpdateSequence(r, 512), FixupError);
    EXPECT_EQ(r[0x1FE], 0xAA);
    Bytes tiny = {'F', 'I', 'L', 'E', 0x30};
    EXPECT_TRUE(fixupRecord(tiny, 512));
}

namespace {

// Attributes built by type and length alone (bareAttribute), in records just long enough for them,
// with no update sequence: closed by 8 bytes of 0xFF, or not closed at all.
constexpr RecordLayout kEnded{.size = 0, .updateSequenceOffset = 0, .endMarkerBytes = 8};
constexpr RecordLayout kUnended{.size = 0, .updateSequenceOffset = 0, .endMarkerBytes = 0};

std::ptrdiff_t offsetIn(const Bytes& data, std::span<const std::uint8_t> found) {
    return found.empty() ? -1 : found.data() - data.data();
}

} // namespace

TEST(FindAttribute, NamespaceRuleAndWalk) {
    Bytes r = fileRecord({bareAttribute(0x10, 0x60), bareAttribute(0x30, 0x68, 2), bareAttribute(0x30, 0x68, 1),
                          bareAttribute(0x80, 0x48), bareAttribute(0x80, 0x50)},
                         kEnded);
    EXPECT_EQ(offsetIn(r, findAttribute(r, 0x30, true)), 0x38 + 0x60 + 0x68);
    EXPECT_EQ(offsetIn(r, findAttribute(r, 0x30, false)), 0x38 + 0x60);
    EXPECT_EQ(offsetIn(r, findAttribute(r, 0x80, true)), 0x38 + 0x60 + 0x68 * 2); // first $DATA, flag ignored
    EXPECT_EQ(findAttribute(r, 0x80, false).size(), 0x48u);

    const std::pair<std::uint8_t, bool> namespaces[] = {{0, true}, {1, true}, {2, false}, {3, true}, {7, false}};
    for (auto [ns, accepted] : namespaces) {
        SCOPED_TRACE(int(ns));
        Bytes only = fileRecord({bareAttribute(0x30, 0x68, ns)}, kEnded);
        EXPECT_EQ(!findAttribute(only, 0x30, true).empty(), accepted);
    }
    Bytes noData = fileRecord({bareAttribute(0x10, 0x60), bareAttribute(0x30, 0x68)}, kEnded);
    EXPECT_TRUE(findAttribute(noData, 0x80, false).empty());

    // Data that does not start with FILE is a run of attributes from byte 0.
    Bytes loose = bareAttribute(0x80, 0x58);
    EXPECT_EQ(findAttribute(loose, 0x80, false).size(), 0x58u);

    // The copying form returns a copy of the same bytes.
    EXPECT_EQ(FindAttributeByType(r, 0x80, false).size(), 0x48u);
}

TEST(FindAttribute, DamagedRecordsEndTheWalk) {
    struct Case {
        const char* name;
        Bytes data;
        std::uint32_t type;
        std::size_t expectedSize; // 0: not found
    };
    Bytes shortName = bareAttribute(0x30, 0x50); // shorter than the namespace byte
    Bytes longLength = bareAttribute(0x80, 0x48);
    put32(longLength, 4, 0x1000); // runs past the data
    Bytes highHalf = bareAttribute(0x10, 0x60);
    put32(highHalf, 4, 0x00010060); // a high half is no part of the walk to skip
    Bytes underHeader = bareAttribute(0x10, 0x60);
    put32(underHeader, 4, 8);
    Bytes offsetPastTheEnd = fileRecord({}, kEnded);
    put16(offsetPastTheEnd, 0x14, 0xFFFF);
    const Case cases[] = {
        {"zero length loops nowhere",
         fileRecord({bareAttribute(0x10, 0x60), bareAttribute(0x20, 0), bareAttribute(0x80, 0x48)}, kEnded), 0x80, 0},
        {"no end marker", fileRecord({bareAttribute(0x10, 0x60)}, kUnended), 0x80, 0},
        {"length past the end", fileRecord({bareAttribute(0x10, 0x6000)}, kUnended), 0x80, 0},
        {"fewer than 8 bytes left",
         Bytes{'F', 'I', 'L', 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16, 0, 0x10, 0, 0}, 0x10, 0},
        {"$FILE_NAME too short for its namespace", fileRecord({shortName}, kEnded), 0x30, 0},
        {"attribute running past the data", fileRecord({longLength}, kUnended), 0x80, 0},
        {"a length with a high half", fileRecord({highHalf, bareAttribute(0x80, 0x48)}, kEnded), 0x80, 0},
        {"a length under the common header", fileRecord({underHeader, bareAttribute(0x80, 0x48)}, kEnded), 0x80, 0},
        {"first attribute offset past the end", offsetPastTheEnd, 0x10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findAttribute(c.data, c.type, true).size(), c.expectedSize);
    }
}

TEST(Attributes, FieldReaders) {
    Bytes fn = bareAttribute(0x30, 0x5A + 16);
    put64(fn, 0x18, 0x0003000000000040ull);
    fn[0x58] = 8;
    const char16_t name[] = u"Caf\u00e9.doc";
    for (int i = 0; i < 8; ++i)
        put16(fn, 0x5A + 2 * i, static_cast<std::uint16_t>(name[i]));
    FileName f = readFileName(fn);
    EXPECT_EQ(f.parentReference, 0x0003000000000040ull);
    EXPECT_EQ(f.name(), "Caf\u00e9.doc");
    fn.resize(0x5A + 6); // cut short: three characters
    EXPECT_EQ(readFileName(fn).name(), "Caf");

    Bytes resident = bareAttribute(0x80, 0x20);
    put32(resident, 0x10, 0x1234);
    EXPECT_EQ(listedDataSize(resident), 0x1234u);
    Bytes nonResident = bareAttribute(0x80, 0x48);
    nonResident[8] = 1;
    put64(nonResident, 0x30, 0x123456789ull);
    EXPECT_EQ(listedDataSize(nonResident), 0x123456789ull);
    nonResident.resize(0x33); // only three bytes of the size are there
    EXPECT_EQ(listedDataSize(nonResident), 0x456789u);

    Bytes content = bareAttribute(0x80, 0x20);
    put32(content, 0x10, 0x40); // claims more than there is
    put16(content, 0x14, 0x18);
    EXPECT_EQ(residentContent(content).size(), 8u);
}

TEST(RunList, WorkedExampleAndSignRules) {
    const Bytes worked = {0x31, 0x20, 0x00, 0x10, 0x04, 0x21, 0x08, 0xF0, 0xFE, 0x11, 0x10, 0xE0, 0x01, 0x04, 0x00};
    auto runs = decodeRunList(worked);
    ASSERT_TRUE(runs);
    std::vector<ntfs::Run> expected = {{266240, 32}, {265968, 8}, {265936, 16}, {ntfs::Run::kSparse, 4}};
    EXPECT_EQ(*runs, expected);

    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<ntfs::Run> runs;
    };
    const Case cases[] = {
        {"end marker alone", {0x00}, {}},
        {"sparse run", {0x01, 0x04, 0x00}, {{ntfs::Run::kSparse, 4}}},
        {"zero offset is sparse", {0x11, 0x04, 0x00, 0x00}, {{ntfs::Run::kSparse, 4}}},
        {"length 0 still moves", {0x11, 0x01, 0x10, 0x10, 0x05, 0x11, 0x01, 0x01, 0x00}, {{0x10, 1}, {0x15, 0}, {0x16, 1}}},
        {"first offset 0x80 unsigned", {0x11, 0x01, 0x80, 0x00}, {{128, 1}}},
        {"later 0x80 is -128", {0x21, 0x01, 0x00, 0x02, 0x11, 0x01, 0x80, 0x00}, {{512, 1}, {384, 1}}},
        {"later FF 7F is +32767", {0x11, 0x01, 0x10, 0x21, 0x01, 0xFF, 0x7F, 0x00}, {{16, 1}, {16 + 32767, 1}}},
        {"later FF FF FF FF is -1", {0x11, 0x01, 0x10, 0x41, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {{16, 1}, {15, 1}}},
        {"4-byte length with top bit", {0x14, 0x00, 0x00, 0x00, 0x80, 0x10, 0x00}, {{0x10, 0x80000000ull}}},
        {"8-byte fields", {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x00}, {{2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeRunList(c.bytes);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, c.runs);
    }

    const std::pair<const char*, Bytes> bad[] = {
        {"empty", {}},
        {"no terminator", {0x11, 0x04, 0x20}},
        {"offset field past the end", {0x21, 0x04, 0x00}},
        {"field wider than 8 bytes", {0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"cluster number overflows", {0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}},
    };
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decodeRunList(bytes));
    }
}

namespace {

// $DATA from VCN 0 whose run list is not padded: the attribute ends where its run list does.
constexpr NonResidentLayout kUnpadded{.padded = false};

} // namespace

TEST(ProcessDataRuns, AssemblesCutsPadsAndReportsGaps) {
    Bytes disk(64 * 16, 0);
    for (std::size_t i = 0; i < disk.size(); ++i)
        disk[i] = static_cast<std::uint8_t>(i / 16 + 1); // cluster n holds n + 1
    platform::MemoryVolume volume(disk);

    // Clusters 4-5, a hole of one cluster, cluster 2; cut to 50 bytes.
    auto out = ProcessDataRuns(
        nonResidentAttribute(0x80, 0, 0, {0x21, 0x02, 0x04, 0x00, 0x01, 0x01, 0x11, 0x01, 0xFE, 0x00}, 50, kUnpadded),
        volume, 16);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->bytes.size(), 50u);
    EXPECT_EQ(out->bytes[0], 5);
    EXPECT_EQ(out->bytes[31], 6);
    EXPECT_EQ(out->bytes[32], 0);
    EXPECT_EQ(out->bytes[48], 3);
    EXPECT_TRUE(out->complete());

    // Padded with zeros past the runs.
    out = ProcessDataRuns(nonResidentAttribute(0x80, 0, 0, {0x11, 0x01, 0x04, 0x00}, 40, kUnpadded), volume, 16);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes[15], 5);
    EXPECT_EQ(out->bytes[39], 0);

    // A run reaching past the volume's end is read as far as it goes, the rest reported.
    out = ProcessDataRuns(nonResidentAttribute(0x80, 0, 0, {0x11, 0x04, 0x3E, 0x00}, 64, kUnpadded), volume, 16);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->unreadable.size(), 1u);
    EXPECT_EQ(out->unreadable[0].offset, 32u);
    EXPECT_EQ(out->unreadable[0].length, 32u);

    // Failures: empty run list, run list offset at the attribute's end, a size no memory holds.
    EXPECT_FALSE(ProcessDataRuns(nonResidentAttribute(0x80, 0, 0, {}, 10, kUnpadded), volume, 16));
    Bytes atEnd = nonResidentAttribute(0x80, 0, 0, {0x00}, 10, kUnpadded);
    put16(atEnd, 0x20, static_cast<std::uint16_t>(atEnd.size()));
    EXPECT_FALSE(ProcessDataRuns(atEnd, volume, 16));
    EXPECT_FALSE(ProcessDataRuns(nonResidentAttribute(0x80, 0, 0, {0x00}, 1ull << 62, kUnpadded), volume, 16));
    // The end marker alone: data size zero bytes.
    out = ProcessDataRuns(nonResidentAttribute(0x80, 0, 0, {0x00}, 10, kUnpadded), volume, 16);
    ASSERT_TRUE(out);
    EXPECT_EQ(Bytes(out->bytes.begin(), out->bytes.end()), Bytes(10, 0));
}

TEST(MftMap, RecordsAcrossExtents) {
    // Two clusters at cluster 10, one hole cluster, one cluster at 3; 1 KiB records, 4 KiB clusters.
    MftMap map = MftMap::fromRuns({{10, 2}, {ntfs::Run::kSparse, 1}, {3, 1}}, 4096, 1024);
    EXPECT_EQ(map.recordLocation(0), 10u * 4096);
    EXPECT_EQ(map.recordLocation(7), 10u * 4096 + 7 * 1024);
    EXPECT_FALSE(map.recordLocation(8)); // in the hole
    EXPECT_EQ(map.recordLocation(12), 3u * 4096);
    EXPECT_FALSE(map.recordLocation(16));
    EXPECT_FALSE(map.recordLocation(UINT64_MAX));

    // A record split between two extents (512-byte clusters) is read in two pieces.
    Bytes disk(16 * 512);
    for (std::size_t i = 0; i < disk.size(); ++i)
        disk[i] = static_cast<std::uint8_t>(i / 512);
    platform::MemoryVolume volume(disk);
    MftMap split = MftMap::fromRuns({{5, 1}, {9, 1}}, 512, 1024);
    Bytes recordBytes(1024);
    ASSERT_TRUE(split.readRecord(volume, 0, recordBytes));
    EXPECT_EQ(recordBytes[0], 5);
    EXPECT_EQ(recordBytes[1023], 9);
    EXPECT_FALSE(split.readRecord(volume, 1, recordBytes));
}
