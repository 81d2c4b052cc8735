// SPDX-License-Identifier: Apache-2.0
// Text conversion, date-times, partition tables and volume names.
#include "ntfs/boot_sector.h"
#include "platform/date_time.h"
#include "platform/partitions.h"
#include "platform/text.h"
#include "image/source.h"
#include "platform/volume.h"
#include "platform/volume_list.h"

#include "fixture_set.h"

#include "le_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

using namespace vandrel;

// Checks conversions and disk readers by feeding them hand-made input and comparing the exact
// results. The text and date-time tests call the platform functions directly, and the date-time
// test switches the process-wide TZ variable, setting it back to UTC before it ends. The partition
// tests build a disk image in a byte vector with mbrEntry and the put helpers, then read it as a
// MemoryVolume or write it to a scratch file and open it by an "@number" suffix. The last test
// builds a small sysfs-like directory tree and lists volumes from it.
TEST(Text, Utf16ToUtf8) {
    struct Case {
        const char* name;
        // Each unit is stored low byte first, so 0x3D, 0xD8 is 0xD83D. Paired with 0xDE00 it gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        std::vector<std::uint8_t> utf16le;
        std::string utf8;
        // False only in the rows with an unpaired surrogate, which converts to U+FFFD. A dropped
        // odd byte still counts as well formed.
        bool wellFormed = true;
    };
    const Case cases[] = {
        {"ascii", {'a', 0, 'b', 0}, "ab"},
        {"latin", {0xE9, 0x00}, "\u00e9"},
        {"cjk", {0xE5, 0x65}, "\u65e5"},
        {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600"},
        {"lone high surrogate", {0x3D, 0xD8, 'x', 0}, "\uFFFDx", false},
        {"lone low surrogate", {0x00, 0xDE}, "\uFFFD", false},
        {"high surrogate at the end", {'a', 0, 0x3D, 0xD8}, "a\uFFFD", false},
        {"odd trailing byte ignored", {'a', 0, 'b'}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::utf16leToUtf8(c.utf16le), c.utf8);
        EXPECT_EQ(platform::utf16leWellFormed(c.utf16le), c.wellFormed);
    }
    // At least two digits are written, and the last case shows that a value above 32 bits keeps
    // its ninth digit.
    EXPECT_EQ(platform::hexUpper(0), "00");
    EXPECT_EQ(platform::hexUpper(0xC0004000), "C0004000");
    EXPECT_EQ(platform::hexUpper(0x1C0004000), "1C0004000");
}

TEST(Text, ControlCharactersMadeSafeToShow) {
    struct Case {
        const char* name;
        // The field form differs from the escaped one only in doubling a backslash, so a literal
        // backslash followed by "n" can't be mistaken for an escaped line break.
        std::string text, symbols, escaped, field;
    };
    const Case cases[] = {
        {"plain text and a path", "a\\b.txt", "a\\b.txt", "a\\b.txt", "a\\\\b.txt"},
        {"line breaks and a tab", "a\r\nb\tc", "a\u240D\u240Ab\u2409c", "a\\r\\nb\\tc", "a\\r\\nb\\tc"},
        {"a terminal escape sequence", "\x1b]0;owned\x07", "\u241B]0;owned\u2407", "\\e]0;owned\\x07",
         "\\e]0;owned\\x07"},
        {"DEL and a C1 control (CSI)", "x\x7fy\u009b2J", "x\u2421y\u009b2J", "x\\x7fy\\u009b2J", "x\\x7fy\\u009b2J"},
        {"other characters pass", "\u00e9\u65e5\U0001F600", "\u00e9\u65e5\U0001F600", "\u00e9\u65e5\U0001F600",
         "\u00e9\u65e5\U0001F600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::controlsAsSymbols(c.text), c.symbols);
        EXPECT_EQ(platform::escapeControls(c.text), c.escaped);
        EXPECT_EQ(platform::escapeControls(c.text, true), c.field);
    }
}

TEST(DateTime, FileTimesInLocalTimeAndUtc) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // This is 1970-01-01 in 100-nanosecond ticks since 1601, and the later values are built from
    // such midnights at 10,000,000 ticks a second.
    platform::LocalDateTime t = platform::FileTimeToLocalDateTime(116444736000000000ull);
    EXPECT_EQ(t.year, 1970);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(platform::fileTimeToIso8601(116444736000000000ull + 1234567), "1970-01-01T00:00:00.1234567Z");
    // Midnight shows the date alone (C locale: %x is mm/dd/yy).
    EXPECT_EQ(platform::formatGeneral(t), "01/01/70");
    // 3661 seconds are one hour, one minute and one second, so the time part now appears.
    platform::LocalDateTime later = platform::FileTimeToLocalDateTime(116444736000000000ull + 10'000'000ull * 3661);
    EXPECT_EQ(platform::formatGeneral(later), "01/01/70 01:01:01");

    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // 2009-07-01 12:00 UTC is 14:00 in summer time; 2009-01-01 12:00 UTC is 13:00.
    EXPECT_EQ(platform::FileTimeToLocalDateTime(128908800000000000ull + 10'000'000ull * 12 * 3600).hour, 14);
    EXPECT_EQ(platform::FileTimeToLocalDateTime(128752416000000000ull + 10'000'000ull * 12 * 3600).hour, 13);
    // Full precision, with the offset of the date's own rule.
    EXPECT_EQ(platform::fileTimeToIso8601(128908800000000000ull + 10'000'000ull * 12 * 3600 + 1234567, true),
              "2009-07-01T14:00:00.1234567+02:00");
    EXPECT_EQ(platform::fileTimeToIso8601(128752416000000000ull + 10'000'000ull * 12 * 3600, true),
              "2009-01-01T13:00:00.0000000+01:00");
    EXPECT_EQ(platform::fileTimeToIso8601(128752416000000000ull + 10'000'000ull * 12 * 3600 + 9),
              "2009-01-01T12:00:00.0000009Z");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Every value converts to something defined, the largest included.
    EXPECT_FALSE(platform::formatGeneral(platform::FileTimeToLocalDateTime(UINT64_MAX)).empty());
    EXPECT_EQ(platform::fileTimeToIso8601(0), "1601-01-01T00:00:00.0000000Z");
    // The seven fraction digits are the last seven of 18446744073709551615, so no precision is
    // lost at the top of the range.
    EXPECT_EQ(platform::fileTimeToIso8601(UINT64_MAX), "60056-05-28T05:36:10.9551615Z");
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using vandrel::testing::put16;
using vandrel::testing::put32;
using vandrel::testing::put64;

// Fills one 16-byte slot of the table at byte 446 of the given sector and signs the sector. Start
// and count are in sectors. An EBR has the same layout, so this serves both: slot 1 of sector 3000
// lies at 1536000 + 446 + 16 = 1536462. The disk must already reach past that sector.
void mbrEntry(Bytes& disk, std::size_t sector, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
    std::size_t at = sector * 512 + 446 + 16 * static_cast<std::size_t>(slot);
    disk[at + 4] = type;
    put32(disk, at + 8, start);
    put32(disk, at + 12, count);
    disk[sector * 512 + 510] = 0x55;
    disk[sector * 512 + 511] = 0xAA;
}

} // namespace

TEST(Partitions, MbrPrimaryAndLogical) {
    Bytes disk(4096 * 512, 0);
    mbrEntry(disk, 0, 0, 0x07, 2048, 100);
    mbrEntry(disk, 0, 1, 0x05, 3000, 1000); // extended
    mbrEntry(disk, 3000, 0, 0x07, 10, 50);  // logical 5 at 3010
    mbrEntry(disk, 3000, 1, 0x05, 100, 200); // next EBR at 3100
    // A logical partition's start counts from the EBR that holds it, 3100 + 10, while the link
    // that led here counts from the extended partition, 3000 + 100.
    mbrEntry(disk, 3100, 0, 0x83, 10, 20);  // logical 6 at 3110
    platform::MemoryVolume volume(disk);
    auto table = platform::readPartitionTable(volume);
    // The extended entry is only a container and isn't listed itself.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].number, 1);
    EXPECT_EQ(table[0].startBytes, 2048u * 512);
    // Logical numbers begin at 5 however few primary slots are used, because 1 to 4 belong to
    // those slots.
    EXPECT_EQ(table[1].number, 5);
    EXPECT_EQ(table[1].startBytes, 3010u * 512);
    EXPECT_EQ(table[2].number, 6);
    EXPECT_EQ(table[2].startBytes, 3110u * 512);

    // An EBR chain that loops back on itself ends.
    mbrEntry(disk, 3100, 1, 0x05, 0, 200);
    platform::MemoryVolume looping(disk);
    // The link's start of 0 resolves to sector 3000, the first EBR. A count still at three shows
    // that no logical partition is listed twice.
    EXPECT_EQ(platform::readPartitionTable(looping).size(), 3u);
}

TEST(Partitions, Gpt) {
    Bytes disk(64 * 512, 0);
    mbrEntry(disk, 0, 0, 0xEE, 1, 63);
    std::memcpy(&disk[512], "EFI PART", 8);
    put64(disk, 512 + 72, 2);  // entries at LBA 2
    put32(disk, 512 + 80, 4);  // four entries
    put32(disk, 512 + 84, 128);
    // Entries are 128 bytes each from sector 2, so index 2 starts at byte 1024 + 256 = 1280. Both
    // LBAs are inclusive.
    auto entry = [&](int index, std::uint64_t first, std::uint64_t last) {
        std::size_t at = 2 * 512 + 128 * static_cast<std::size_t>(index);
        disk[at] = 0xAF; // any non-zero type GUID
        put64(disk, at + 32, first);
        put64(disk, at + 40, last);
    };
    entry(0, 34, 40);
    entry(2, 41, 60); // entry index 2 is partition 3
    platform::MemoryVolume volume(disk);
    auto table = platform::readPartitionTable(volume);
    // Indexes 1 and 3 keep an all-zero type GUID, which marks them unused, yet they still count in
    // the numbering.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].number, 3);
    EXPECT_EQ(table[1].startBytes, 41u * 512);
    // The last LBA belongs to the partition: 60 - 41 + 1 = 20 sectors.
    EXPECT_EQ(table[1].lengthBytes, 20u * 512);
}

TEST(Partitions, OpenByNameBoundsReads) {
    std::string dir = vandrel::testing::scratchDirectory();
    std::string image = dir + "/disk.img";
    Bytes disk(64 * 512, 0);
    mbrEntry(disk, 0, 0, 0x07, 8, 16);
    mbrEntry(disk, 0, 1, 0x07, 60, 100); // runs past the image's end
    mbrEntry(disk, 0, 2, 0x07, 1000, 10); // starts past it
    // Marks just partition 1, sectors 8 to 23, so a read from the wrong place would show zeros.
    for (std::size_t i = 8 * 512; i < 24 * 512; ++i)
        disk[i] = 0x42;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));

    auto part = image::openVolume(image + "@1");
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ((*part)->size(), 16u * 512);
    Bytes buffer(1024, 0);
    // The offset counts from the partition's start. 1024 bytes are asked for at its last sector,
    // and the image goes on after it, but only 512 are given.
    EXPECT_EQ((*part)->readAt(16 * 512 - 512, buffer), 512u); // bounded by the partition
    EXPECT_EQ(buffer[0], 0x42);

    auto clipped = image::openVolume(image + "@2");
    ASSERT_TRUE(clipped);
    // Of the 100 sectors claimed, only 64 - 60 = 4 lie inside the image.
    EXPECT_EQ((*clipped)->size(), 4u * 512);
    auto beyond = image::openVolume(image + "@3");
    ASSERT_FALSE(beyond);
    EXPECT_NE(beyond.error().message.find("beyond the end"), std::string::npos);
    EXPECT_FALSE(image::openVolume(image + "@4"));
    auto missing = image::openVolume(dir + "/nothing.img");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    // No NTFS anywhere: listed as the partitions, none NTFS.
    auto listed = image::listVolumesIn(image, ntfs::holdsNtfs);
    // Listing keeps even the third partition, which openVolume refuses.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, image + "@1");
    EXPECT_FALSE(listed[0].recognised);
}

TEST(Volumes, FixedBlockDevicesFromSysfs) {
    namespace fs = std::filesystem;
    std::string sys = vandrel::testing::scratchDirectory();
    auto disk = [&](const std::string& name, const char* removable, std::vector<std::string> parts) {
        fs::create_directories(sys + "/" + name);
        std::ofstream(sys + "/" + name + "/removable") << removable << "\n";
        // Each partition is a subdirectory holding a "partition" file, as in sysfs.
        for (const std::string& p : parts) {
            fs::create_directories(sys + "/" + name + "/" + p);
            std::ofstream(sys + "/" + name + "/" + p + "/partition") << "1\n";
        }
    };
    // Given out of order on purpose: sda10 must come after sda2, by number and not as text.
    disk("sda", "0", {"sda1", "sda10", "sda2"});
    disk("sdb", "1", {"sdb1"});
    // Not removable and with a partition, yet absent from the expected list, so the removable flag
    // alone doesn't decide.
    disk("loop0", "0", {"loop0p1"});
    std::vector<std::string> expected = {"/dev/sda1", "/dev/sda2", "/dev/sda10"};
    EXPECT_EQ(platform::listFixedBlockVolumes(sys), expected);
}
