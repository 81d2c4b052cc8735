// SPDX-License-Identifier: Apache-2.0
// Carving on real volumes: samples of every format written through ntfs-3g, deleted, and their
// records taken by new files (or the volume quick-formatted over them), so that only their
// contents are left. Each intact one is carved whole to its SHA-256 (the one written around a
// file in use too, its checksums holding across the gap), one whose rest is gone is cut short and
// never complete, and a file some record still names is not carved a second time. The
// same volumes through PhotoRec: every file it gets back exact, Vandrel does too. A scan saved
// and loaded again lists and recovers the same, and only from its own volume.
#include "fixture_set.h"
#include "sha256.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace vandrel;
using namespace vandrel::testing;

namespace {

std::string fileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return sha256Hex(bytes);
}

std::vector<nlohmann::json> jsonRows(const std::string& out) {
    std::vector<nlohmann::json> rows;
    for (const std::string& line : lines(out))
        rows.push_back(nlohmann::json::parse(line));
    return rows;
}

// The carved rows by the volume offset they begin at.
std::map<std::uint64_t, nlohmann::json> carvedByOffset(const std::vector<nlohmann::json>& rows) {
    std::map<std::uint64_t, nlohmann::json> carved;
    for (const nlohmann::json& r : rows)
        if (r["kind"] == "carved")
            carved[r["location"].get<std::uint64_t>()] = r;
    return carved;
}

// The receipt's entries by output file.
std::map<std::string, nlohmann::json> receiptOf(const std::string& dir) {
    std::map<std::string, nlohmann::json> entries;
    std::ifstream in(dir + "/recovery-receipt.jsonl");
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("output") && j["output"].is_string())
            entries[j["output"]] = j;
    }
    return entries;
}

std::string extensionOf(const nlohmann::json& row) {
    const std::string name = row["name"];
    return name.substr(name.rfind('.') + 1);
}

class Carving : public ::testing::TestWithParam<const char*> {};

TEST_P(Carving, EveryIntactFileIsCarvedWholeAndNothingTwice) {
    const BuiltCarveFixture& f = carveFixture(GetParam());
    CommandResult scan = runCli("scan " + shellQuote(f.image) + " --carve --paths --format json -q");
    // The fragmented sample is listed cut short: the list is whole, what it names is not.
    EXPECT_EQ(scan.status, 0) << scan.err;
    const auto rows = jsonRows(scan.out);
    const auto carved = carvedByOffset(rows);
    std::set<std::string> listedPaths;
    for (const nlohmann::json& r : rows)
        if (r["kind"] != "carved")
            listedPaths.insert(r["path"].get<std::string>() + r["name"].get<std::string>());

    std::size_t expectedCarved = 0;
    for (const CarveEntry& e : f.manifest) {
        auto it = carved.find(e.offset());
        switch (e.state) {
        case CarveState::DeletedRecordReused:
            if (!e.intact)
                continue;
            ++expectedCarved;
            ASSERT_NE(it, carved.end()) << e.name << " is not carved at " << e.offset();
            EXPECT_EQ(it->second["carved"], "whole") << e.name << ": " << it->second["note"];
            EXPECT_EQ(it->second["size"], e.size) << e.name;
            EXPECT_EQ(it->second["name"], "carved-" + std::to_string(e.offset()) + "." + extensionOf(it->second));
            EXPECT_TRUE(it->second["record"].is_null());
            break;
        case CarveState::Fragmented:
            // Written around a file still in use (found by its old record after the format): its
            // checksums hold across the gap, so both pieces are its own.
            ++expectedCarved;
            ASSERT_NE(it, carved.end()) << e.name << " is not carved at " << e.offset();
            EXPECT_EQ(it->second["carved"], "whole") << it->second["note"];
            EXPECT_EQ(it->second["size"], e.size) << e.name;
            EXPECT_NE(it->second["note"].get<std::string>().find("in 2 pieces"), std::string::npos)
                << it->second["note"];
            break;
        case CarveState::DeletedRecordSurvives:
        case CarveState::InUse:
            // Its record names it: listed by it (deleted, or lost after the format), never carved.
            EXPECT_EQ(it, carved.end()) << e.name << " is carved although a record names it";
            if (e.state == CarveState::DeletedRecordSurvives || std::string(GetParam()) == "carve-quick") {
                EXPECT_TRUE(listedPaths.count(e.path())) << e.path() << " is not listed by its record";
            }
            break;
        }
    }
    // Nothing but the samples: the fillers and notes of the volume are text in use or resident.
    EXPECT_EQ(carved.size(), expectedCarved) << scan.out;

    const std::string dir = scratchDirectory() + "/carved-" + GetParam();
    CommandResult recover = runCli("recover " + shellQuote(f.image) + " --all --carve -q -d " + shellQuote(dir));
    EXPECT_EQ(recover.status, 0) << recover.err;
    const auto receipt = receiptOf(dir);
    for (const CarveEntry& e : f.manifest) {
        auto it = carved.find(e.offset());
        if (it == carved.end())
            continue;
        const std::string output = "carved/" + extensionOf(it->second) + "/" + it->second["name"].get<std::string>();
        ASSERT_TRUE(receipt.count(output)) << output;
        EXPECT_EQ(receipt.at(output)["status"], "complete") << e.name;
        EXPECT_EQ(fileSha256(dir + "/" + output), e.sha256) << e.name;
    }
}

// The fragmented sample's second piece gone (its first cluster zeroed): what is left is carved
// cut short and recovers incomplete, as many bytes as its checksums vouch for and no padding.
TEST(CarvingCutShort, AFileWhoseRestIsGoneIsIncompleteNeverPadded) {
    const BuiltCarveFixture& f = carveFixture("carve-reused");
    const auto fragmented = std::find_if(f.manifest.begin(), f.manifest.end(),
                                         [](const CarveEntry& e) { return e.state == CarveState::Fragmented; });
    ASSERT_NE(fragmented, f.manifest.end());
    ASSERT_EQ(fragmented->extents.size(), 2u);
    const std::string image = scratchDirectory() + "/second-piece-gone.img";
    std::filesystem::copy_file(f.image, image, std::filesystem::copy_options::overwrite_existing);
    {
        std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(fragmented->extents[1].offset));
        const std::string zeros(4096, '\0');
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    CommandResult scan = runCli("scan " + shellQuote(image) + " --carve --format json -q");
    EXPECT_EQ(scan.status, 0) << scan.err;
    const auto carved = carvedByOffset(jsonRows(scan.out));
    auto it = carved.find(fragmented->offset());
    ASSERT_NE(it, carved.end());
    EXPECT_EQ(it->second["carved"], "cut short") << it->second["note"];
    const std::uint64_t kept = it->second["allocated"].get<std::uint64_t>();
    EXPECT_LE(kept, fragmented->extents[0].bytes);

    const std::string dir = scratchDirectory() + "/cut-short";
    CommandResult recover = runCli("recover " + shellQuote(image) + " --all --carve -q -d " + shellQuote(dir));
    EXPECT_EQ(recover.status, 3) << recover.err;
    const std::string output = "carved/png/" + it->second["name"].get<std::string>();
    const auto receipt = receiptOf(dir);
    ASSERT_TRUE(receipt.count(output)) << output;
    EXPECT_EQ(receipt.at(output)["status"], "incomplete");
    const auto written = std::filesystem::file_size(dir + "/" + output);
    EXPECT_LT(written, fragmented->size);
    EXPECT_GT(written, 0u);
    // The bytes written are the sample's own first bytes.
    std::ifstream sample(carveSamplesDirectory() + "/" + fragmented->name, std::ios::binary), got(dir + "/" + output,
                                                                                                   std::ios::binary);
    std::string a(written, '\0'), b(written, '\0');
    sample.read(a.data(), static_cast<std::streamsize>(written));
    got.read(b.data(), static_cast<std::streamsize>(written));
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Volumes, Carving, ::testing::Values("carve-reused", "carve-quick"),
                         [](const auto& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Every sample PhotoRec gets back exact, Vandrel gets back exact too, carved or by its record.
TEST(CarvingBesidePhotoRec, FindsEveryFilePhotoRecFindsExact) {
    for (const char* name : {"carve-reused", "carve-quick"}) {
        const BuiltCarveFixture& f = carveFixture(name);
        auto photorec = runPhotoRec(f.image, scratchDirectory());
        if (!photorec)
            GTEST_SKIP() << "photorec is not installed";
        std::set<std::string> theirs;
        for (const RecoveredFile& r : photorec->files)
            theirs.insert(r.sha256);
        const std::string dir = scratchDirectory() + "/beside-photorec-" + name;
        CommandResult recover =
            runCli("recover " + shellQuote(f.image) + " --all --carve --paths -q -d " + shellQuote(dir));
        EXPECT_NE(recover.status, 1) << recover.err;
        std::set<std::string> ours;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            if (entry.is_regular_file())
                ours.insert(fileSha256(entry.path().string()));
        std::size_t photorecExact = 0, vandrelExact = 0;
        for (const CarveEntry& e : f.manifest) {
            if (e.state == CarveState::InUse)
                continue;
            photorecExact += theirs.count(e.sha256);
            vandrelExact += ours.count(e.sha256);
            if (theirs.count(e.sha256)) {
                EXPECT_TRUE(ours.count(e.sha256)) << name << ": PhotoRec recovers " << e.name << " exact, Vandrel not";
            }
        }
        std::printf("%s: deleted samples recovered exact: PhotoRec %zu, Vandrel %zu\n", name, photorecExact,
                    vandrelExact);
        EXPECT_GE(vandrelExact, photorecExact);
    }
}

// A scan saved with --save lists the same rows from --load, and recovers the same bytes; held to
// another volume it is refused, and nothing is written.
TEST(SavedScans, ListTheSameRowsAndRecoverTheSameBytesFromTheirOwnVolumeOnly) {
    const BuiltCarveFixture& f = carveFixture("carve-reused");
    const std::string dir = scratchDirectory() + "/saved";
    std::filesystem::create_directories(dir);
    const std::string saved = dir + "/case.vandrel";
    CommandResult scan = runCli("scan " + shellQuote(f.image) + " --carve --paths --format json -q --save " +
                                shellQuote(saved));
    EXPECT_EQ(scan.status, 0) << scan.err;
    for (const char* format : {"json", "tsv", "body"}) {
        CommandResult direct = format == std::string("json")
                                   ? scan
                                   : runCli("scan " + shellQuote(f.image) + " --carve --paths -q --format " + format);
        CommandResult loaded = runCli("scan --load " + shellQuote(saved) + " --format " + format);
        EXPECT_EQ(loaded.status, 0) << loaded.err;
        EXPECT_EQ(loaded.out, direct.out) << format;
    }
    CommandResult filtered = runCli("scan --load " + shellQuote(saved) + " --name 'carved-*' --format json");
    EXPECT_EQ(jsonRows(filtered.out).size(), carvedByOffset(jsonRows(scan.out)).size());

    const std::string fresh = dir + "/fresh", fromSaved = dir + "/from-saved";
    runCli("recover " + shellQuote(f.image) + " --all --carve --paths -q -d " + shellQuote(fresh));
    CommandResult recover = runCli("recover --load " + shellQuote(saved) + " --all --paths -q -d " + shellQuote(fromSaved));
    EXPECT_EQ(recover.status, 0) << recover.err;
    auto hashes = [](const std::string& root) {
        std::map<std::string, std::string> out;
        for (const auto& [output, entry] : receiptOf(root))
            out[output] = entry.value("sha256", "") + " " + entry["status"].get<std::string>();
        return out;
    };
    EXPECT_EQ(hashes(fromSaved), hashes(fresh));
    EXPECT_FALSE(hashes(fromSaved).empty());

    // Another volume under another name: the same image with another serial number, as a volume
    // formatted again gets.
    const std::string other = dir + "/other.img", refusedDir = dir + "/refused";
    std::filesystem::copy_file(f.image, other);
    {
        std::fstream patch(other, std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(0x48);
        patch.put('\x5a');
    }
    CommandResult refused =
        runCli("recover " + shellQuote(other) + " --load " + shellQuote(saved) + " --all -q -d " + shellQuote(refusedDir));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("is not the volume"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("its serial number is"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(refusedDir));
    CommandResult listedAgainstOther = runCli("scan " + shellQuote(other) + " --load " + shellQuote(saved));
    EXPECT_EQ(listedAgainstOther.status, 1);

    // Saved over the examined image: refused before the scan, the image untouched.
    const std::string copy = dir + "/evidence.img";
    std::filesystem::copy_file(f.image, copy);
    const std::string before = fileSha256(copy);
    CommandResult overImage = runCli("scan " + shellQuote(copy) + " -q --save " + shellQuote(copy));
    EXPECT_EQ(overImage.status, 1);
    EXPECT_NE(overImage.err.find("would not be saved"), std::string::npos) << overImage.err;
    EXPECT_EQ(fileSha256(copy), before);

    // Not a saved scan at all: refused by what it is.
    CommandResult notOne = runCli("scan --load " + shellQuote(f.image));
    EXPECT_NE(notOne.status, 0);
    EXPECT_FALSE(notOne.err.empty());
}

// A cluster of free space that cannot be read costs the file it held and makes the list
// incomplete; a scan stopped with Ctrl-C is saved with what it found, and says so when loaded.
TEST(CarvingFaults, AnUnreadableClusterOrAStopIsSaidAndKept) {
    const BuiltCarveFixture& f = carveFixture("carve-reused");
    const auto victim = std::find_if(f.manifest.begin(), f.manifest.end(), [](const CarveEntry& e) {
        return e.state == CarveState::DeletedRecordReused && e.size > 3 * 4096;
    });
    ASSERT_NE(victim, f.manifest.end());
    const std::uint64_t bad = victim->offset() + 4096;
    CommandResult scan = runCli("scan " + shellQuote(f.image) + " --carve --format json",
                                underFaults(f.image, "VANDREL_FAIL_RANGES=" + std::to_string(bad) + "-" +
                                                         std::to_string(bad + 4096)));
    EXPECT_EQ(scan.status, 3) << scan.err;
    EXPECT_NE(scan.err.find("Warning : 4096 Bytes of free space could not be read (the first at byte offset " +
                            std::to_string(bad) + ") : files there are not carved."),
              std::string::npos)
        << scan.err;
    const auto carved = carvedByOffset(jsonRows(scan.out));
    auto it = carved.find(victim->offset());
    if (it != carved.end()) {
        EXPECT_EQ(it->second["carved"], "cut short") << it->second["note"];
    }
    // Every other sample is still carved whole.
    std::size_t whole = 0;
    for (const auto& [offset, row] : carved)
        whole += row["carved"] == "whole";
    std::size_t expected = 0;
    for (const CarveEntry& e : f.manifest)
        expected += (e.state == CarveState::DeletedRecordReused || e.state == CarveState::Fragmented) &&
                    e.offset() != victim->offset();
    EXPECT_EQ(whole, expected);

    const std::string saved = scratchDirectory() + "/stopped.vandrel";
    CommandResult stopped = runCli("scan " + shellQuote(f.image) + " --carve --format json -q --save " + shellQuote(saved),
                                   underFaults(f.image, "VANDREL_INTERRUPT_AT=" + std::to_string(40ull << 20)));
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    CommandResult loaded = runCli("scan --load " + shellQuote(saved) + " --format json");
    EXPECT_EQ(loaded.status, 3) << loaded.err;
    EXPECT_NE(loaded.err.find("was stopped before its end"), std::string::npos) << loaded.err;
    EXPECT_EQ(loaded.out, stopped.out);
}

} // namespace
