// SPDX-License-Identifier: Apache-2.0
// Records that a dying disk or an interrupted write left torn (a sector zero-filled by an imaging
// tool, or one left from an earlier write under the previous update sequence number), damaged
// attributes and an unreadable $Bitmap. Nothing from them may be called complete, and the scan
// counts what it could not list or tell and exits with 3.
#include "fixture_set.h"
#include "image_patch.h"
#include "le_bytes.h"

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

using namespace vandrel;
using namespace vandrel::testing;
using json = nlohmann::json;

namespace {

std::vector<const BuiltFixture*> allFixtures() {
    std::vector<const BuiltFixture*> out;
    for (const Variant& v : variants())
        out.push_back(&fixture(v));
    out.push_back(&windowsFixture());
    return out;
}

// Where byte `offset` of record `record` lies on the volume, through the MFT's extents.
std::uint64_t volumeOffsetOf(const PatchedImage& image, std::uint64_t record, std::uint64_t offset) {
    const std::uint64_t at = record * image.state().volume->recordSize() + offset;
    for (const auto& e : image.state().volume->mftMap().extents())
        if (at >= e.streamOffset && at < e.streamOffset + e.length && e.volumeOffset >= 0)
            return static_cast<std::uint64_t>(e.volumeOffset) + (at - e.streamOffset);
    throw std::runtime_error("record " + std::to_string(record) + " is not mapped");
}

std::string listedName(const ManifestEntry& e) {
    std::string name = e.nameLost ? "record-" + std::to_string(e.record) : e.name;
    return e.stream.empty() ? name : name + ":" + e.stream;
}

enum class Tear { ZeroFilled, Stale };

struct Torn {
    std::size_t records = 0;
    std::string firstName; // the name the first torn record held
};

// Tears 512-byte block `block` (from 1) of every deleted file's record of the image.
Torn tear(PatchedImage& image, const BuiltFixture& fixture, std::size_t block, Tear how) {
    std::set<std::uint64_t> records;
    std::map<std::uint64_t, std::string> names;
    for (const ManifestEntry& e : fixture.manifest)
        if (e.deleted && !e.directory && !e.reused && e.stream.empty()) {
            records.insert(e.record);
            names[e.record] = e.name;
        }
    Torn torn;
    for (std::uint64_t record : records) {
        std::uint64_t start = volumeOffsetOf(image, record, 0);
        auto header = image.readBytes(start, 8);
        std::uint16_t usn = static_cast<std::uint16_t>(getLe(image.readBytes(start + getLe(header, 4, 2), 2), 0, 2));
        std::vector<std::uint8_t> sector(512, 0);
        if (how == Tear::Stale) {
            // Other bytes, stamped with the number the record had before its last write.
            std::fill(sector.begin(), sector.end() - 2, 0xA5);
            putLe(sector, 510, static_cast<std::uint16_t>(usn - 1), 2);
        }
        image.patchBytes(volumeOffsetOf(image, record, (block - 1) * 512), sector);
        if (torn.records++ == 0)
            torn.firstName = names[record];
    }
    return torn;
}

} // namespace

// Every block after the first of every deleted file's record, in turn, in every fixture: what
// `recover --all` calls complete is the file as it was, and every torn record is counted.
TEST(TornRecords, NoFileFromATornRecordIsCalledComplete) {
    struct Case {
        const char* name;
        Tear how;
        bool everyBlock; // else the second block only
    };
    const Case cases[] = {{"zero-filled", Tear::ZeroFilled, true}, {"stale", Tear::Stale, false}};
    for (const BuiltFixture* fixture : allFixtures()) {
        for (const Case& c : cases) {
            PatchedImage probe(*fixture);
            const std::size_t blocks = c.everyBlock ? probe.state().volume->recordSize() / 512 : 2;
            for (std::size_t block = 2; block <= blocks; ++block) {
                SCOPED_TRACE(fixture->image + ", " + c.name + " block " + std::to_string(block));
                PatchedImage image(*fixture);
                Torn torn = tear(image, *fixture, block, c.how);
                ASSERT_GT(torn.records, 0u);

                CommandResult scan = runCli("scan " + shellQuote(image.path()));
                EXPECT_EQ(scan.status, 3) << scan.err;
                EXPECT_NE(scan.err.find("Warning : " + std::to_string(torn.records) + " File Records are damaged"),
                          std::string::npos)
                    << scan.err;
                // The log names what the records held when their first block is whole.
                EXPECT_NE(scan.err.find("held the deleted file \""), std::string::npos) << scan.err;

                std::string dir = scratchDirectory() + "/out";
                CommandResult all = runCli("recover " + shellQuote(image.path()) + " --all -d " + shellQuote(dir));
                EXPECT_EQ(all.status, 3) << all.err;
                std::map<std::string, const ManifestEntry*> expected; // by "record listed-name"
                for (const ManifestEntry& e : fixture->manifest)
                    if (e.deleted && !e.directory && !e.reused)
                        expected[std::to_string(e.record) + " " + listedName(e)] = &e;
                std::ifstream receipt(dir + "/recovery-receipt.jsonl");
                std::string line;
                std::size_t complete = 0, other = 0;
                while (std::getline(receipt, line)) {
                    json j = json::parse(line);
                    if (j["status"] != "complete") {
                        ++other;
                        continue;
                    }
                    ++complete;
                    std::string source = j["source_path"];
                    std::string key =
                        std::to_string(j["record"].get<std::uint64_t>()) + " " + source.substr(source.rfind('/') + 1);
                    auto it = expected.find(key);
                    if (it == expected.end()) {
                        // Listed from the extension records of a torn base record: whole only
                        // when they hold one of the deleted files' streams, as it was.
                        EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const auto& e) {
                            return e.second->intact && e.second->sha256 == j["sha256"];
                        })) << line;
                    } else if (it->second->intact) { // else its clusters hold another file's bytes now
                        EXPECT_EQ(j["sha256"], it->second->sha256) << line;
                    }
                }
                // The sweep's figures, for whoever reads the log of the run.
                std::printf("torn records: %s, %s block %zu: %zu records torn, %zu files complete, %zu not\n",
                            std::filesystem::path(fixture->image).filename().c_str(), c.name, block, torn.records,
                            complete, other);
            }
        }
    }
}

// A single recovery of a torn record refuses it as damaged, naming the block.
TEST(TornRecords, SingleRecoveryRefusesATornRecord) {
    PatchedImage image(fixture(variants()[0]));
    const ManifestEntry& note = image.entry("note.txt");
    image.patchBytes(volumeOffsetOf(image, note.record, 512), std::vector<std::uint8_t>(512, 0));
    std::string out = scratchDirectory() + "/note.txt";
    CommandResult r =
        runCli("recover " + shellQuote(image.path()) + " " + std::to_string(note.record) + " -o " + shellQuote(out));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("Sector n\u00B02 is corrupt !"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

namespace {

// The volume's byte ranges ("A-B,C-D") that hold $Bitmap's clusters, from record 6's run list.
std::string bitmapRanges(PatchedImage& image) {
    const scan::VolumeState& s = image.state();
    std::string ranges;
    image.patchRecord(6, [&](std::vector<std::uint8_t>& fixed) {
        auto data = ntfs::findAttribute(fixed, ntfs::layout::attr::kData, false);
        auto runs = ntfs::decodeRunList(ntfs::runListBytes(data));
        ASSERT_TRUE(runs);
        for (const ntfs::Run& run : *runs) {
            std::uint64_t from = static_cast<std::uint64_t>(run.lcn) * s.volume->bytesPerCluster();
            ranges += (ranges.empty() ? "" : ",") + std::to_string(from) + "-" +
                      std::to_string(from + run.clusters * s.volume->bytesPerCluster());
        }
    });
    return ranges;
}

// Ends the record's $DATA attribute at 0x28 bytes, before the sizes of a non-resident one.
void cutDataHeader(std::vector<std::uint8_t>& r) {
    std::size_t data = attributeOffset(r, ntfs::layout::attr::kData);
    ASSERT_NE(data, 0u);
    ASSERT_EQ(r[data + ntfs::layout::attr::kNonResident], 1);
    putLe(r, data + ntfs::layout::attr::kLength, 0x28, 4);
    putLe(r, data + 0x28, 0xFFFFFFFF, 4);
}

// Cuts the record's first attribute of `type` to `length` bytes, the attributes after it moved up
// (the record's used size with them): the walk then reads on, and only the cut field is damaged.
void shrinkAttribute(std::vector<std::uint8_t>& r, std::uint32_t type, std::size_t length) {
    auto u32At = [&r](std::size_t at) {
        return static_cast<std::size_t>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | std::uint32_t{r[at + 3]} << 24);
    };
    constexpr std::size_t kBytesInUse = 0x18; // of the record header
    const std::size_t at = attributeOffset(r, type);
    ASSERT_NE(at, 0u);
    const std::size_t old = u32At(at + ntfs::layout::attr::kLength);
    ASSERT_LT(length, old);
    r.erase(r.begin() + static_cast<std::ptrdiff_t>(at + length), r.begin() + static_cast<std::ptrdiff_t>(at + old));
    r.insert(r.end(), old - length, 0);
    putLe(r, at + ntfs::layout::attr::kLength, length, 4);
    putLe(r, kBytesInUse, u32At(kBytesInUse) - (old - length), 4);
}

// Sets the length field of the record's first attribute of `type`.
std::function<void(std::vector<std::uint8_t>&)> attributeLength(std::uint32_t type, std::uint32_t length) {
    return [type, length](std::vector<std::uint8_t>& r) {
        const std::size_t at = attributeOffset(r, type);
        ASSERT_NE(at, 0u);
        putLe(r, at + ntfs::layout::attr::kLength, length, 4);
    };
}

} // namespace

// Every way an attribute header can be damaged, in a deleted file's record: the scan never lists
// the file as if whole, nor skips it silently. The record is counted as damaged, or (the damage
// past its times, its name gone) its data is listed as "record-N" with the damage noted; exit 3.
TEST(DamagedRecords, DamagedAttributeHeadersAreCounted) {
    namespace attr = ntfs::layout::attr;
    struct Case {
        const char* name;
        const char* file;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"a length with a high half", "note.txt", [](auto& r) {
             const std::size_t si = attributeOffset(r, attr::kStandardInformation);
             r[si + attr::kLength + 2] = 0x01;
         }},
        {"a length under the common header", "note.txt", attributeLength(attr::kStandardInformation, 8)},
        {"a length past the record", "note.txt", attributeLength(attr::kFileName, 0x1000)},
        {"$STANDARD_INFORMATION cut inside its times", "note.txt",
         [](auto& r) { shrinkAttribute(r, attr::kStandardInformation, 0x30); }},
        {"$FILE_NAME cut inside its name", "letter-2009.txt",
         [](auto& r) { shrinkAttribute(r, attr::kFileName, ntfs::layout::file_name::kName + 4); }},
        {"$DATA cut before its sizes", "report.pdf", cutDataHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedImage image(fixture(variants()[0]));
        image.patchRecord(image.entry(c.file).record, c.damage);
        CommandResult scan = runCli("scan " + shellQuote(image.path()));
        EXPECT_EQ(scan.status, 3) << scan.err;
        // Counted, or (its name gone, its data still there) listed as "record-N" with the damage said.
        const bool counted = scan.err.find("Warning : 1 File Records are damaged") != std::string::npos;
        const bool noted = scan.err.find("Warning : 1 deleted files are listed from File Records whose "
                                         "attributes end in damage") != std::string::npos;
        EXPECT_TRUE(counted != noted) << scan.err;
        EXPECT_EQ(scan.out.find(c.file), std::string::npos) << scan.out;
        if (noted) {
            EXPECT_NE(scan.out.find("record-" + std::to_string(image.entry(c.file).record)), std::string::npos);
        }
    }
}

// A directory's record is read by the path lookups as by the scan: a damaged attribute header
// before its name leaves the name unknown ("*"), never a name read past the damage.
TEST(DamagedRecords, PathsStopAtADirectoryWhoseAttributesAreDamaged) {
    PatchedImage image(fixture(variants()[0]));
    const ManifestEntry& docs = image.entry("docs");
    image.patchRecord(docs.record, [](std::vector<std::uint8_t>& r) {
        const std::size_t si = attributeOffset(r, ntfs::layout::attr::kStandardInformation);
        r[si + ntfs::layout::attr::kLength + 2] = 0x01;
    });
    CommandResult scan = runCli("scan " + shellQuote(image.path()) + " --paths --format json");
    ASSERT_EQ(scan.status, 0) << scan.err;
    const ManifestEntry& letter = image.entry("letter-2009.txt");
    ASSERT_EQ(letter.parent, "/docs/letters");
    bool seen = false;
    for (const std::string& line : lines(scan.out)) {
        json row = json::parse(line);
        if (row["record"] != letter.record)
            continue;
        seen = true;
        EXPECT_EQ(row["path"], "*/letters/") << line;
    }
    EXPECT_TRUE(seen) << scan.out;
}

// What the list cannot say for certain is said, and the scan's exit status is 3: a deleted
// file's record whose first attribute's length is damaged (counted, not silently dropped), and a
// $Bitmap whose record or clusters cannot be read (the overwritten column is blank).
TEST(DamagedRecords, WhatTheListCannotSayIsReported) {
    struct Case {
        const char* name;
        std::function<std::string(PatchedImage&)> damage; // returns what to add to the environment
        const char* says;
    };
    const Case cases[] = {
        {"a length with a high half",
         [](PatchedImage& image) {
             image.patchRecord(image.entry("note.txt").record, [](std::vector<std::uint8_t>& r) {
                 std::size_t si = attributeOffset(r, ntfs::layout::attr::kStandardInformation);
                 r[si + ntfs::layout::attr::kLength + 2] = 0x01;
             });
             return std::string();
         },
         "Warning : 1 File Records are damaged"},
        {"a $DATA header cut before its sizes",
         [](PatchedImage& image) {
             image.patchRecord(image.entry("report.pdf").record, cutDataHeader);
             return std::string();
         },
         "Warning : 1 File Records are damaged"},
        {"$Bitmap's record torn",
         [](PatchedImage& image) {
             image.patchBytes(volumeOffsetOf(image, 6, 512), std::vector<std::uint8_t>(512, 0));
             return std::string();
         },
         "whether their clusters were reused is not known"},
        {"$Bitmap's clusters unreadable",
         [](PatchedImage& image) {
             return "ASAN_OPTIONS=" + asanOptions("verify_asan_link_order=0:detect_leaks=0") +
                    " LD_PRELOAD=" + shellQuote(VANDREL_FAILING_READS) +
                    " VANDREL_FAIL_FILE=" + shellQuote(image.path()) + " VANDREL_FAIL_RANGES=" + bitmapRanges(image);
         },
         "Warning : The volume's $Bitmap could not be read for "},
    };
    const bool preloads =
        runCommand("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shellQuote(VANDREL_FAILING_READS) + " true")
            .status == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedImage image(fixture(variants()[0]));
        std::string environment = c.damage(image);
        if (!preloads && environment.find("LD_PRELOAD") != std::string::npos)
            continue; // the failing-reads library cannot be preloaded here
        CommandResult scan = runCli("scan " + shellQuote(image.path()), environment);
        EXPECT_EQ(scan.status, 3) << scan.err;
        EXPECT_NE(scan.err.find(c.says), std::string::npos) << scan.err;
    }
}

// A $DATA header cut before its sizes is no empty file: the scan does not list it as one (it is
// damage), and its recovery stops as on a damaged record, writing nothing.
TEST(DamagedRecords, ACutDataHeaderIsNoEmptyFile) {
    PatchedImage image(fixture(variants()[0]));
    const ManifestEntry& report = image.entry("report.pdf");
    image.patchRecord(report.record, cutDataHeader);
    CommandResult scan = runCli("scan " + shellQuote(image.path()));
    EXPECT_EQ(scan.status, 3) << scan.err;
    EXPECT_EQ(scan.out.find("report.pdf"), std::string::npos) << scan.out;
    std::string out = scratchDirectory() + "/report.pdf";
    CommandResult one =
        runCli("recover " + shellQuote(image.path()) + " " + std::to_string(report.record) + " -o " + shellQuote(out));
    EXPECT_EQ(one.status, 4) << one.err;
    EXPECT_NE(one.err.find("The Data Attribute is cut short"), std::string::npos) << one.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}
