// SPDX-License-Identifier: Apache-2.0
// Guards the volumes whose MFT no longer describes their files (lost_volumes.h): each image holds
// the damage its name promises, and its manifest's record offsets, times and survivors are true,
// checked with The Sleuth Kit rather than with the reader these images are there to test.
#include "fixture_set.h"
#include "le_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace vandrel::testing;

namespace {

bool haveSleuthKit() {
    return runCommand("command -v fls && command -v istat && command -v icat && command -v fsstat").status == 0;
}

#define REQUIRE_SLEUTHKIT()                                                                                            \
    if (!haveSleuthKit())                                                                                              \
    GTEST_SKIP() << "The Sleuth Kit (fls, istat, icat, fsstat) is not installed"

std::vector<std::uint8_t> readAt(const std::string& path, std::uint64_t at, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::vector<std::uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::uint64_t volumeBase(const BuiltFixture& f) {
    return f.volumeStart * 512;
}

std::string sleuthKitOffset(const BuiltFixture& f) {
    return f.volumeStart ? "-o " + std::to_string(f.volumeStart) + " " : "";
}

// The paths `fls -r -p` lists, without their leading "/".
std::set<std::string> listedPaths(const std::string& out) {
    std::set<std::string> paths;
    for (const std::string& line : lines(out))
        if (auto tab = line.find('\t'); tab != std::string::npos)
            paths.insert(line.substr(tab + 1));
    return paths;
}

std::uint64_t unixSeconds(std::uint64_t filetime) {
    return filetime / 10'000'000 - 11'644'473'600ull;
}

// How istat prints a FILETIME with TZ=UTC: "2024-05-01 12:00:00.123456700 (UTC)".
std::string sleuthKitTime(std::uint64_t filetime) {
    const std::time_t seconds = static_cast<std::time_t>(unixSeconds(filetime));
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%07llu00", static_cast<unsigned long long>(filetime % 10'000'000));
    return std::string(text) + fraction + " (UTC)";
}

// What `fls -m` gives of each record's $STANDARD_INFORMATION, in whole seconds.
struct BodyTimes {
    std::uint64_t created = 0, modified = 0;
};

std::map<std::uint64_t, BodyTimes> bodyTimes(const std::string& out) {
    std::map<std::uint64_t, BodyTimes> times;
    for (const std::string& line : lines(out)) {
        // MD5|name|inode|mode|uid|gid|size|atime|mtime|ctime|crtime; a $FILE_NAME's own line aside.
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');)
            f.push_back(field);
        if (f.size() == 11 && f[1].find("($FILE_NAME)") == std::string::npos)
            times[std::stoull(f[2])] = {std::stoull(f[10]), std::stoull(f[8])};
    }
    return times;
}

} // namespace

// A quick format over the volume leaves a new, empty file system: none of the old files shows
// through it, whatever the cluster size the new one took.
struct Reformatted {
    const char* label;
    const char* name;
    std::uint32_t clusterBytes;
};

void PrintTo(const Reformatted& r, std::ostream* os) {
    *os << r.name;
}

class LostFixturesReformatted : public ::testing::TestWithParam<Reformatted> {};

TEST_P(LostFixturesReformatted, ShowOnlyTheNewEmptyVolume) {
    REQUIRE_SLEUTHKIT();
    const BuiltFixture& f = lostFixture(GetParam().name);
    CommandResult stat = runCommand("fsstat " + shellQuote(f.image));
    ASSERT_EQ(stat.status, 0) << stat.err;
    EXPECT_NE(stat.out.find("Volume Name: NEWVOL"), std::string::npos) << stat.out;
    EXPECT_NE(stat.out.find("Cluster Size: " + std::to_string(GetParam().clusterBytes) + "\n"), std::string::npos)
        << stat.out;
    CommandResult listing = runCommand("fls -r -p " + shellQuote(f.image));
    ASSERT_EQ(listing.status, 0) << listing.err;
    const std::set<std::string> listed = listedPaths(listing.out);
    EXPECT_TRUE(listed.count("$MFT")) << listing.out;
    for (const ManifestEntry& e : f.manifest)
        EXPECT_FALSE(listed.count(e.path().substr(1))) << e.path() << " shows through the new volume";
}

INSTANTIATE_TEST_SUITE_P(LostFixtures, LostFixturesReformatted,
                         ::testing::Values(Reformatted{"SameClusters", "quick-same", 4096},
                                           Reformatted{"OtherClusters", "quick-other", 1024}),
                         [](const auto& each) { return std::string(each.param.label); });

TEST(LostFixtures, MftZeroedVolumeCannotBeListed) {
    REQUIRE_SLEUTHKIT();
    CommandResult listing = runCommand("fls -r -p " + shellQuote(lostFixture("mft-zeroed").image));
    EXPECT_NE(listing.status, 0) << listing.out;
}

// A record the manifest says survives lies at its offset, numbered as it was; and what survives is
// most of the files, or the images would not test a sweep for them. Every live file's record
// survives in all six: libntfs-3g numbers user records from 64, past the 27 records mkntfs lays
// over the old MFT's start and the 64 KiB zeroed in mft-zeroed.
TEST(LostFixtures, SurvivingRecordsLieWhereTheManifestSays) {
    for (const LostVolume& v : lostVolumes()) {
        SCOPED_TRACE(v.name);
        const BuiltFixture& f = lostFixture(v.name);
        ASSERT_GE(f.manifest.size(), 40u);
        std::size_t live = 0, surviving = 0;
        for (const ManifestEntry& e : f.manifest) {
            if (!e.deleted && !e.directory) {
                ++live;
                surviving += e.survives;
            }
            if (!e.survives)
                continue;
            auto record = readAt(f.image, volumeBase(f) + e.recordOffset, 1024);
            ASSERT_EQ(record.size(), 1024u) << e.path();
            EXPECT_EQ(std::memcmp(record.data(), "FILE", 4), 0) << e.path();
            EXPECT_EQ(getLe(record, 0x2C, 4), e.record) << e.path();
        }
        EXPECT_GE(surviving * 10, live * 9) << surviving << " of " << live;
    }
}

// The disks lost their partition tables, not their volumes: The Sleuth Kit reads the volume at the
// start the side file gives, and there its own $MFT and istat agree with the manifest's record
// offsets and times.
struct LostTable {
    const char* label;
    const char* name;
    std::uint64_t start;
    bool gpt;
};

void PrintTo(const LostTable& t, std::ostream* os) {
    *os << t.name;
}

class LostFixturesDisk : public ::testing::TestWithParam<LostTable> {};

TEST_P(LostFixturesDisk, HoldsTheVolumeAtItsStartAndNoTableFindsIt) {
    REQUIRE_SLEUTHKIT();
    const BuiltFixture& f = lostFixture(GetParam().name);
    ASSERT_EQ(f.volumeStart, GetParam().start);

    auto head = readAt(f.image, 0, 34 * 512);
    auto tail = readAt(f.image, std::filesystem::file_size(f.image) - 512, 512);
    auto zero = [](auto first, auto last) { return std::all_of(first, last, [](std::uint8_t b) { return b == 0; }); };
    if (GetParam().gpt) {
        EXPECT_EQ(getLe(head, 510, 2), 0xAA55u);
        EXPECT_EQ(head[446 + 4], 0xEE) << "the protective MBR stays";
        EXPECT_TRUE(zero(head.begin() + 512, head.end())) << "the primary header and entries are gone";
        EXPECT_EQ(std::memcmp(tail.data(), "EFI PART", 8), 0) << "the backup header stays";
    } else {
        EXPECT_TRUE(zero(head.begin(), head.begin() + 512));
    }
    auto boot = readAt(f.image, volumeBase(f), 512);
    EXPECT_EQ(std::memcmp(boot.data() + 3, "NTFS    ", 8), 0);
    EXPECT_EQ(getLe(boot, 0x1C, 4), f.volumeStart) << "the boot sector's hidden sectors";

    const std::string volume = sleuthKitOffset(f) + shellQuote(f.image);
    CommandResult listing = runCommand("fls -r -p " + volume);
    ASSERT_EQ(listing.status, 0) << listing.err;
    const std::set<std::string> listed = listedPaths(listing.out);
    CommandResult body = runCommand("fls -m / -r " + volume);
    ASSERT_EQ(body.status, 0) << body.err;
    const std::map<std::uint64_t, BodyTimes> seconds = bodyTimes(body.out);
    CommandResult mft = runCommand("icat " + volume + " 0");
    ASSERT_EQ(mft.status, 0) << mft.err;
    for (const ManifestEntry& e : f.manifest) {
        SCOPED_TRACE(e.path());
        EXPECT_TRUE(e.survives);
        if (!e.deleted) {
            EXPECT_TRUE(listed.count(e.path().substr(1)));
        }
        ASSERT_LE((e.record + 1) * 1024, mft.out.size());
        auto record = readAt(f.image, volumeBase(f) + e.recordOffset, 1024);
        EXPECT_EQ(std::string(record.begin(), record.end()), mft.out.substr(e.record * 1024, 1024));
        if (auto it = seconds.find(e.record); it != seconds.end()) {
            EXPECT_EQ(it->second.created, unixSeconds(e.created));
            EXPECT_EQ(it->second.modified, unixSeconds(e.modified));
        } else {
            ADD_FAILURE() << "fls -m does not list record " << e.record;
        }
        // To the 100 ns, where istat is not too slow to ask for each: the deleted files, whose
        // times a sweep reads from their records alone.
        if (e.deleted) {
            CommandResult stat = runCommand("TZ=UTC istat " + volume + " " + std::to_string(e.record));
            const std::size_t from = stat.out.find("$STANDARD_INFORMATION Attribute Values");
            ASSERT_NE(from, std::string::npos) << stat.out;
            const std::string times = stat.out.substr(from, stat.out.find("$FILE_NAME Attribute Values") - from);
            EXPECT_NE(times.find("Created:\t" + sleuthKitTime(e.created) + "\n"), std::string::npos) << times;
            EXPECT_NE(times.find("File Modified:\t" + sleuthKitTime(e.modified) + "\n"), std::string::npos) << times;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LostFixtures, LostFixturesDisk,
                         ::testing::Values(LostTable{"Mbr", "mbr-zeroed", 63, false},
                                           LostTable{"Gpt", "gpt-zeroed", 10000, true}),
                         [](const auto& each) { return std::string(each.param.label); });

namespace {

bool haveJournalTools() {
    return runCommand("command -v usnjls && command -v ifind && command -v istat && command -v icat && command -v fls")
               .status == 0;
}

// One record as `usnjls -m` gives it: "2.0|length|record-seq|parent-seq|usn|seconds.nanoseconds|
// reason|source|security|attributes|name", the nanoseconds not padded.
struct UsnLine {
    std::uint64_t record = 0, sequence = 0, parent = 0, parentSequence = 0, usn = 0, seconds = 0, nanoseconds = 0;
    std::uint32_t reason = 0;
    std::string name;
};

std::vector<UsnLine> usnLines(const std::string& out) {
    std::vector<UsnLine> records;
    for (const std::string& line : lines(out)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');)
            f.push_back(field);
        if (f.size() != 11)
            continue;
        UsnLine u;
        auto pair = [](const std::string& text, char mark, std::uint64_t& first, std::uint64_t& second) {
            const std::size_t at = text.find(mark);
            first = std::stoull(text.substr(0, at));
            second = std::stoull(text.substr(at + 1));
        };
        pair(f[2], '-', u.record, u.sequence);
        pair(f[3], '-', u.parent, u.parentSequence);
        u.usn = std::stoull(f[4]);
        pair(f[5], '.', u.seconds, u.nanoseconds);
        u.reason = static_cast<std::uint32_t>(std::stoul(f[6]));
        u.name = f[10];
        records.push_back(u);
    }
    return records;
}

constexpr std::uint32_t kFileCreate = 0x100, kFileDelete = 0x200, kClose = 0x80000000;

std::uint64_t sequenceNow(const BuiltFixture& f, const ManifestEntry& e) {
    return getLe(readAt(f.image, e.recordOffset, 1024), 0x10, 2);
}

const ManifestEntry* directoryAt(const BuiltFixture& f, const std::string& path) {
    for (const ManifestEntry& e : f.manifest)
        if (e.directory && e.path() == path)
            return &e;
    return nullptr;
}

// The live file that now holds a reused record.
const ManifestEntry* takerOf(const BuiltFixture& f, const ManifestEntry& old) {
    for (const ManifestEntry& e : f.manifest)
        if (!e.deleted && e.record == old.record)
            return &e;
    return nullptr;
}

} // namespace

// The reused volume's change journal, read by The Sleuth Kit, tells each deletion as Windows
// logs one: the file's name, its record with the sequence number it had while it was there (one
// less than its record's now), its directory, and the time the manifest gives; nothing else is
// logged deleted. And the new file that took a record is logged after the old one's deletion,
// with the next sequence number, which is how a reader tells the record's two files apart.
TEST(LostFixtures, ReusedVolumeJournalLogsEachDeletion) {
    if (!haveJournalTools())
        GTEST_SKIP() << "The Sleuth Kit (usnjls, ifind, istat, icat, fls) is not installed";
    const BuiltFixture& f = lostFixture("reused");
    const std::string image = shellQuote(f.image);
    // Found by its path, through $Extend's index, as Windows' own readers find it.
    CommandResult found = runCommand("ifind -n '/$Extend/$UsnJrnl' " + image);
    ASSERT_EQ(found.status, 0) << found.out << found.err;
    const std::string inode = lines(found.out).at(0);
    CommandResult listing = runCommand("usnjls -m " + image + " " + inode);
    ASSERT_EQ(listing.status, 0) << listing.err;
    const std::vector<UsnLine> journal = usnLines(listing.out);
    ASSERT_FALSE(journal.empty()) << listing.out;
    for (std::size_t i = 1; i < journal.size(); ++i) {
        EXPECT_GT(journal[i].usn, journal[i - 1].usn);
        EXPECT_GE(std::pair(journal[i].seconds, journal[i].nanoseconds),
                  std::pair(journal[i - 1].seconds, journal[i - 1].nanoseconds))
            << "USN " << journal[i].usn << " is older than the one before it";
    }

    // $Max's lowest valid USN is where the first record lies; $J is sparse before it.
    CommandResult stat = runCommand("istat " + image + " " + inode);
    const std::size_t max = stat.out.find("Name: $Max   Resident   size: 32");
    const std::size_t j = stat.out.find("Name: $J   Non-Resident, Sparse");
    ASSERT_NE(max, std::string::npos) << stat.out;
    ASSERT_NE(j, std::string::npos) << stat.out;
    const std::size_t id = stat.out.rfind("(128-", max) + 5;
    CommandResult maxBytes =
        runCommand("icat " + image + " " + inode + "-128-" + stat.out.substr(id, stat.out.find(')', id) - id));
    ASSERT_EQ(maxBytes.out.size(), 32u);
    const std::vector<std::uint8_t> maxValue(maxBytes.out.begin(), maxBytes.out.end());
    EXPECT_EQ(getLe(maxValue, 24, 8), journal.front().usn);
    EXPECT_GT(journal.front().usn, 0u);

    std::size_t deleted = 0, reused = 0;
    for (const ManifestEntry& e : f.manifest) {
        if (!e.deleted)
            continue;
        SCOPED_TRACE(e.path());
        ++deleted;
        ASSERT_NE(e.deletedTime, 0u);
        std::vector<const UsnLine*> deletions;
        for (const UsnLine& u : journal)
            if (u.record == e.record && (u.reason & kFileDelete))
                deletions.push_back(&u);
        ASSERT_EQ(deletions.size(), 1u);
        const UsnLine& d = *deletions.front();
        EXPECT_EQ(d.reason, kFileDelete | kClose);
        EXPECT_EQ(d.name, e.name);
        EXPECT_EQ(d.seconds, unixSeconds(e.deletedTime));
        EXPECT_EQ(d.nanoseconds, e.deletedTime % 10'000'000 * 100);
        EXPECT_EQ(d.sequence + 1, sequenceNow(f, e));
        if (e.parent == "/") {
            EXPECT_EQ(d.parent, 5u);
            EXPECT_EQ(d.parentSequence, 5u);
        } else {
            const ManifestEntry* parent = directoryAt(f, e.parent);
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(d.parent, parent->record);
            EXPECT_EQ(d.parentSequence + (parent->deleted ? 1 : 0), sequenceNow(f, *parent));
        }
        if (!e.reused)
            continue;
        ++reused;
        const ManifestEntry* taker = takerOf(f, e);
        ASSERT_NE(taker, nullptr);
        auto created = std::find_if(journal.begin(), journal.end(), [&](const UsnLine& u) {
            return u.record == e.record && u.name == taker->name && u.reason == kFileCreate;
        });
        ASSERT_NE(created, journal.end()) << taker->path() << " is not logged created";
        EXPECT_GT(created->usn, d.usn);
        EXPECT_EQ(created->sequence, d.sequence + 1);
    }
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const UsnLine& u) { return u.reason & kFileDelete; }),
              static_cast<std::ptrdiff_t>(deleted));
    // Deleted files of both kinds, or the image would not tell a reader's two cases apart.
    EXPECT_GE(deleted, 10u);
    EXPECT_GE(reused, 3u);
    EXPECT_GE(deleted - reused, 3u);
}

// What the reuse did to the volume as The Sleuth Kit lists it: a reused record holds its new file
// alone, and the old file's name is nowhere; a deleted file whose record stayed free is still
// listed with it, under its directory or, where that directory's record was taken, as an orphan.
TEST(LostFixtures, ReusedRecordsHoldTheirNewFiles) {
    REQUIRE_SLEUTHKIT();
    const BuiltFixture& f = lostFixture("reused");
    CommandResult listing = runCommand("fls -r -p " + shellQuote(f.image));
    ASSERT_EQ(listing.status, 0) << listing.err;
    // "r/r 66-128-2:\ttodo.txt", "-/r * 98-128-2:\tphotos/2024/python3.11.xpm": by record.
    std::multimap<std::uint64_t, std::string> byRecord;
    for (const std::string& line : lines(listing.out)) {
        const std::size_t tab = line.find('\t');
        const std::size_t space = line.rfind(' ', tab);
        if (tab == std::string::npos || space == std::string::npos)
            continue;
        byRecord.emplace(std::stoull(line.substr(space + 1)), line.substr(tab + 1));
    }
    for (const ManifestEntry& e : f.manifest) {
        if (!e.deleted)
            continue;
        SCOPED_TRACE(e.path());
        auto [first, last] = byRecord.equal_range(e.record);
        std::set<std::string> names;
        for (auto it = first; it != last; ++it)
            names.insert(it->second);
        if (e.reused) {
            const ManifestEntry* taker = takerOf(f, e);
            ASSERT_NE(taker, nullptr);
            EXPECT_EQ(names, std::set<std::string>{taker->path().substr(1)});
            for (const auto& [record, path] : byRecord)
                EXPECT_NE(path.substr(path.rfind('/') + 1), e.name) << "listed as " << path << ", record " << record;
        } else {
            const ManifestEntry* parent = directoryAt(f, e.parent);
            const bool orphan = parent && parent->reused;
            EXPECT_EQ(names, std::set<std::string>{orphan ? "$OrphanFiles/" + e.name : e.path().substr(1)});
        }
    }
}
