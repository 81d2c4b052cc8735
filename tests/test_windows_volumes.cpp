// SPDX-License-Identifier: Apache-2.0
// Volumes as Windows leaves them: files whose attributes span several records through an
// attribute list, data held only in an extension record, named streams, parents whose records
// were reused. Checked against the builder's manifest, The Sleuth Kit, and damaged copies.
#include "fixture_set.h"
#include "image_patch.h"
#include "le_bytes.h"
#include "sha256.h"

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

using namespace vandrel;
using namespace vandrel::testing;
using nlohmann::json;

namespace {

const BuiltFixture& windows() {
    return windowsFixture();
}

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fileSha(const std::string& path) {
    return sha256Hex(fileBytes(path));
}

// The rows of `scan --paths --format json`, by name ("name" or "name:stream").
std::map<std::string, json> scanRows(const std::string& image) {
    CommandResult r = runCli("scan " + shellQuote(image) + " --paths --format json");
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, json> rows;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        json row = json::parse(line); // throws, failing the test, on invalid JSON
        rows[row["name"].get<std::string>()] = row;
    }
    return rows;
}

// A file whose records kept no name is listed by its record number.
std::string listedName(const ManifestEntry& e) {
    return e.nameLost ? "record-" + std::to_string(e.record) : e.name;
}

std::string rowName(const ManifestEntry& e) {
    return e.stream.empty() ? listedName(e) : listedName(e) + ":" + e.stream;
}

std::string target(const ManifestEntry& e) {
    return std::to_string(e.record) + (e.stream.empty() ? "" : ":" + e.stream);
}

const ManifestEntry& entry(const std::string& name) {
    for (const ManifestEntry& e : windows().manifest)
        if (e.name == name && e.stream.empty())
            return e;
    throw std::runtime_error("no " + name + " in the manifest");
}

// Deleted files and their streams, as the manifest has them.
std::vector<ManifestEntry> expectedRows() {
    std::vector<ManifestEntry> out;
    for (const ManifestEntry& e : windows().manifest)
        if (e.deleted && !e.directory && !e.reused)
            out.push_back(e);
    return out;
}

json receiptEntry(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return json::parse(line);
}

} // namespace

TEST(WindowsVolume, ListsEveryFileAndStreamOnceWithItsPathConfidence) {
    auto rows = scanRows(windows().image);
    auto expected = expectedRows();
    EXPECT_EQ(rows.size(), expected.size()); // extension records are never rows of their own
    for (const ManifestEntry& e : expected) {
        SCOPED_TRACE(rowName(e));
        ASSERT_TRUE(rows.count(rowName(e)));
        const json& row = rows[rowName(e)];
        EXPECT_EQ(row["record"], e.record);
        EXPECT_EQ(row["stream"], e.stream);
        EXPECT_EQ(row["size"], e.size);
        EXPECT_EQ(row["overwritten_percent"], 0);
    }
    struct Case {
        std::string name;
        const char* confidence;
        const char* pathEnd;
    };
    const Case cases[] = {
        {"listed.bin", "exact", "/winlike/"},
        {"record-" + std::to_string(entry("manystreams.txt").record), "unknown", "*/"},
        {"kid.txt", "parent deleted", "/oldparent/"},
        {"child.txt", "parent reused", "*/"}, // its directory's record holds a file now
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows[c.name]["path_confidence"], c.confidence);
        EXPECT_TRUE(rows[c.name]["path"].get<std::string>().ends_with(c.pathEnd)) << rows[c.name]["path"];
    }

    // Every deleted file and stream The Sleuth Kit names is listed, and icat reads the same
    // contents the manifest holds.
    CommandResult fls = runCommand("fls -rdp -o 0 " + shellQuote(windows().image));
    if (fls.status != 0)
        GTEST_SKIP() << "fls is not available";
    std::istringstream lines(fls.out);
    std::string line;
    int named = 0;
    while (std::getline(lines, line)) {
        if (!line.starts_with("-/r") || line.find("OrphanFile-") != std::string::npos)
            continue;
        std::string path = line.substr(line.find('\t') + 1);
        std::string name = path.substr(path.rfind('/') + 1);
        EXPECT_TRUE(rows.count(name)) << line;
        ++named;
        std::string inode = line.substr(6, line.find(':') - 6); // "-/r * 69-128-5:\t..."
        CommandResult icat = runCommand("icat -o 0 " + shellQuote(windows().image) + " " + inode + " | sha256sum");
        for (const ManifestEntry& e : expected)
            if (rowName(e) == name) {
                EXPECT_EQ(icat.out.substr(0, 64), e.sha256) << line;
            }
    }
    EXPECT_EQ(named, std::count_if(expected.begin(), expected.end(), [](const ManifestEntry& e) { return !e.nameLost; }));
}

TEST(WindowsVolume, EveryFileAndStreamRecoversExactly) {
    std::string dir = scratchDirectory();
    for (const ManifestEntry& e : expectedRows()) {
        SCOPED_TRACE(target(e));
        std::string out = dir + "/" + std::to_string(e.record) + "-" + e.stream + ".bin";
        CommandResult r =
            runCli("recover " + shellQuote(windows().image) + " " + shellQuote(target(e)) + " -o " + shellQuote(out));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fileSha(out), e.sha256);
    }
    // --all writes a named stream beside its file, as name_stream.
    std::string all = dir + "/all";
    CommandResult r = runCli("recover " + shellQuote(windows().image) + " --all -d " + shellQuote(all));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const ManifestEntry& e : expectedRows()) {
        std::string name = e.stream.empty() ? listedName(e) : listedName(e) + "_" + e.stream;
        EXPECT_EQ(fileSha(all + "/" + name), e.sha256) << name;
    }

    // An extension record is not a file: its base is named instead.
    CommandResult extension =
        runCli("recover " + shellQuote(windows().image) + " " + std::to_string(entry("moved.bin").record + 1) + " -o " +
               shellQuote(dir + "/piece.bin"));
    EXPECT_EQ(extension.status, 1);
    EXPECT_NE(extension.err.find("only extends File Record " + std::to_string(entry("moved.bin").record)),
              std::string::npos)
        << extension.err;
    CommandResult noStream =
        runCli("recover " + shellQuote(windows().image) + " " + std::to_string(entry("streams.txt").record) +
               ":nothing -o " + shellQuote(dir + "/x"));
    EXPECT_EQ(noStream.status, 1);
    EXPECT_NE(noStream.err.find("no stream named nothing"), std::string::npos) << noStream.err;
}

// Deleting through some drivers drops the attribute list's last entries: the extension
// records found by their base reference still bring the whole file back, from a scan as from a
// single recovery that has no scan behind it.
TEST(WindowsVolume, ShortAttributeListIsCompletedByBaseReference) {
    PatchedImage image(windows());
    const ManifestEntry& listed = entry("listed.bin");
    image.patchRecord(listed.record, [](std::vector<std::uint8_t>& r) {
        std::size_t list = attributeOffset(r, ntfs::layout::attr::kAttributeList);
        ASSERT_NE(list, 0u);
        ASSERT_EQ(r[list + 8], 1) << "the fixture's attribute list is non-resident";
        std::uint64_t size = getLe(r, list + 0x30, 2);
        putLe(r, list + 0x30, size - 0x20, 8); // the last entry: the piece in the extension record
        putLe(r, list + 0x38, size - 0x20, 8);
    });
    auto rows = scanRows(image.path());
    ASSERT_TRUE(rows.count("listed.bin"));
    EXPECT_EQ(rows["listed.bin"]["size"], listed.size);

    std::string dir = scratchDirectory();
    CommandResult one = runCli("recover " + shellQuote(image.path()) + " " + std::to_string(listed.record) + " -o " +
                               shellQuote(dir + "/one.bin"));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.err.find("Attribute List incomplete"), std::string::npos);
    EXPECT_EQ(fileSha(dir + "/one.bin"), listed.sha256);
    CommandResult all = runCli("recover " + shellQuote(image.path()) + " --all -d " + shellQuote(dir + "/all"));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(fileSha(dir + "/all/listed.bin"), listed.sha256);
}

// A base record given to another file leaves its extension records behind: they are listed as a
// file of their own, and what they hold is written with the part they do not hold reported
// missing, never as the whole file.
TEST(WindowsVolume, ExtensionRecordsWhoseBaseIsGoneAreListedAndRecoveredAsPieces) {
    PatchedImage image(windows());
    const ManifestEntry& listed = entry("listed.bin");
    image.patchRecord(listed.record, [](std::vector<std::uint8_t>& r) {
        r[0x16] = 1; // in use again
        r[0x10] = static_cast<std::uint8_t>(r[0x10] + 5);
    });
    auto rows = scanRows(image.path());
    EXPECT_FALSE(rows.count("listed.bin"));
    const json* orphan = nullptr;
    for (const auto& [name, row] : rows)
        if (row["note"].get<std::string>().find("extension records of File Record") != std::string::npos)
            orphan = &row;
    ASSERT_TRUE(orphan);
    EXPECT_EQ((*orphan)["name"], "record-" + std::to_string((*orphan)["record"].get<std::uint64_t>()) + ".bin");
    EXPECT_NE((*orphan)["note"].get<std::string>().find("File Record " + std::to_string(listed.record)), std::string::npos);

    std::string dir = scratchDirectory();
    CommandResult r =
        runCli("recover " + shellQuote(image.path()) + " " + std::to_string((*orphan)["record"].get<std::uint64_t>()) +
               " -o " + shellQuote(dir + "/piece.bin") + " --receipt " + shellQuote(dir + "/receipt.jsonl"));
    EXPECT_EQ(r.status, 3) << r.err;
    json receipt = receiptEntry(dir + "/receipt.jsonl");
    EXPECT_EQ(receipt["status"], "incomplete");
    ASSERT_FALSE(receipt["missing"].empty());
    // Everything before the extension record's piece is missing; what follows is the file's.
    std::uint64_t pieceStart = receipt["missing"][0][1];
    EXPECT_EQ(receipt["missing"][0][0], 0);
    std::vector<std::uint8_t> piece = fileBytes(dir + "/piece.bin");
    std::vector<std::uint8_t> original = patternedContents("listed.bin", listed.size);
    ASSERT_GT(piece.size(), pieceStart);
    ASSERT_GE(piece.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin() + static_cast<std::ptrdiff_t>(pieceStart), original.end(),
                           piece.begin() + static_cast<std::ptrdiff_t>(pieceStart)));
}

// Clusters the volume has given to another file since the deletion: 100 % in the list, and a
// recovery that says so.
TEST(WindowsVolume, ReusedClustersShowInTheListAndTheRecovery) {
    PatchedImage image(windows());
    const ManifestEntry& moved = entry("moved.bin");
    const scan::VolumeState& state = image.state();
    // Where moved.bin's clusters are: its $DATA lies in the extension record after its base.
    std::vector<std::uint8_t> extension = image.readBytes(image.location(moved.record + 1), state.volume->recordSize());
    std::size_t data = attributeOffset(extension, ntfs::layout::attr::kData);
    ASSERT_NE(data, 0u);
    std::vector<std::uint8_t> attribute(extension.begin() + static_cast<std::ptrdiff_t>(data), extension.end());
    auto runs = ntfs::decodeRunList(ntfs::runListBytes(attribute));
    ASSERT_TRUE(runs && runs->size() == 1);
    // And where the bitmap's bits for them are: $Bitmap's first run.
    std::vector<std::uint8_t> bitmapRecord = image.readBytes(image.location(6), state.volume->recordSize());
    std::size_t bitmapData = attributeOffset(bitmapRecord, ntfs::layout::attr::kData);
    std::vector<std::uint8_t> bitmapAttribute(bitmapRecord.begin() + static_cast<std::ptrdiff_t>(bitmapData), bitmapRecord.end());
    auto bitmapRuns = ntfs::decodeRunList(ntfs::runListBytes(bitmapAttribute));
    ASSERT_TRUE(bitmapRuns && !bitmapRuns->empty());
    std::uint64_t bitmapAt = static_cast<std::uint64_t>(bitmapRuns->front().lcn) * state.volume->bytesPerCluster();
    for (std::uint64_t c = static_cast<std::uint64_t>(runs->front().lcn); c < runs->front().lcn + runs->front().clusters; ++c) {
        std::uint8_t byte = image.readBytes(bitmapAt + c / 8, 1)[0];
        image.patchBytes(bitmapAt + c / 8, {static_cast<std::uint8_t>(byte | (1u << (c % 8)))});
    }

    auto rows = scanRows(image.path());
    EXPECT_EQ(rows["moved.bin"]["overwritten_percent"], 100);
    EXPECT_EQ(rows["listed.bin"]["overwritten_percent"], 0);
    std::string dir = scratchDirectory();
    CommandResult r = runCli("recover " + shellQuote(image.path()) + " " + std::to_string(moved.record) + " -o " +
                             shellQuote(dir + "/moved.bin") + " --receipt " + shellQuote(dir + "/receipt.jsonl"));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(receiptEntry(dir + "/receipt.jsonl")["status"], "overwritten");
}
