// SPDX-License-Identifier: Apache-2.0
// Crafted and failing volumes through the real binary: every command ends, in time, with a clear
// error or a partial result that says what was lost.
#include "fixture_set.h"
#include "image_patch.h"
#include "le_bytes.h"

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

using namespace vandrel;
using namespace vandrel::testing;

namespace {

const BuiltFixture& base() {
    return fixture(variants()[0]);
}

// The CLI under a time limit far beyond what any of these needs: a hang fails the test instead
// of stalling the run. `environment` goes before the command.
CommandResult cli(const std::string& args, const std::string& environment = "") {
    return runCommand(environment + " timeout 120 " + shellQuote(cliPath()) + " " + args);
}

// The extension record whose base reference names `base`.
std::uint64_t extensionOf(const PatchedImage& image, std::uint64_t base) {
    const scan::VolumeState& s = image.state();
    for (std::uint64_t n = 16; n < static_cast<std::uint64_t>(s.volume->recordsCount()); ++n) {
        auto header = image.readBytes(image.location(n), 0x28);
        if ((getLe(header, ntfs::layout::record::kBaseReference, 8) & ntfs::layout::kRecordNumberMask) == base)
            return n;
    }
    throw std::runtime_error("no extension record");
}

std::string failingReads(const std::string& image, const std::string& ranges) {
    return "ASAN_OPTIONS=" + asanOptions("verify_asan_link_order=0:detect_leaks=0") + " LD_PRELOAD=" +
           shellQuote(VANDREL_FAILING_READS) +
           " VANDREL_FAIL_FILE=" + shellQuote(image) + " VANDREL_FAIL_RANGES=" + ranges;
}

} // namespace

TEST(HostileVolume, CraftedStructuresEndWithAClearResult) {
    struct Case {
        const char* name;
        const BuiltFixture& (*fixture)();
        std::function<std::string(PatchedImage&)> damage; // returns the TARGET to recover
        int scanStatus;
        const char* scanSays;
        int recoverStatus;
        const char* recoverSays;
    };
    const Case cases[] = {
        {"an MFT run of 2^36 clusters", base,
         [](PatchedImage& image) {
             image.patchRecord(0, [](std::vector<std::uint8_t>& r) {
                 std::size_t data = attributeOffset(r, ntfs::layout::attr::kData);
                 std::size_t runs = data + getLe(r, data + ntfs::layout::attr::kRunListOffset, 2);
                 std::uint64_t lcn = 0, shift = 0;
                 std::uint8_t header = r[runs];
                 for (int i = 0; i < (header >> 4); ++i, shift += 8)
                     lcn |= std::uint64_t{r[runs + 1 + (header & 15) + static_cast<std::size_t>(i)]} << shift;
                 int offsetBytes = lcn < 0x80 ? 1 : lcn < 0x8000 ? 2 : 3;
                 ASSERT_GE(getLe(r, data + 4, 4) - (runs - data), 7u + static_cast<unsigned>(offsetBytes));
                 r[runs] = static_cast<std::uint8_t>(offsetBytes << 4 | 5); // 5 length bytes
                 putLe(r, runs + 1, 1ull << 36, 5);
                 putLe(r, runs + 6, lcn, offsetBytes);
                 r[runs + 6 + static_cast<std::size_t>(offsetBytes)] = 0;
                 putLe(r, data + ntfs::layout::attr::kLastVcn, (1ull << 36) - 1, 8);
             });
             return std::to_string(image.entry("note.txt").record);
         },
         3, "lie past the end of the volume : they were not scanned.", 0, ""},
        {"a data size of 2^62", base,
         [](PatchedImage& image) {
             image.patchRecord(image.entry("report.pdf").record, [](std::vector<std::uint8_t>& r) {
                 std::size_t data = attributeOffset(r, ntfs::layout::attr::kData);
                 putLe(r, data + ntfs::layout::attr::kDataSize, 1ull << 62, 8);
                 putLe(r, data + ntfs::layout::attr::kInitializedSize, 1ull << 62, 8);
             });
             return std::to_string(image.entry("report.pdf").record);
         },
         0, "", 4, "is more than the volume holds"},
        {"an extension record's piece at VCN 2^63", windowsFixture,
         [](PatchedImage& image) {
             const auto& listed = image.entry("listed.bin");
             image.patchRecord(extensionOf(image, listed.record), [](std::vector<std::uint8_t>& r) {
                 std::size_t data = attributeOffset(r, ntfs::layout::attr::kData);
                 putLe(r, data + ntfs::layout::attr::kFirstVcn, 1ull << 63, 8);
                 putLe(r, data + ntfs::layout::attr::kLastVcn, (1ull << 63) + 300, 8);
             });
             return std::to_string(listed.record);
         },
         0, "", 3, "held in a record of the file that was not found"},
        {"a torn deleted record", base,
         [](PatchedImage& image) {
             image.patchBytes(image.location(image.entry("note.txt").record) + 510, {0x12, 0x34});
             return std::to_string(image.entry("report.pdf").record);
         },
         3, "1 File Records are damaged (no valid File Record) : the files they held are not listed.", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedImage image(c.fixture());
        std::string target = c.damage(image);
        CommandResult scan = cli("scan " + shellQuote(image.path()) + " --paths");
        EXPECT_EQ(scan.status, c.scanStatus) << scan.err;
        EXPECT_NE(scan.err.find(c.scanSays), std::string::npos) << scan.err;
        std::string dir = scratchDirectory();
        CommandResult one = cli("recover " + shellQuote(image.path()) + " " + target + " -o " + shellQuote(dir + "/one"));
        EXPECT_EQ(one.status, c.recoverStatus) << one.err;
        EXPECT_NE(one.err.find(c.recoverSays), std::string::npos) << one.err;
        CommandResult all = cli("recover " + shellQuote(image.path()) + " --all -d " + shellQuote(dir + "/all") + " --paths");
        // (A sanitizer report fails the case through cli() whatever its status: exit 1 here is a
        // refusal, never a crash.)
        EXPECT_TRUE(all.status == 0 || all.status == 1 || all.status == 3) << all.status << all.err;
    }
}

// Reads that fail with EIO, as a dying disk's do, under the real binary: the records they cover
// are counted and named after the scan's closing line (exit 3), a file's unreadable sectors are
// exactly its missing bytes, and an unreadable boot sector gives way to its backup.
TEST(InjectedFaults, FailingReadsUnderTheRealBinary) {
    if (runCommand("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shellQuote(VANDREL_FAILING_READS) + " true").status != 0)
        GTEST_SKIP() << "the failing-reads library cannot be preloaded here";
    PatchedImage image(base());
    const auto& note = image.entry("note.txt");
    const auto& report = image.entry("report.pdf");
    std::uint64_t noteAt = image.location(note.record);
    std::string dir = scratchDirectory();

    CommandResult scan = cli("scan " + shellQuote(image.path()) + " --paths",
                             failingReads(image.path(), std::to_string(noteAt) + "-" + std::to_string(noteAt + 512)));
    EXPECT_EQ(scan.status, 3) << scan.err;
    EXPECT_NE(scan.err.find("Warning : 1 File Records could not be read (" + std::to_string(note.record) +
                            ") : the files they held are not listed."),
              std::string::npos)
        << scan.err;
    EXPECT_EQ(scan.out.find("\tnote.txt\t"), std::string::npos);
    EXPECT_NE(scan.out.find("\treport.pdf\t"), std::string::npos);

    // An unreadable directory record: the paths below it start with "*", and they say so.
    const auto& docs = image.entry("docs");
    std::uint64_t docsAt = image.location(docs.record);
    CommandResult paths = cli("scan " + shellQuote(image.path()) + " --paths --format json",
                              failingReads(image.path(), std::to_string(docsAt) + "-" + std::to_string(docsAt + 512)));
    EXPECT_EQ(paths.status, 3) << paths.err;
    EXPECT_NE(paths.out.find(R"("name":"letter-2009.txt","stream":"","path":"*/letters/","path_confidence":"unknown")"),
              std::string::npos)
        << paths.out;

    // Two sectors in the middle of report.pdf's data: exactly those bytes are missing.
    std::uint64_t dataAt = 0;
    image.patchRecord(report.record, [&](std::vector<std::uint8_t>& r) {
        std::size_t data = attributeOffset(r, ntfs::layout::attr::kData);
        std::vector<std::uint8_t> attribute(r.begin() + static_cast<std::ptrdiff_t>(data), r.end());
        auto runs = ntfs::decodeRunList(ntfs::runListBytes(attribute));
        ASSERT_TRUE(runs && !runs->empty());
        dataAt = static_cast<std::uint64_t>(runs->front().lcn) * image.state().volume->bytesPerCluster();
    });
    CommandResult torn = cli("recover " + shellQuote(image.path()) + " " + std::to_string(report.record) + " -o " +
                                 shellQuote(dir + "/report.pdf") + " --receipt " + shellQuote(dir + "/receipt.jsonl"),
                             failingReads(image.path(), std::to_string(dataAt + 4096) + "-" + std::to_string(dataAt + 5120)));
    EXPECT_EQ(torn.status, 3) << torn.err;
    std::ifstream receipt(dir + "/receipt.jsonl");
    std::string line;
    std::getline(receipt, line);
    nlohmann::json entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry["status"], "incomplete");
    EXPECT_EQ(entry["missing"], nlohmann::json::parse("[[4096, 1024]]"));
    EXPECT_NE(torn.err.find("Input/output error"), std::string::npos) << torn.err;

    // An unreadable record: an I/O error (exit 1), not a damaged record (exit 4).
    CommandResult unread = cli("recover " + shellQuote(image.path()) + " " + std::to_string(note.record) + " -o " +
                                   shellQuote(dir + "/note.txt"),
                               failingReads(image.path(), std::to_string(noteAt) + "-" + std::to_string(noteAt + 512)));
    EXPECT_EQ(unread.status, 1) << unread.err;
    EXPECT_NE(unread.err.find("Unable to read the whole File Record (0 of 1024 Bytes) : Input/output error"),
              std::string::npos)
        << unread.err;
    // The MFT's first record unreadable: its copy in $MFTMirr is read instead, said so, and the
    // scan counts that record as unread.
    std::uint64_t mftAt = image.location(0);
    CommandResult mirrored = cli("scan " + shellQuote(image.path()),
                                 failingReads(image.path(), std::to_string(mftAt) + "-" + std::to_string(mftAt + 512)));
    EXPECT_EQ(mirrored.status, 3) << mirrored.err;
    EXPECT_NE(mirrored.err.find("Warning : The MFT's first File Record cannot be used (Input/output error, at byte "
                                "offset " + std::to_string(mftAt) + ") : its copy in $MFTMirr at offset $"),
              std::string::npos)
        << mirrored.err;
    EXPECT_NE(mirrored.out.find("\treport.pdf\t"), std::string::npos);
    // Both copies unreadable: said so, and an I/O error too.
    const ntfs::Geometry& g = image.state().volume->geometry();
    const std::uint64_t mirrorAt = g.mftMirrorCluster * g.BytesPerCluster;
    CommandResult mft = cli("scan " + shellQuote(image.path()),
                            failingReads(image.path(), std::to_string(mftAt) + "-" + std::to_string(mftAt + 512) + "," +
                                                           std::to_string(mirrorAt) + "-" + std::to_string(mirrorAt + 512)));
    EXPECT_EQ(mft.status, 1) << mft.err;
    EXPECT_NE(mft.err.find("Error : The MFT's first File Record cannot be read (Input/output error, at byte offset " +
                           std::to_string(mftAt) + ")"),
              std::string::npos)
        << mft.err;

    // An unreadable boot sector: its backup in the volume's last sector is used, and said so.
    CommandResult boot = cli("scan " + shellQuote(image.path()), failingReads(image.path(), "0-512"));
    EXPECT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(boot.err.find("Warning : The boot sector at offset 0 cannot be used ("), std::string::npos) << boot.err;
}
