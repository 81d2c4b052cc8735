// SPDX-License-Identifier: Apache-2.0
// Volumes whose MFT no longer describes their files, as users bring them: quick-formatted over
// themselves (same and other cluster size), on a disk whose partition table is gone, with the
// MFT's first records wiped. Each is held to the manifest its builder wrote before the damage:
// every file listed by name, path and times, and recovered to its SHA-256.
#include "fixture_set.h"
#include "image_patch.h"
#include "sha256.h"

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/index_entries.h"
#include "ntfs/usn_journal.h"
#include "platform/date_time.h"
#include "platform/text.h"
#include "scan/lost_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

using namespace vandrel;
using namespace vandrel::testing;

namespace {

struct Row {
    nlohmann::json fields;
    std::string kind() const { return fields["kind"]; }
    std::string note() const { return fields["note"]; }
};

// The scan's rows by "/path/name".
std::map<std::string, Row> rowsByPath(const std::string& jsonLines) {
    std::map<std::string, Row> rows;
    for (const std::string& line : lines(jsonLines)) {
        nlohmann::json j = nlohmann::json::parse(line);
        rows[j["path"].get<std::string>() + j["name"].get<std::string>()] = Row{j};
    }
    return rows;
}

std::string volumeName(const BuiltFixture& f) {
    return f.volumeStart ? f.image + "@s" + std::to_string(f.volumeStart) : f.image;
}

std::string fileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return sha256Hex(bytes);
}

bool listable(const ManifestEntry& e) {
    return !e.directory && e.stream.empty() && e.survives;
}

struct Case {
    const char* name;
    int scanStatus, recoverStatus;
    bool bitmapRead; // else a deleted file's clusters cannot be told free: "unverified", not "complete"
    // What a file of the manifest is listed as: "lost", "deleted", or "" when not listed.
    std::string (*kindOf)(const ManifestEntry& e);
};

std::string formatted(const ManifestEntry&) {
    return "lost";
}
// Mountable again once read through $MFTMirr, but not by Windows: its files in use are lost too.
std::string wiped(const ManifestEntry& e) {
    return e.deleted ? "deleted" : "lost";
}
// The table is gone, the volume is whole: read at its start, it is an ordinary volume.
std::string tableless(const ManifestEntry& e) {
    return e.deleted ? "deleted" : "";
}

class LostVolumes : public ::testing::TestWithParam<Case> {};

TEST_P(LostVolumes, EveryFileIsListedWithItsNameTimesAndContents) {
    const Case& c = GetParam();
    const BuiltFixture& f = lostFixture(c.name);
    const std::string volume = volumeName(f);
    CommandResult scan = runCli("scan " + shellQuote(volume) + " --deep --paths --format json");
    ASSERT_EQ(scan.status, c.scanStatus) << scan.err;
    auto rows = rowsByPath(scan.out);
    std::size_t expected = 0;
    for (const ManifestEntry& e : f.manifest) {
        if (!listable(e))
            continue;
        const std::string kind = c.kindOf(e);
        auto it = rows.find(e.path());
        if (kind.empty()) {
            EXPECT_EQ(it, rows.end()) << e.path();
            continue;
        }
        ++expected;
        ASSERT_NE(it, rows.end()) << e.path() << " is not listed\n" << scan.err;
        const Row& row = it->second;
        EXPECT_EQ(row.kind(), kind) << e.path();
        EXPECT_EQ(row.fields["size"], e.size) << e.path();
        EXPECT_EQ(row.fields["path_confidence"], "exact") << e.path();
        EXPECT_EQ(row.fields["created"], platform::fileTimeToIso8601(e.created)) << e.path();
        EXPECT_EQ(row.fields["changed"], platform::fileTimeToIso8601(e.modified)) << e.path();
        if (std::string(c.name).starts_with("quick")) {
            EXPECT_TRUE(row.note().starts_with("old MFT at cluster ")) << row.note();
            EXPECT_EQ(row.note().find("deleted there") != std::string::npos, e.deleted) << row.note();
        }
    }
    EXPECT_EQ(rows.size(), expected) << scan.out; // nothing else: no metadata files, no row twice

    const std::string dir = scratchDirectory() + "/" + c.name;
    CommandResult recover = runCli("recover " + shellQuote(volume) + " --all --deep --paths -q -d " + shellQuote(dir));
    EXPECT_EQ(recover.status, c.recoverStatus) << recover.err;
    std::map<std::string, nlohmann::json> receipt;
    std::ifstream in(dir + "/recovery-receipt.jsonl");
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("source_path"))
            receipt[j["source_path"]] = j;
    }
    // One file by its record number, as a user who knows it would ask: a file in use on a volume
    // that will not mount is as recoverable as a deleted one.
    if (std::string(c.name) == "mft-zeroed") {
        const auto live = std::find_if(f.manifest.begin(), f.manifest.end(), [](const ManifestEntry& e) {
            return !e.deleted && !e.directory && e.stream.empty() && e.size > 4096;
        });
        ASSERT_NE(live, f.manifest.end());
        const std::string out = scratchDirectory() + "/one-live-file";
        CommandResult one = runCli("recover " + shellQuote(volume) + " " + std::to_string(live->record) + " -o " +
                                   shellQuote(out));
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(fileSha256(out), live->sha256);
    }
    for (const ManifestEntry& e : f.manifest) {
        if (!listable(e) || c.kindOf(e).empty())
            continue;
        ASSERT_TRUE(receipt.count(e.path())) << e.path();
        const nlohmann::json& entry = receipt[e.path()];
        if (e.intact) {
            // A resident one has no clusters to be unsure of.
            const std::string status = entry["status"];
            if (c.bitmapRead || !e.deleted)
                EXPECT_EQ(status, "complete") << e.path();
            else
                EXPECT_TRUE(status == "unverified" || status == "complete") << e.path() << ": " << status;
            EXPECT_EQ(fileSha256(dir + e.path()), e.sha256) << e.path();
        } else {
            // Its first clusters hold the new format's structures now: never "complete".
            EXPECT_NE(entry["status"], "complete") << e.path();
            EXPECT_FALSE(entry["overwritten"].empty()) << e.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, LostVolumes,
                         ::testing::Values(Case{"quick-same", 0, 0, true, formatted},
                                           Case{"quick-other", 0, 3, true, formatted},
                                           Case{"mft-zeroed", 3, 3, false, wiped},
                                           Case{"mbr-zeroed", 0, 0, true, tableless},
                                           Case{"gpt-zeroed", 0, 0, true, tableless}),
                         [](const auto& param) {
                             std::string name = param.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Without --deep the scan says what lies past the MFT's end, and lists nothing more.
TEST(LostVolumeHints, AScanOfAReformattedVolumeSuggestsADeepOne) {
    CommandResult scan = runCli("scan " + shellQuote(lostFixture("quick-same").image));
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(lines(scan.out).size(), 1u) << scan.out; // the header alone
    EXPECT_NE(scan.err.find(" File Records lie past the end of the MFT: the volume may have been formatted again; a "
                            "deep scan can list them"),
              std::string::npos)
        << scan.err;
    CommandResult intact = runCli("scan " + shellQuote(fixture(variants().front()).image));
    EXPECT_EQ(intact.err.find("past the end of the MFT"), std::string::npos) << intact.err;
    EXPECT_EQ(intact.err.find("were created before the volume's MFT"), std::string::npos) << intact.err;

    // An MFT made long after the deleted files it lists were created: formatted over them.
    PatchedImage younger(fixture(variants().front()));
    younger.patchRecord(0, [](std::vector<std::uint8_t>& r) {
        const std::size_t at = attributeOffset(r, 0x10) + 0x18; // its creation time
        const std::uint64_t created = 154313856000000000ull; // 2090-01-01
        for (int i = 0; i < 8; ++i)
            r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(created >> (8 * i));
    });
    CommandResult hinted = runCli("scan " + shellQuote(younger.path()));
    EXPECT_EQ(hinted.status, 0) << hinted.err;
    EXPECT_NE(hinted.err.find(" deleted files were created before the volume's MFT (made "), std::string::npos)
        << hinted.err;
    EXPECT_NE(hinted.err.find("): the volume may have been formatted again; a deep scan can list what it held before"),
              std::string::npos)
        << hinted.err;
}

TEST(LostVolumeSearch, FindsTheVolumeOnADiskWithoutItsTable) {
    for (const char* name : {"mbr-zeroed", "gpt-zeroed"}) {
        SCOPED_TRACE(name);
        const BuiltFixture& f = lostFixture(name);
        const std::string start = std::to_string(f.volumeStart);
        CommandResult search = runCli("volumes " + shellQuote(f.image) + " --search");
        ASSERT_EQ(search.status, 0) << search.err;
        auto found = lines(search.out);
        ASSERT_EQ(found.size(), 1u) << search.out;
        EXPECT_TRUE(found[0].starts_with(f.image + "@s" + start + "\t50331648\t48.0 MiB\tNTFS\tVANDREL\tboot sector "
                                                                  "and backup\t"))
            << found[0];
        CommandResult json = runCli("volumes " + shellQuote(f.image) + " --search --format json");
        nlohmann::json row = nlohmann::json::parse(lines(json.out).at(0));
        EXPECT_EQ(row["in_table"], false);
        EXPECT_EQ(row["in_backup_gpt"], std::string(name) == "gpt-zeroed");
    }
    // The GPT's backup header names the partition the primary lost: the disk lists it by number.
    const BuiltFixture& gpt = lostFixture("gpt-zeroed");
    CommandResult listed = runCli("volumes " + shellQuote(gpt.image));
    EXPECT_NE(listed.out.find(gpt.image + "@1\t50331648\t"), std::string::npos) << listed.out;

    // Only the backup boot sector left: the volume's start is where its sector count puts it.
    const BuiltFixture& mbr = lostFixture("mbr-zeroed");
    const std::string copy = scratchDirectory() + "/backup-only.disk";
    std::filesystem::copy_file(mbr.image, copy);
    {
        std::fstream disk(copy, std::ios::in | std::ios::out | std::ios::binary);
        disk.seekp(static_cast<std::streamoff>(mbr.volumeStart * 512));
        const std::vector<char> zeros(512, 0);
        disk.write(zeros.data(), 512);
    }
    CommandResult backup = runCli("volumes " + shellQuote(copy) + " --search");
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_NE(backup.out.find(copy + "@s" + std::to_string(mbr.volumeStart) + "\t50331648\t48.0 MiB\tNTFS\tUnknown\t"
                                                                              "backup boot sector\t"),
              std::string::npos)
        << backup.out;
}

// Records found outside the MFT that are not what they seem, each made from one of the quick-
// formatted volume's surviving records.
TEST(LostVolumeSweep, CandidateRecordsAreTakenOnlyForWhatTheyAre) {
    const BuiltFixture& f = lostFixture("quick-same");
    auto entry = [&](const std::string& path) -> const ManifestEntry& {
        for (const ManifestEntry& e : f.manifest)
            if (e.path() == path)
                return e;
        throw std::runtime_error(path + " is not in the manifest");
    };
    const ManifestEntry& target = entry("/docs/GPL-2.txt");
    auto put = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    struct Damage {
        const char* name;
        std::uint64_t recordAt;       // what is changed: its header's first 512 bytes
        std::size_t field;
        std::uint64_t value;
        int width;
        std::string row;              // "" when the file is no longer listed; else its expected path
        std::string noteHas, logHas;
    };
    const std::uint64_t docs = entry("/docs").recordOffset;
    const std::vector<Damage> cases = {
        {"torn", target.recordOffset, 510, 0x7777, 2, "", "", "blocks outside the MFT begin as File Records but are torn"},
        {"another volume's geometry", target.recordOffset, 0x1C, 4096, 4, "", "", "of another volume's geometry"},
        {"header that no record has", target.recordOffset, 0x14, 0x3F8, 2, "", "", "torn or damaged"},
        {"wrong number", target.recordOffset, 0x2C, 5000, 4, "/docs/GPL-2.txt", "record outside the MFT", ""},
        // Its directory's record given a sequence number no reference fits: the path stops there.
        {"wrong sequence", docs, 0x10, 0x4242, 2, "*/GPL-2.txt", "old MFT at cluster", ""},
        {"extension without base", target.recordOffset, 0x20, (1ull << 48) | 9999, 8, "/docs/GPL-2.txt",
         "extension records of File Record 9999, whose base record was not found", ""},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        PatchedImage image(f);
        std::vector<std::uint8_t> header = image.readBytes(d.recordAt, 512);
        put(header, d.field, d.value, d.width);
        image.patchBytes(d.recordAt, header);
        CommandResult scan = runCli("scan " + shellQuote(image.path()) + " --deep --paths --format json --warnings");
        EXPECT_EQ(scan.status, 0) << scan.err;
        auto rows = rowsByPath(scan.out);
        std::size_t others = 0;
        for (const auto& [path, row] : rows)
            others += row.fields["name"] != "GPL-2.txt";
        EXPECT_EQ(others, 41u); // every other file, as before
        if (d.row.empty()) {
            EXPECT_EQ(rows.count("/docs/GPL-2.txt"), 0u);
        } else {
            ASSERT_EQ(rows.count(d.row), 1u) << scan.out;
            EXPECT_NE(rows[d.row].note().find(d.noteHas), std::string::npos) << rows[d.row].note();
        }
        if (!d.logHas.empty()) {
            EXPECT_NE(scan.err.find(d.logHas), std::string::npos) << scan.err;
        }
    }
}

} // namespace

// The sweep reads the whole volume: a bad sector there costs the records it held and makes the
// result incomplete; a Ctrl-C keeps the files found so far, with their paths.
TEST(LostVolumeSweep, ABadSectorOrAStopKeepsWhatWasFound) {
    const BuiltFixture& f = lostFixture("quick-same");
    const std::string image = shellQuote(f.image);
    const std::uint64_t far = 40ull << 20; // past every record, in the free space the sweep reads
    CommandResult bad = runCli("scan " + image + " --deep --paths",
                               underFaults(f.image, "VANDREL_FAIL_RANGES=" + std::to_string(far) + "-" +
                                                        std::to_string(far + 4096)));
    EXPECT_EQ(bad.status, 3) << bad.err;
    EXPECT_NE(bad.err.find("Warning : 4096 Bytes of the volume could not be read (the first at byte offset " +
                           std::to_string(far) + ") : File Records there are not listed."),
              std::string::npos)
        << bad.err;
    EXPECT_EQ(lines(bad.out).size(), 43u); // the header and every file

    CommandResult stopped = runCli("scan " + image + " --deep --paths",
                                   underFaults(f.image, "VANDREL_INTERRUPT_AT=" + std::to_string(far)));
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("Deep scan stopped : "), std::string::npos) << stopped.err;
    auto rows = lines(stopped.out);
    EXPECT_EQ(rows.size(), 43u) << stopped.out;
    EXPECT_NE(stopped.out.find("\t/docs/letters/\texact\t"), std::string::npos) << stopped.out;
}

namespace {

// One USN record as Windows writes it (version 2 or 3), padded to 8 bytes.
std::vector<std::uint8_t> usnRecord(int version, std::uint64_t reference, std::uint64_t parent, std::uint32_t reason,
                                    std::uint64_t time, const std::u16string& name, std::uint32_t attributes = 0x20) {
    const std::size_t fixed = version == 3 ? 76 : 60;
    std::vector<std::uint8_t> r(fixed + name.size() * 2);
    r.resize((r.size() + 7) / 8 * 8);
    auto put = [&](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    const bool v3 = version == 3;
    put(0, r.size(), 4);
    put(4, static_cast<std::uint64_t>(version), 2);
    put(8, reference, 8);
    put(v3 ? 24 : 16, parent, 8);
    put(v3 ? 48 : 32, time, 8);
    put(v3 ? 56 : 40, reason, 4);
    put(v3 ? 68 : 52, attributes, 4);
    put(v3 ? 72 : 56, name.size() * 2, 2);
    put(v3 ? 74 : 58, fixed, 2);
    for (std::size_t i = 0; i < name.size(); ++i)
        put(fixed + 2 * i, name[i], 2);
    return r;
}

} // namespace

// A page of the journal: deletions taken in both versions, other reasons and version 4 passed
// over, padding skipped, and a record whose length or name does not fit ends the page as damage.
TEST(UsnJournalPages, DeletionsAreReadAndDamageEndsThePage) {
    const std::uint64_t t = 134419916240000000ull;
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> records;
        std::vector<std::string> deleted;
        std::uint64_t damaged;
    };
    auto bad = [&](std::size_t at, std::uint32_t value) {
        auto r = usnRecord(2, 70 | 1ull << 48, 5 | 5ull << 48, 0x80000200, t, u"cut.txt");
        for (int i = 0; i < 4; ++i)
            r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        return r;
    };
    const std::vector<Case> cases = {
        {"both versions, and what is not a deletion",
         {usnRecord(2, 66 | 1ull << 48, 5 | 5ull << 48, 0x100, t, u"made.txt"),
          usnRecord(2, 66 | 1ull << 48, 5 | 5ull << 48, 0x80000200, t, u"issue.txt"),
          std::vector<std::uint8_t>(16, 0), // padding
          usnRecord(3, 67 | 2ull << 48, 5 | 5ull << 48, 0x200, t + 1, u"\u00e9t\u00e9.txt")},
         {"issue.txt", "\u00e9t\u00e9.txt"},
         0},
        {"a length past the page", {usnRecord(2, 1, 5, 0x200, t, u"a.txt"), bad(0, 8000)}, {"a.txt"}, 1},
        {"a length not 8-aligned", {bad(0, 61)}, {}, 1},
        {"a name past the record", {bad(56, 200)}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> page;
        for (const auto& r : c.records)
            page.insert(page.end(), r.begin(), r.end());
        page.resize(4096, 0);
        ntfs::UsnJournal journal;
        ntfs::readUsnPage(page, 0, journal);
        std::vector<std::string> names;
        for (const ntfs::UsnDeletion& d : journal.deletions)
            names.push_back(d.name);
        EXPECT_EQ(names, c.deleted);
        EXPECT_EQ(journal.damagedPages, c.damaged);
        if (!journal.deletions.empty()) {
            EXPECT_EQ(journal.deletions[0].time, t);
            EXPECT_EQ(journal.deletions[0].parentReference & 0xFFFFFFFFFFFFull, 5u);
        }
    }
}

// Deleted files whose records were given to new files: the journal still names them, with their
// paths (a deleted directory's name included) and when they were deleted; the deleted files whose
// records survive get their deletion time too, and recover as ever.
TEST(ChangeJournal, NamesTheFilesWhoseRecordsWereReused) {
    const BuiltFixture& f = lostFixture("reused");
    CommandResult scan = runCli("scan " + shellQuote(f.image) + " --paths --format json");
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_NE(scan.err.find("Change Journal ($UsnJrnl, File Record "), std::string::npos) << scan.err;
    auto rows = rowsByPath(scan.out);
    std::size_t deleted = 0, known = 0;
    for (const ManifestEntry& e : f.manifest) {
        if (!e.deleted || e.directory || !e.stream.empty())
            continue;
        SCOPED_TRACE(e.path());
        ASSERT_TRUE(rows.count(e.path())) << scan.out;
        const Row& row = rows[e.path()];
        EXPECT_EQ(row.kind(), e.reused ? "known" : "deleted");
        EXPECT_EQ(row.fields["deleted"], platform::fileTimeToIso8601(e.deletedTime));
        (e.reused ? known : deleted)++;
        if (e.reused) {
            EXPECT_EQ(row.fields["size"], 0);
            EXPECT_TRUE(row.note().starts_with("named only by the change journal: its File Record holds another "
                                               "file now"))
                << row.note();
        }
        // Its directory's record was reused too: the journal names it.
        const bool directoryGone = e.parent.find("/2023") != std::string::npos;
        EXPECT_EQ(row.fields["path_confidence"], directoryGone ? "parent deleted" : "exact");
    }
    EXPECT_GT(known, 0u);
    EXPECT_GT(deleted, 0u);
    EXPECT_EQ(rows.size(), known + deleted);

    const std::string dir = scratchDirectory() + "/journal";
    CommandResult recover = runCli("recover " + shellQuote(f.image) + " --all --paths -d " + shellQuote(dir));
    EXPECT_EQ(recover.status, 0) << recover.err;
    EXPECT_NE(recover.err.find(std::to_string(known) + " deleted files named only by the change journal are not "
                                                       "recovered"),
              std::string::npos)
        << recover.err;
    for (const ManifestEntry& e : f.manifest) {
        if (e.deleted && !e.directory && e.stream.empty() && !e.reused && e.intact) {
            EXPECT_EQ(fileSha256(dir + e.path()), e.sha256) << e.path();
        }
    }
}

// An entry a deletion left past the used part of a directory's index block names a file whose
// record holds another file now: a deep scan lists it as known, with its directory, size and
// times; entries of files still there are not listed again.
TEST(IndexSlack, AnEntryLeftInADirectorysIndexNamesAFileWhoseRecordWasReused) {
    PatchedImage image(fixture(variants().front()));
    ntfs::NtfsVolume& volume = *image.state().volume;
    std::vector<std::uint8_t> root(volume.recordSize());
    ASSERT_TRUE(volume.readRecord(5, root));
    ASSERT_FALSE(ntfs::fixupRecord(root, volume.bytesPerSector()));
    auto allocation = ntfs::findAttribute(root, 0xA0, false);
    ASSERT_FALSE(allocation.empty()) << "the root directory has no index blocks";
    auto runs = ntfs::decodeRunList(allocation.subspan(platform::ByteReader(allocation).u16or0(0x20)));
    ASSERT_TRUE(runs && !runs->empty());
    const std::uint64_t blockAt = static_cast<std::uint64_t>(runs->front().lcn) * volume.bytesPerCluster();
    std::vector<std::uint8_t> block = image.readBytes(blockAt, 4096);
    ASSERT_FALSE(ntfs::fixupBlock(block, "INDX", volume.bytesPerSector()));
    auto get = [&](std::size_t at, int width) {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v << 8 | block[at + static_cast<std::size_t>(i)];
        return v;
    };
    // A file's entry among the live ones, copied into the slack under a reference its record no
    // longer has.
    const std::size_t node = 0x18;
    std::vector<std::uint8_t> entry;
    std::string name;
    for (std::size_t at = node + get(node, 4); at + 0x52 < node + get(node + 4, 4); at += get(at + 8, 2)) {
        const std::size_t units = block[at + 0x10 + 0x40];
        std::u16string text(units, u' ');
        for (std::size_t i = 0; i < units; ++i)
            text[i] = static_cast<char16_t>(get(at + 0x10 + 0x42 + 2 * i, 2));
        const bool directory = get(at + 0x10 + 0x38, 4) & 0x10000000u;
        if (!directory && units && text[0] != u'$' && block[at + 0x10 + 0x41] != 2) {
            entry.assign(block.begin() + static_cast<std::ptrdiff_t>(at),
                         block.begin() + static_cast<std::ptrdiff_t>(at + get(at + 8, 2)));
            name = platform::utf16leToUtf8(std::span<const std::uint8_t>(entry.data() + 0x52, units * 2));
            break;
        }
    }
    ASSERT_FALSE(entry.empty());
    std::uint64_t old = 0;
    for (int i = 7; i >= 0; --i)
        old = old << 8 | entry[static_cast<std::size_t>(i)];
    const std::uint64_t ghost = (old & 0xFFFFFFFFFFFFull) | (((old >> 48) + 3) & 0xFFFF) << 48;
    for (int i = 0; i < 8; ++i)
        entry[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ghost >> (8 * i));
    const std::size_t slack = node + (get(node + 4, 4) + 7) / 8 * 8;
    ASSERT_LE(slack + entry.size(), node + get(node + 8, 4));
    std::copy(entry.begin(), entry.end(), block.begin() + static_cast<std::ptrdiff_t>(slack));
    // Stamped again as NTFS writes the block: each sector's last two bytes into the array.
    const std::size_t usa = get(4, 2), count = get(6, 2);
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t end = i * 512;
        block[usa + 2 * i] = block[end - 2];
        block[usa + 2 * i + 1] = block[end - 1];
        block[end - 2] = block[usa];
        block[end - 1] = block[usa + 1];
    }
    image.patchBytes(blockAt, block);

    CommandResult deep = runCli("scan " + shellQuote(image.path()) + " --paths --deep --format json");
    ASSERT_EQ(deep.status, 0) << deep.err;
    auto rows = rowsByPath(deep.out);
    ASSERT_TRUE(rows.count("/" + name)) << name << "\n" << deep.err;
    const Row& row = rows["/" + name];
    EXPECT_EQ(row.kind(), "known");
    EXPECT_TRUE(row.note().starts_with("named only by an entry left in its directory's index: its File Record holds "
                                       "another file now"))
        << row.note();
    EXPECT_EQ(row.fields["record"], ghost & 0xFFFFFFFFFFFFull);
    EXPECT_EQ(row.fields["sequence"], ghost >> 48);
    std::size_t known = 0;
    for (const auto& [path, r] : rows)
        known += r.kind() == "known";
    EXPECT_EQ(known, 1u); // the stale copies of live entries ntfs-3g leaves are not listed
    CommandResult plain = runCli("scan " + shellQuote(image.path()) + " --paths --format json");
    EXPECT_EQ(rowsByPath(plain.out).count("/" + name), 0u);
}

// Paths from the directory records a sweep found: their own MFT's first, a freed directory said
// so, loops and chains deeper than any tree cut to "*" (and cheap: each directory built once).
TEST(LostPaths, DirectoriesFoundBesideTheFilesGiveTheirPaths) {
    using scan::LostDirectories;
    using scan::PathConfidence;
    auto ref = [](std::uint64_t n, std::uint64_t seq) { return n | seq << 48; };
    LostDirectories dirs;
    const std::int64_t mft = 16384, other = 1 << 20;
    dirs.add(40, {mft, 2, true, ref(5, 5), "docs"});
    dirs.add(41, {mft, 3, false, ref(40, 2), "old"});         // deleted there: its sequence bumped
    dirs.add(40, {other, 7, true, ref(5, 5), "elsewhere"});   // another MFT's record 40
    dirs.add(50, {mft, 1, true, ref(51, 1), "a"});            // a loop: 50 -> 51 -> 50
    dirs.add(51, {mft, 1, true, ref(50, 1), "b"});
    for (std::uint32_t n = 100; n < 3100; ++n)                // a chain deeper than any tree
        dirs.add(n, {mft, 1, true, ref(n + 1, 1), "d"});
    struct Case {
        std::uint64_t parent;
        std::int64_t mftStart;
        std::string path;
        PathConfidence confidence;
    } cases[] = {
        {ref(5, 5), mft, "R", PathConfidence::Exact},
        {ref(40, 2), mft, "R\\docs", PathConfidence::Exact},
        {ref(40, 7), mft, "R\\elsewhere", PathConfidence::Exact},    // only the other MFT's fits
        {ref(41, 2), mft, "R\\docs\\old", PathConfidence::ParentDeleted},
        {ref(40, 9), mft, "*", PathConfidence::Unknown},               // no sequence fits
        {ref(99, 1), mft, "*", PathConfidence::Unknown},               // not found
        {ref(1ull << 40, 1), mft, "*", PathConfidence::Unknown},       // a number past 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        scan::ResolvedPath r = dirs.resolve(c.parent, c.mftStart, "R");
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.confidence, c.confidence);
    }
    for (std::uint64_t loop : {ref(50, 1), ref(100, 1), ref(2000, 1)}) {
        scan::ResolvedPath r = dirs.resolve(loop, mft, "R");
        EXPECT_TRUE(r.path.starts_with("*")) << r.path.substr(0, 40);
        EXPECT_EQ(r.confidence, PathConfidence::Unknown);
    }
}

// A record of the format before: its runs count in its own clusters only when its sizes say so
// for certain. One whose allocated size was damaged is read in the volume's clusters and never
// passed off as whole.
TEST(LostVolumeSweep, ARecordsOwnClusterSizeIsTakenOnlyWhenItsSizesAgree) {
    const BuiltFixture& f = lostFixture("quick-other"); // 4 KiB clusters, formatted again with 1 KiB
    const ManifestEntry* target = nullptr;
    for (const ManifestEntry& e : f.manifest)
        if (e.path() == "/docs/GPL-2.txt")
            target = &e;
    ASSERT_NE(target, nullptr);
    PatchedImage image(f);
    std::vector<std::uint8_t> record = image.readBytes(target->recordOffset, 1024);
    std::vector<std::uint8_t> fixed = record;
    ASSERT_FALSE(ntfs::fixupRecord(fixed, 512));
    const std::size_t data = attributeOffset(fixed, 0x80);
    ASSERT_GT(data, 0u);
    const std::size_t allocated = data + 0x28;
    ASSERT_NE(allocated % 512, 504u); // the stamp's place is not touched
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
        size = size << 8 | record[allocated + static_cast<std::size_t>(i)];
    size *= 2; // as if its clusters were 8 KiB
    for (int i = 0; i < 8; ++i)
        record[allocated + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    image.patchBytes(target->recordOffset, record);

    CommandResult scan = runCli("scan " + shellQuote(image.path()) + " --deep --paths --format json");
    auto rows = rowsByPath(scan.out);
    ASSERT_TRUE(rows.count("/docs/GPL-2.txt")) << scan.err;
    EXPECT_NE(rows["/docs/GPL-2.txt"].note().find("its cluster size is uncertain"), std::string::npos)
        << rows["/docs/GPL-2.txt"].note();
    EXPECT_NE(rows["/docs/GPL-3.txt"].note().find("clusters of 4096 Bytes then"), std::string::npos)
        << rows["/docs/GPL-3.txt"].note();

    const std::string dir = scratchDirectory() + "/uncertain";
    CommandResult recover = runCli("recover " + shellQuote(image.path()) + " --all --deep --paths -q -d " + shellQuote(dir));
    EXPECT_EQ(recover.status, 3) << recover.err;
    EXPECT_NE(recover.err.find("which its File Record does not confirm"), std::string::npos) << recover.err;
    std::ifstream in(dir + "/recovery-receipt.jsonl");
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j.value("source_path", "") == "/docs/GPL-2.txt") {
            seen = true;
            EXPECT_NE(j["status"], "complete") << j.dump();
        } else if (j.value("source_path", "") == "/docs/GPL-3.txt") {
            EXPECT_EQ(j["status"], "complete");
        }
    }
    EXPECT_TRUE(seen);
}
