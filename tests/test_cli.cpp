// SPDX-License-Identifier: Apache-2.0
// vandrel-cli as a user runs it: its output, its log on stderr, its exit codes, and recovery
// of whole volumes into a directory.
#include "fixture_set.h"
#include "image_patch.h"
#include "sha256.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <ctime>

using namespace vandrel::testing;
namespace fs = std::filesystem;

namespace {

// Tests that need a single volume share this one, so the file names and counts they expect, such
// as letter-2009.txt or note.txt, must hold for the first variant.
const BuiltFixture& base() {
    return fixture(variants()[0]);
}

// The message part of "stamp | message" lines.
std::vector<std::string> messages(const std::string& stderrText) {
    std::vector<std::string> out;
    for (const std::string& line : lines(stderrText)) {
        // Only the first bar splits the line, so a message that holds " | " itself stays in one
        // piece. A line without the bar, such as plain usage text, is dropped rather than returned
        // empty.
        std::size_t bar = line.find(" | ");
        if (bar != std::string::npos)
            out.push_back(line.substr(bar + 3));
    }
    return out;
}

// Each entry whose expectListed() is true adds 1. The result is the number of JSON lines a scan
// prints; the TSV list has one line more for its header, hence the "+ 1" in the callers.
std::size_t expectedCount(const std::vector<ManifestEntry>& manifest) {
    std::size_t n = 0;
    for (const auto& e : manifest)
        n += e.expectListed();
    return n;
}

} // namespace

// In this table status 2 stands for a command line that cannot be accepted, 1 for a volume or
// directory that cannot be opened, and 4 for something that opens but is not NTFS. Scripts can
// tell the three apart by the status alone, so a new error needs a row with the right one.
TEST(Cli, ExitCodesAndErrors) {
    struct Case {
        std::string args;
        int status;
        std::string inStderr;
    };
    std::string dir = scratchDirectory();
    // 4096 zero bytes open and read like any file but hold no NTFS boot sector. That separates the
    // status 4 rows from missing.img, which fails at the open with status 1.
    std::ofstream(dir + "/zeros.img") << std::string(4096, '\0');
    // Most rows that test a bad option name a real image, so that the option is the only thing
    // wrong and the expected message cannot come from a failed open.
    const Case cases[] = {
        {"", 2, "usage"},
        {"frobnicate", 2, "unknown command"},
        {"scan", 2, "needs a VOLUME"},
        {"scan " + shellQuote(base().image) + " --format xml", 2, "tsv, json or body"},
        {"scan " + shellQuote(base().image) + " --min-size 1x", 2, "--min-size 1x: not a size"},
        {"scan " + shellQuote(base().image) + " --changed-after 2023-02-29", 2, "not a date"},
        {"scan " + shellQuote(base().image) + " --record 1,,2", 2, "not a list of record numbers"},
        {"scan " + shellQuote(base().image) + " --sort colour", 2, "sorts by offset, name"},
        {"scan " + shellQuote(base().image) + " --name", 2, "--name needs a value"},
        {"recover " + shellQuote(base().image) + " 70 -o x --name a", 2, "choose among the files of --all"},
        {"scan " + shellQuote(base().image) + " --debug --debug-dir /proc/vandrel", 1,
         "cannot make the debug directory"},
        {"scan " + shellQuote(base().image) + "@s99999999", 1, "lies beyond the end of"},
        {"recover " + shellQuote(base().image) + " nonsense -o " + shellQuote(dir + "/x"), 2, "TARGET"},
        {"scan " + shellQuote(dir + "/missing.img"), 1, "Invalid Handle Value : Error 2"},
        {"scan " + shellQuote(dir + "/zeros.img"), 4, "Error : This is not a NTFS disk !"},
        {"info " + shellQuote(dir + "/zeros.img"), 4, "This is not a NTFS disk"},
        {"recover " + shellQuote(dir + "/zeros.img") + " 40 -o " + shellQuote(dir + "/x"), 4,
         "This is not a NTFS disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult r = runCli(c.args);
        EXPECT_EQ(r.status, c.status);
        // The text is looked for anywhere in stderr, so log lines or usage text around the message
        // do not matter.
        EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
    }
}

// Checks the default TSV list and the log, then the detail lines of --debug, then the same scan as
// JSON Lines in UTC and in local time. The log is compared by position, so a message added among
// the first nine shifts those after it and fails the test.
TEST(Cli, ScanPrintsTheListAndLogsInOrder) {
    CommandResult r = runCli("scan " + shellQuote(base().image) + " --paths");
    ASSERT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_FALSE(out.empty());
    // The header is compared whole: a renamed, moved or added column fails here, because readers
    // of the list may pick columns by name or by position.
    EXPECT_EQ(out[0], "volume\trecord\tsequence\tlocation\tname\tstream\tpath\tpath_confidence\tsize\tallocated\t"
                      "created\tchanged\tmft_changed\taccessed\tfn_created\tfn_changed\tfn_mft_changed\tfn_accessed\t"
                      "attributes\toverwritten_percent\tclusters\treused_clusters\tnote\tkind\tdeleted\tcarved");
    EXPECT_EQ(out.size(), expectedCount(base().manifest) + 1);
    const ManifestEntry& letter = *std::find_if(base().manifest.begin(), base().manifest.end(),
                                                [](const ManifestEntry& e) { return e.name == "letter-2009.txt"; });
    EXPECT_NE(r.out.find(base().image + "\t" + std::to_string(letter.record) + "\t"), std::string::npos);
    // The two tabs after the name enclose an empty stream column. After them come the path and its
    // confidence, then the size of 700 bytes and the 4096 bytes allocated to it.
    EXPECT_NE(r.out.find("\tletter-2009.txt\t\t/docs/letters/\texact\t700\t4096\t"), std::string::npos) << r.out;

    std::string drive = base().image;
    std::vector<std::string> expected = {
        "Gathering Information concerning the drive " + drive + "\\ ...",
        "Drive " + drive + "\\ Successfully Opened",
        "This is a NTFS disk.",
    };
    auto logged = messages(r.err);
    // Must stay an ASSERT: the lines below index up to logged[8], which needs nine messages.
    ASSERT_GE(logged.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 3), expected);
    EXPECT_TRUE(logged[3].starts_with("MFT Location : $"));
    EXPECT_EQ(logged[4], "MFT Data FixedUp");
    EXPECT_TRUE(logged[5].starts_with("MFT Size : "));
    EXPECT_TRUE(logged[6].starts_with("Number of Records : "));
    EXPECT_EQ(logged[7], "Scanning for deleted files, Please wait...");
    // The regex must match the whole message, but the two numbers are left open because they
    // depend on the volume.
    EXPECT_TRUE(std::regex_match(logged[8], std::regex("All File Records Analyzed \\(\\d+\\) - Found \\d+ Deleted Entries")));
    // Blue detail lines only with --debug.
    EXPECT_EQ(r.err.find("Bytes Per Sector"), std::string::npos);
    CommandResult debug = runCli("scan " + shellQuote(base().image) + " --debug");
    EXPECT_NE(debug.err.find("Bytes Per Sector : 512"), std::string::npos);

    // JSON Lines: the same fields, numbers as numbers, every time ISO 8601 in UTC to the 100 ns.
    CommandResult json = runCli("scan " + shellQuote(base().image) + " --format json");
    ASSERT_EQ(json.status, 0);
    auto objects = lines(json.out);
    EXPECT_EQ(objects.size(), expectedCount(base().manifest));
    // Seven digits after the point are units of 100 ns, the resolution of NTFS times, and the
    // final Z marks UTC.
    std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)");
    for (const std::string& line : objects) {
        nlohmann::json o = nlohmann::json::parse(line);
        EXPECT_EQ(o["volume"], base().image);
        EXPECT_EQ(o["path"], "*/"); // without --paths
        EXPECT_EQ(o["path_confidence"], "unknown");
        // is_number_unsigned() fails for a number written as a string, for a negative or
        // fractional one and for null, so these keys must be present and numeric on each row.
        for (const char* key : {"record", "sequence", "location", "size", "allocated", "overwritten_percent"})
            EXPECT_TRUE(o[key].is_number_unsigned()) << key << " " << line;
        for (const char* key : {"created", "changed", "mft_changed", "accessed", "fn_created", "fn_changed",
                                "fn_mft_changed", "fn_accessed"})
            EXPECT_TRUE(std::regex_match(o[key].get<std::string>(), iso)) << key << " " << line;
        EXPECT_TRUE(o["attributes"].get<std::string>().starts_with("archive")) << line; // libntfs-3g's new files
    }
    // Local time carries its offset.
    CommandResult local = runCommand("TZ=CET-1 " + shellQuote(cliPath()) + " scan " + shellQuote(base().image) +
                                     " --format json --local-time");
    // In a POSIX TZ value the sign counts westwards, so CET-1 is one hour ahead of UTC and prints
    // as +01:00. It names no summer time, so the offset is the same whatever the date of the file.
    EXPECT_TRUE(std::regex_search(local.out, std::regex(R"("created":"[^"]*\.\d{7}\+01:00")"))) << local.out;
}

TEST(Cli, RecoverOneFileByLocationOrRecord) {
    // Stays null if the manifest has no such file, which the ASSERT below turns into a failure
    // before the pointer is used.
    const ManifestEntry* fragmented = nullptr;
    for (const auto& e : base().manifest)
        if (e.name == "fragmented.bin")
            fragmented = &e;
    ASSERT_TRUE(fragmented);
    PatchedImage image(base()); // for the record's location only
    char hex[32];
    // Upper case, because the log is compared with this same string further down.
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(image.location(fragmented->record)));
    std::string dir = scratchDirectory();
    // The same record spelled three ways: $ and hex, 0x and hex, and the decimal record number.
    // The first is in single quotes so that the shell does not expand the $.
    for (const std::string& target : {std::string("'$") + hex + "'", std::string("0x") + hex, std::to_string(fragmented->record)}) {
        SCOPED_TRACE(target);
        std::string out = dir + "/out.bin";
        // The three rounds write to one path. Without the removal, a round that wrote nothing
        // could pass on the file left by the round before.
        fs::remove(out);
        CommandResult r = runCli("recover " + shellQuote(base().image) + " " + target + " -o " + shellQuote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sha256OfFile(out), fragmented->sha256);
        auto logged = messages(r.err);
        ASSERT_GE(logged.size(), 2u);
        // The log names the record by its location even when the target was a record number, so
        // all three spellings must resolve to the same place.
        EXPECT_EQ(logged.front(), std::string("Attempting to restore from FileRecord $") + hex);
        EXPECT_EQ(logged.back(), "File Recovered");
    }
    // A live file's record is refused.
    CommandResult live = runCli("recover " + shellQuote(base().image) + " 0 -o " + shellQuote(dir + "/mft"));
    // Record 0 is the $MFT itself, which is in use on a mounted or unmounted volume alike, so it
    // serves as a live file that needs no setup.
    EXPECT_EQ(live.status, 1);
    EXPECT_NE(live.err.find("Error : The file seems no longer listed as Deleted."), std::string::npos);
}

TEST(Cli, RecoverAllWritesEveryListedFile) {
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        const BuiltFixture& f = fixture(v);
        std::string dir = scratchDirectory() + "/out";
        CommandResult r = runCli("recover " + shellQuote(f.image) + " --all -d " + shellQuote(dir) + " --paths");
        ASSERT_EQ(r.status, 0) << r.err;
        std::size_t listed = expectedCount(f.manifest);
        // The summary counts all listed files as written, including those whose contents are no
        // longer intact; the loop below compares hashes only for the intact ones.
        EXPECT_EQ(r.out, std::to_string(listed) + " written, 0 incomplete, 0 failed\n");
        for (const auto& e : f.manifest) {
            if (!e.expectListed() || !e.intact)
                continue;
            // The leading slash has to go: joining a directory with an absolute path yields the
            // absolute path alone, and the check would look outside DIR.
            fs::path written = fs::path(dir) / e.path().substr(1);
            ASSERT_TRUE(fs::exists(written)) << written;
            EXPECT_EQ(sha256OfFile(written.string()), e.sha256) << written;
        }
    }
    // Each file carries its record's change time as its modification time.
    CommandResult json = runCli("scan " + shellQuote(base().image) + " --format json");
    std::smatch m;
    // The dot does not match a line break, so the match stays within the JSON line of note.txt.
    // The quote before changed keeps mft_changed and fn_changed from matching. The match refers
    // into json.out, which must outlive m.
    ASSERT_TRUE(std::regex_search(json.out, m, std::regex(R"re("name":"note.txt".*"changed":"([^"]+)")re")));
    std::string timed = scratchDirectory() + "/timed";
    ASSERT_EQ(runCli("recover " + shellQuote(base().image) + " --all -d " + shellQuote(timed)).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((timed + "/note.txt").c_str(), &st), 0);
    std::tm tm{};
    ::gmtime_r(&st.st_mtim.tv_sec, &tm);
    char iso[64];
    // Nanoseconds divided by 100 give the seven digits the scan prints: 123456700 becomes 1234567,
    // and 5000 becomes 0000050 through the zero padding.
    std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%07ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, st.st_mtim.tv_nsec / 100);
    EXPECT_EQ(iso, m[1].str());

    // Without --paths everything lands in DIR, same names numbered.
    std::string flat = scratchDirectory() + "/flat";
    CommandResult r = runCli("recover " + shellQuote(base().image) + " --all -d " + shellQuote(flat));
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(flat))
        files += entry.is_regular_file() && entry.path().filename() != "recovery-receipt.jsonl";
    // If two files of the same name were written over each other instead of being numbered, the
    // count would fall short. The receipt is left out because it is not a recovered file.
    EXPECT_EQ(files, expectedCount(base().manifest));
}

// Names read from a volume may hold anything, so four records are given names that would climb out
// of DIR, add a directory level or not convert to UTF-8. The files must still be written, under
// altered names and below DIR.
TEST(Cli, HostileNamesStayInsideTheDirectory) {
    PatchedImage image(base());
    // Every $FILE_NAME of the record gets the name (a file may also carry a DOS name).
    auto rename = [&](const std::string& file, std::u16string_view name) {
        image.patchRecord(image.entry(file).record, [&](std::vector<std::uint8_t>& r) { renameFileNames(r, name); });
    };
    rename("note.txt", u"..");
    rename("report.pdf", u"a/b");
    rename("empty.dat", std::u16string{char16_t{0xD800}, u'x'}); // a lone surrogate
    rename("letter-2009.txt", u"..\\..\\evil");
    // DIR is made one level below the scratch directory so that a file escaping through ".." would
    // show up beside it.
    std::string parent = scratchDirectory();
    std::string dir = parent + "/out";
    CommandResult r = runCli("recover " + shellQuote(image.path()) + " --all -d " + shellQuote(dir) + " --paths");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // canonical() resolves links and dot-dot parts before the prefix is compared. The slash
        // added to the prefix keeps a sibling such as "out2" from passing as "out".
        std::string canonical = fs::canonical(entry.path()).string();
        EXPECT_TRUE(canonical.starts_with(fs::canonical(dir).string() + "/")) << canonical;
        names.push_back(entry.path().filename().string());
    }
    for (const auto& entry : fs::directory_iterator(parent))
        EXPECT_EQ(entry.path().filename(), "out"); // nothing written beside DIR
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(has("_.."));
    EXPECT_TRUE(has("a_b"));
    EXPECT_TRUE(has("\uFFFDx"));
    EXPECT_TRUE(has(".._.._evil"));
}

TEST(Cli, PartitionedImages) {
    // The fixture behind an MBR at 1 MiB, alone and then beside a second copy.
    std::string dir = scratchDirectory();
    // Builds a disk in memory: 1 MiB of zeros, then the volume once per copy, with one MBR entry
    // for each. The MBR has room for four entries.
    auto makeDisk = [&](const std::string& path, int copies) {
        std::ifstream in(base().image, std::ios::binary);
        std::string volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string disk(1 << 20, '\0');
        std::uint32_t sectors = static_cast<std::uint32_t>(volume.size() / 512);
        for (int i = 0; i < copies; ++i) {
            // Taken before the volume is appended, so each copy starts where the disk ends so far.
            // The first starts at 1048576 / 512 = sector 2048, the second directly after the
            // first.
            std::uint32_t start = static_cast<std::uint32_t>((disk.size()) / 512);
            // The partition table begins at byte 446 with 16 bytes per entry, so the second entry
            // is at 462. Within an entry, byte 4 is the type (0x07 for NTFS), byte 8 the start
            // sector and byte 12 the sector count.
            std::size_t at = 446 + 16 * static_cast<std::size_t>(i);
            disk[at + 4] = 0x07;
            // Both numbers are stored little-endian, lowest byte first: sector 2048 is written as
            // 00 08 00 00.
            for (int b = 0; b < 4; ++b) {
                disk[at + 8 + b] = static_cast<char>(start >> (8 * b));
                disk[at + 12 + b] = static_cast<char>(sectors >> (8 * b));
            }
            disk += volume;
        }
        // The bytes 55 AA at the end of the first sector mark it as an MBR.
        disk[510] = static_cast<char>(0x55);
        disk[511] = static_cast<char>(0xAA);
        std::ofstream(path, std::ios::binary) << disk;
    };
    makeDisk(dir + "/one.img", 1);
    makeDisk(dir + "/two.img", 2);
    std::size_t rows = expectedCount(base().manifest) + 1;

    CommandResult alone = runCli("scan " + shellQuote(dir + "/one.img"));
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(lines(alone.out).size(), rows);
    CommandResult named = runCli("scan " + shellQuote(dir + "/two.img@2"));
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(lines(named.out).size(), rows);
    // With two NTFS partitions and none named, the scan does not pick one: it fails and lists the
    // names that can be given instead.
    CommandResult ambiguous = runCli("scan " + shellQuote(dir + "/two.img"));
    EXPECT_EQ(ambiguous.status, 1);
    EXPECT_NE(ambiguous.err.find(dir + "/two.img@1\tNTFS"), std::string::npos) << ambiguous.err;

    // With the table gone, the volume still opens at its sector.
    CommandResult atSector = runCli("scan " + shellQuote(dir + "/two.img@s2048"));
    // 2048 is the sector where makeDisk puts the first copy, so the rows must be those of the bare
    // image.
    ASSERT_EQ(atSector.status, 0) << atSector.err;
    EXPECT_EQ(lines(atSector.out).size(), rows);

    std::ofstream(dir + "/zeros.img") << std::string(1 << 16, '\0');
    CommandResult volumes = runCli("volumes " + shellQuote(dir + "/two.img") + " " + shellQuote(base().image) + " " +
                                   shellQuote(dir + "/zeros.img"));
    ASSERT_EQ(volumes.status, 0);
    auto listed = lines(volumes.out);
    ASSERT_GE(listed.size(), 4u);
    std::string size = std::to_string(fs::file_size(base().image));
    const std::string names[] = {dir + "/two.img@1", dir + "/two.img@2", base().image};
    // The lines follow the order of the arguments, with a disk replaced by its partitions. Each
    // partition has the exact size of the base image because makeDisk copies it whole.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(listed[i].starts_with(names[i] + "\t" + size + "\t")) << listed[i];
        EXPECT_TRUE(listed[i].ends_with(" MiB\tNTFS\tVANDREL\traw image")) << listed[i];
    }
    // 65536 bytes are 64.0 KiB. An image of no known kind is still listed, with an empty label
    // between the two tabs, and does not change the exit status.
    EXPECT_EQ(listed[3], dir + "/zeros.img\t65536\t64.0 KiB\tunknown\t\traw image");
    CommandResult info = runCli("info " + shellQuote(dir + "/two.img@2") + " --format json");
    ASSERT_EQ(info.status, 0) << info.err;
    nlohmann::json geometry = nlohmann::json::parse(info.out);
    EXPECT_EQ(geometry["label"], "VANDREL");
    EXPECT_EQ(geometry["bytes_per_sector"], 512);
    // Compared with the product of the other two fields rather than a fixed number, so the check
    // holds for any cluster size.
    EXPECT_EQ(geometry["mft_bytes"],
              geometry["mft_clusters"].get<std::uint64_t>() * geometry["bytes_per_cluster"].get<std::uint64_t>());
}

TEST(Cli, RunThroughSudoTheFilesGoToTheUser) {
    // Only root can give files to another user, so the test cannot run without it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string dir = scratchDirectory() + "/out";
    CommandResult r = runCli("recover " + shellQuote(base().image) + " --all -d " + shellQuote(dir) + " --paths",
                             "SUDO_UID=4321 SUDO_GID=4322");
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link would be checked for its own owner
        // and not for its target's.
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        // The user and group numbers differ, so swapping them would be noticed.
        EXPECT_EQ(st.st_uid, 4321u) << entry.path();
        EXPECT_EQ(st.st_gid, 4322u) << entry.path();
        ++checked;
    }
    EXPECT_GT(checked, expectedCount(base().manifest)); // the files, their directories and the receipt
    struct stat top {};
    // The recursive iterator does not yield the directory it starts from, so DIR is checked apart.
    ASSERT_EQ(::stat(dir.c_str(), &top), 0);
    EXPECT_EQ(top.st_uid, 4321u); // DIR itself, made for the user
}

TEST(Cli, ExaminedImageIsNeverWritten) {
    std::string dir = scratchDirectory();
    // A copy, because its permissions are changed below and the base image is shared with the
    // other tests.
    std::string image = dir + "/readonly.img";
    fs::copy_file(base().image, image);
    std::string before = sha256OfFile(image);
    // Replaces the mode with read-only for everyone, so an attempt to open the image for writing
    // fails for an ordinary user. Root is not held back by the mode, and there the hash comparison
    // at the end is what shows a write.
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(runCli("scan " + shellQuote(image) + " --paths --debug").status, 0);
    EXPECT_EQ(runCli("recover " + shellQuote(image) + " --all -d " + shellQuote(dir + "/out") + " --paths").status, 0);
    EXPECT_EQ(sha256OfFile(image), before);
}
