// SPDX-License-Identifier: Apache-2.0
// What a recovery writes and what it says about it: every byte read, sparse or missing, never a
// byte onto the examined volume, receipts that match the files, and the exit codes a script sees.
#include "failing_volume.h"
#include "fixture_set.h"
#include "image/source.h"
#include "image_patch.h"
#include "le_bytes.h"
#include "recording_reporter.h"
#include "sha256.h"

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "platform/text.h"
#include "recovery/file_writer.h"
#include "recovery/output_names.h"
#include "recovery/recovery_engine.h"
#include "scan/scan_engine.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

using namespace vandrel;
using namespace vandrel::testing;
namespace fs = std::filesystem;

namespace {

// The tests share this one built fixture and take their expected records, sizes and hashes from
// its manifest, so changes belong on a PatchedImage or a copy, not here.
const BuiltFixture& base() {
    return fixture(variants()[0]);
}

// A file that cannot be opened gives an empty vector, the same as an empty file. Check that the
// file exists first where the difference matters.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one recovery left behind. If the scan or the record's recovery fails, `result` keeps its
// default value and `path` stays empty, while `reporter` still holds what was logged up to then.
struct Written {
    recovery::WriteResult result;
    RecordingReporter reporter;
    std::string path;
};

// Recovers the record at `location` and writes it, reading through `opener`.
Written recoverAndWrite(const PatchedImage& image, std::uint64_t location, platform::VolumeOpener& opener) {
    // Three steps in a fixed order: the scan fills `state`, recoverRecord plans the file from it,
    // and writeRecoveredFile carries the plan out. The opener goes to the scan alone, so the later
    // reads reach a FailingOpener through what the scan put in `state`.
    Written w;
    scan::VolumeState state;
    if (scan::ScanBtnClick({image.path(), false, true, {}, {}}, w.reporter, state, opener) != scan::ScanOutcome::Completed)
        return w;
    auto file = recovery::recoverRecord(location, state, w.reporter);
    if (!file)
        return w;
    // Tests hold two results at once and compare their files. That works as long as
    // scratchDirectory gives a new directory per call; with a shared one the second out.bin would
    // replace the first.
    w.path = scratchDirectory() + "/out.bin";
    recovery::WriteOptions options;
    // The tests compare `result.sha256` with the manifest, so the hash has to be asked for.
    options.hash = true;
    w.result = recovery::writeRecoveredFile(*file, w.path, state, w.reporter, options);
    return w;
}

// The receipt is read as JSON Lines, one object per line. A missing receipt gives an empty vector
// and no error, so callers must also compare the count of lines with what they expect.
std::vector<nlohmann::json> receiptOf(const std::string& dir) {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir + "/recovery-receipt.jsonl");
    std::string line;
    while (std::getline(in, line))
        out.push_back(nlohmann::json::parse(line)); // throws, failing the test, on invalid JSON
    return out;
}

} // namespace

// Recovers the same file twice, first undisturbed and then with a failing range, and derives the
// expected damaged output from the good one.
TEST(RecoveredBytes, ABadSectorCostsOnlyThatSector) {
    PatchedImage image(base());
    const auto& report = image.entry("report.pdf");
    std::uint64_t location = image.location(report.record);
    image::SystemVolumeOpener system;
    // The control: the undamaged image must recover completely with the manifest's hash, or the
    // comparison with the damaged run would prove nothing.
    Written whole = recoverAndWrite(image, location, system);
    ASSERT_EQ(whole.result.status, recovery::RecoveryStatus::Complete);
    ASSERT_EQ(whole.result.sha256, report.sha256);

    // A separate state, used just to learn where the file's first extent lies on the volume. The
    // failing range is given in volume offsets, while the results are in file offsets.
    scan::VolumeState state = image.state();
    RecordingReporter quiet;
    auto file = recovery::recoverRecord(location, state, quiet);
    ASSERT_TRUE(file && !file->resident);
    // The first extent's byte offset on the volume. File offset 8192 is then `start + 8192`,
    // provided this extent covers at least the file's first 8704 bytes.
    std::uint64_t start = file->plan.extents.at(0).volumeOffset;
    FailingOpener failing({{start + 8192, 512}});
    Written damaged = recoverAndWrite(image, location, failing);

    EXPECT_EQ(damaged.result.status, recovery::RecoveryStatus::Incomplete);
    ASSERT_EQ(damaged.result.missing.size(), 1u);
    EXPECT_EQ(damaged.result.missing[0].offset, 8192u);
    EXPECT_EQ(damaged.result.missing[0].length, 512u);
    // Zeros put in place of unreadable bytes do not count as read, so the total falls short by
    // exactly the 512 bytes of the bad sector.
    EXPECT_EQ(damaged.result.bytesRead, report.size - 512);
    std::vector<std::uint8_t> expected = fileBytes(whole.path);
    // Sector 8192 to 8703 becomes zeros and the rest stays. Comparing whole vectors also checks
    // the length: the output must keep its full size so that later bytes stay at their offsets.
    std::fill(expected.begin() + 8192, expected.begin() + 8704, 0);
    EXPECT_EQ(fileBytes(damaged.path), expected);
    // The message gives the place twice: $2000 is 8192 within the file, and the second offset is
    // the same sector counted from the start of the volume.
    EXPECT_TRUE(damaged.reporter.logged(
        "Warning : Unable to read 512 Bytes at offset $2000 of the file (read error: Input/output error, at volume "
        "offset $" +
            platform::hexUpper(start + 8192) + ") : zeros written instead",
        platform::Severity::Warning));
    EXPECT_FALSE(damaged.reporter.logged("File Recovered", platform::Severity::Success));
    EXPECT_EQ(damaged.reporter.boxes.back().severity, platform::Severity::Warning);

    // A bad region of many sectors is one missing range, not one per sector.
    FailingOpener region({{start + 4096, 32768}});
    // 32768 bytes are 64 sectors of 512. They cover file offsets 4096 to 36863, so neighbouring
    // failures have to be merged into one entry.
    Written wide = recoverAndWrite(image, location, region);
    ASSERT_EQ(wide.result.missing.size(), 1u);
    EXPECT_EQ(wide.result.missing[0].offset, 4096u);
    EXPECT_EQ(wide.result.missing[0].length, 32768u);
}

// Patches the sizes and the starting cluster of one $DATA attribute in turn. The steps share one
// image, so each relies on the fields the steps before it left or restored.
TEST(RecoveredBytes, RunListsDataSizesAndHoles) {
    PatchedImage image(base());
    const auto& report = image.entry("report.pdf");
    const auto& note = image.entry("note.txt");
    const auto& sparse = image.entry("sparse.bin");
    image::SystemVolumeOpener opener;
    // Sets the two size fields of a non-resident attribute header: data size at 0x30 and
    // initialized size at 0x38, both 8 bytes little-endian. The allocated size and the run list
    // are left alone, so the header can be made to disagree with the clusters.
    auto patchSizes = [&](std::uint64_t record, std::uint64_t dataSize, std::uint64_t initialized) {
        image.patchRecord(record, [&](std::vector<std::uint8_t>& r) {
            std::size_t at = attributeOffset(r, ntfs::layout::attr::kData);
            putLe(r, at + 0x30, dataSize, 8);
            putLe(r, at + 0x38, initialized, 8);
        });
    };

    // The data size says more than the runs hold: the rest is missing, never silent zeros.
    std::uint64_t cluster = image.state().volume->bytesPerCluster();
    // The file size rounded up to whole clusters, which is what the runs hold. With 4096-byte
    // clusters a 50000-byte file takes (50000 + 4095) / 4096 = 13 clusters, or 53248 bytes, and
    // the 10000 bytes claimed beyond that have no cluster.
    std::uint64_t allocated = (report.size + cluster - 1) / cluster * cluster;
    patchSizes(report.record, allocated + 10000, allocated + 10000);
    Written longer = recoverAndWrite(image, image.location(report.record), opener);
    EXPECT_EQ(longer.result.status, recovery::RecoveryStatus::Incomplete);
    ASSERT_EQ(longer.result.missing.size(), 1u);
    EXPECT_EQ(longer.result.missing[0].offset, allocated);
    EXPECT_EQ(longer.result.missing[0].reason, "beyond the run list");
    // The output still has the size the record claims; the part without clusters is reported in
    // `missing` and not cut off.
    EXPECT_EQ(fs::file_size(longer.path), allocated + 10000);

    // A size no volume of this one's size can hold is a broken record, not a file to copy.
    patchSizes(report.record, 1ull << 40, 1ull << 40);
    {
        scan::VolumeState state = image.state();
        RecordingReporter reporter;
        // 1 << 40 is the 1099511627776 of the message. The record is turned down while the plan is
        // made, before any output file is involved.
        EXPECT_FALSE(recovery::recoverRecord(image.location(report.record), state, reporter));
        EXPECT_TRUE(reporter.loggedStarting("Error : Unable to compute correctly the DataRuns information. (data size "
                                            "1099511627776 is more than the volume holds",
                                            platform::Severity::Error));
    }

    // A piece of the data that starts past the stream's first cluster says nothing of the size
    // or of what comes before it: written with its head missing, and never as the whole file.
    patchSizes(report.record, report.size, report.size);
    // Offset 0x10 of a non-resident attribute is its starting cluster number within the stream.
    // With 2 there, the runs describe the data from the third cluster on, and clusters 0 and 1 are
    // unaccounted for.
    image.patchRecord(report.record, [&](std::vector<std::uint8_t>& r) {
        putLe(r, attributeOffset(r, ntfs::layout::attr::kData) + 0x10, 2, 8);
    });
    {
        scan::VolumeState state = image.state();
        RecordingReporter reporter;
        auto file = recovery::recoverRecord(image.location(report.record), state, reporter);
        ASSERT_TRUE(file);
        // The size is taken from a piece that does not begin the stream, so the caveat must warn
        // that it may not be exact.
        EXPECT_NE(file->caveat.find("not its exact size"), std::string::npos);
        ASSERT_FALSE(file->plan.extents.empty());
        EXPECT_EQ(file->plan.extents.front().kind, ntfs::ExtentKind::Missing);
        // The gap is a real extent of the plan, two clusters long. Without it the data that was
        // found would slide to offset 0.
        EXPECT_EQ(file->plan.extents.front().length, 2u * state.volume->bytesPerCluster());
        EXPECT_EQ(file->plan.extents.front().reason, "held in a record of the file that was not found");
    }
    // Puts the starting cluster back to 0; otherwise the next steps would still see a file without
    // its head.
    image.patchRecord(report.record, [&](std::vector<std::uint8_t>& r) {
        putLe(r, attributeOffset(r, ntfs::layout::attr::kData) + 0x10, 0, 8);
    });

    // Bytes past the valid data are zeros by definition: complete, whatever the clusters hold.
    patchSizes(report.record, report.size, 10000);
    Written valid = recoverAndWrite(image, image.location(report.record), opener);
    // The initialized size is now 10000 while the data size is unchanged, so of 50000 bytes 10000
    // are read and 40000 count as sparse. This is no loss, hence Complete.
    EXPECT_EQ(valid.result.status, recovery::RecoveryStatus::Complete);
    EXPECT_EQ(valid.result.bytesRead, 10000u);
    EXPECT_EQ(valid.result.sparseBytes, report.size - 10000);
    std::vector<std::uint8_t> bytes = fileBytes(valid.path);
    // The clusters behind these offsets still hold the file's old content. Copying them would
    // leave non-zero bytes here and make the count too low.
    EXPECT_EQ(std::count(bytes.begin() + 10000, bytes.end(), 0), static_cast<std::ptrdiff_t>(report.size - 10000));

    // A real sparse file is complete, and its hole stays a hole on the output.
    Written holes = recoverAndWrite(image, image.location(sparse.record), opener);
    EXPECT_EQ(holes.result.status, recovery::RecoveryStatus::Complete);
    EXPECT_EQ(holes.result.sha256, sparse.sha256);
    // The hole is 16 clusters less 4096 bytes: with 4096-byte clusters, 65536 - 4096 = 61440.
    EXPECT_EQ(holes.result.sparseBytes, 16 * cluster - 4096);
    struct stat st {};
    ASSERT_EQ(::stat(holes.path.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the filesystem's block size. Space on disk
    // below the file size shows that a hole was left, so the scratch directory must lie on a
    // filesystem that supports sparse files.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, sparse.size);

    // A resident file has no runs at all; its bytes come from the record.
    Written resident = recoverAndWrite(image, image.location(note.record), opener);
    // There is no extent to read here, yet the bytes taken from the record still count in
    // bytesRead.
    EXPECT_EQ(resident.result.status, recovery::RecoveryStatus::Complete);
    EXPECT_EQ(resident.result.bytesRead, note.size);
}

// Two records whose headers no longer describe their data. A file is still written for both, but
// the status, the reason and the last message box must all say that it is not the whole content.
TEST(RecoveredBytes, WhatIsNotTheFilesContentIsNotPassedOffAsIt) {
    PatchedImage image(base());
    const auto& report = image.entry("report.pdf");
    const auto& note = image.entry("note.txt");
    // The low byte of the attribute's flags is at 0x0C. Just the flag changes: the clusters still
    // hold plain data, which does not fit a stream marked as compressed.
    image.patchRecord(report.record, [](std::vector<std::uint8_t>& r) {
        r[attributeOffset(r, ntfs::layout::attr::kData) + 0x0C] = 0x01; // compressed
    });
    // In a resident attribute the 4 bytes at 0x10 are the content length. 0xFFFF claims 65535
    // bytes, far more than the record has room for.
    image.patchRecord(note.record, [](std::vector<std::uint8_t>& r) {
        putLe(r, attributeOffset(r, ntfs::layout::attr::kData) + 0x10, 0xFFFF, 4); // content past the attribute
    });
    image::SystemVolumeOpener opener;
    // The third element is a piece of text that `result.reason` must contain, so the test fails if
    // the right status is given for the wrong reason.
    for (const auto& [name, record, why] : {std::tuple{"compressed", report.record, "compressed"},
                                            std::tuple{"resident content cut short", note.record, "only "}}) {
        SCOPED_TRACE(name);
        Written w = recoverAndWrite(image, image.location(record), opener);
        EXPECT_EQ(w.result.status, recovery::RecoveryStatus::Incomplete);
        EXPECT_NE(w.result.reason.find(why), std::string::npos) << w.result.reason;
        EXPECT_FALSE(w.reporter.logged("File Recovered", platform::Severity::Success));
        EXPECT_EQ(w.reporter.boxes.back().severity, platform::Severity::Warning);
    }
}

// Changes allocation bits and leaves the file's clusters as they are, so the content still matches
// the manifest while the status has to change.
TEST(RecoveredBytes, ClustersAllocatedAgainAreSaidToBe) {
    PatchedImage image(base());
    const auto& report = image.entry("report.pdf");
    const std::uint32_t cluster = image.state().volume->bytesPerCluster();
    // Made before $Bitmap is patched. It serves to find the file's clusters and $Bitmap itself;
    // the recoveries under test scan the image anew.
    scan::VolumeState state = image.state();
    image::SystemVolumeOpener opener;
    RecordingReporter quiet;
    auto file = recovery::recoverRecord(image.location(report.record), state, quiet);
    ASSERT_TRUE(file && !file->resident);
    // Byte offset divided by cluster size gives the cluster number on the volume, which is also
    // the index of the cluster's bit in $Bitmap.
    std::uint64_t first = file->plan.extents.at(0).volumeOffset / cluster;

    // Mark the file's second and third clusters in use again in $Bitmap (record 6).
    auto volume = image::openVolume(image.path());
    ASSERT_TRUE(volume);
    std::vector<std::uint8_t> record(state.volume->recordSize());
    ASSERT_TRUE(state.volume->mftMap().readRecord(**volume, 6, record));
    // The fixup puts back the last two bytes of each sector of the record, which hold check values
    // on disk. It must run before attributes are parsed; a false result means it succeeded.
    ASSERT_FALSE(ntfs::fixupRecord(record, state.volume->bytesPerSector()));
    auto runs = ntfs::decodeRunList(ntfs::runListBytes(ntfs::findAttribute(record, ntfs::layout::attr::kData, false)));
    ASSERT_TRUE(runs && !runs->empty());
    // The run gives a cluster number; multiplied by the cluster size it becomes the byte offset
    // where the bitmap's first run starts.
    std::uint64_t bitmapStart = static_cast<std::uint64_t>(runs->front().lcn) * cluster;
    // One byte of the bitmap covers 8 clusters. The byte for the higher of the two clusters must
    // lie in the first run, since the patch below computes offsets from that run alone.
    ASSERT_LT((first + 2) / 8, runs->front().clusters * cluster);
    // Cluster c has bit c % 8 of byte c / 8: cluster 1001 is bit 1 of byte 125, mask 0x02. The
    // byte is read again for the second cluster because both bits may share it, and the OR keeps
    // the neighbouring bits.
    for (std::uint64_t c : {first + 1, first + 2}) {
        std::uint8_t byte = image.readBytes(bitmapStart + c / 8, 1)[0];
        image.patchBytes(bitmapStart + c / 8, {static_cast<std::uint8_t>(byte | (1u << (c % 8)))});
    }

    Written w = recoverAndWrite(image, image.location(report.record), opener);
    EXPECT_EQ(w.result.status, recovery::RecoveryStatus::Overwritten);
    // Two neighbouring clusters are reported as one range in file offsets, starting one cluster in
    // and two clusters long. This needs the file's first three clusters to lie side by side on the
    // volume.
    ASSERT_EQ(w.result.overwritten.size(), 1u);
    EXPECT_EQ(w.result.overwritten[0].offset, cluster);
    EXPECT_EQ(w.result.overwritten[0].length, 2u * cluster);
    EXPECT_TRUE(w.result.missing.empty());
    // Reused clusters are still read and written. They are doubtful, not missing, so `missing`
    // stays empty and the byte count is full.
    EXPECT_EQ(w.result.bytesRead, report.size);
    EXPECT_EQ(w.result.sha256, report.sha256); // the bits were changed, not the clusters
    EXPECT_TRUE(w.reporter.loggedStarting("Warning : " + std::to_string(2 * cluster) + " Bytes at offset $" +
                                              platform::hexUpper(cluster) +
                                              " of the file lie in clusters allocated again",
                                          platform::Severity::Warning));
    EXPECT_FALSE(w.reporter.logged("File Recovered", platform::Severity::Success));
    EXPECT_EQ(w.reporter.boxes.back().severity, platform::Severity::Warning);

    // Without a readable $Bitmap nothing can be said of reuse: not "complete" either.
    PatchedImage blind(base());
    // Turns the attribute's type from 0x80 ($DATA) into 0x81, so a search for $DATA in record 6
    // finds nothing and the bitmap cannot be located.
    blind.patchRecord(6, [](std::vector<std::uint8_t>& r) { r[attributeOffset(r, ntfs::layout::attr::kData)] = 0x81; });
    Written unknown = recoverAndWrite(blind, blind.location(report.record), opener);
    EXPECT_EQ(unknown.result.status, recovery::RecoveryStatus::Unverified);
    EXPECT_EQ(unknown.result.sha256, report.sha256);
    // The bytes are right, but the message is a warning with its own wording, so a reader of the
    // log can tell it from a plain success.
    EXPECT_TRUE(unknown.reporter.loggedStarting("File Recovered, unverified : ", platform::Severity::Warning));
    EXPECT_FALSE(unknown.reporter.logged("File Recovered", platform::Severity::Success));

    std::string dir = scratchDirectory();
    CommandResult r = runCli("recover " + shellQuote(image.path()) + " " + std::to_string(report.record) + " -o " +
                             shellQuote(dir + "/r.pdf") + " --receipt " + shellQuote(dir + "/r.jsonl"));
    // Runs the program on the first image, where the two bits are still set. Exit code 3 means a
    // file was written but cannot be vouched for.
    EXPECT_EQ(r.status, 3) << r.err;
    std::ifstream in(dir + "/r.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["status"], "overwritten");
    // Ranges appear in the receipt as [offset, length] pairs and not as [start, end]: with
    // 4096-byte clusters this is [[4096, 8192]].
    EXPECT_EQ(j["overwritten"], nlohmann::json::array({nlohmann::json::array({cluster, 2 * cluster})}));
}

// Compares a good recovery of a compressed file with one where a single compression unit is
// damaged on disk.
TEST(RecoveredBytes, CompressedUnitsAreDecompressedOrSaidToBeLost) {
    PatchedImage image(base());
    const auto& packed = image.entry("packed.txt");
    image::SystemVolumeOpener opener;
    Written whole = recoverAndWrite(image, image.location(packed.record), opener);
    EXPECT_EQ(whole.result.status, recovery::RecoveryStatus::Complete);
    EXPECT_EQ(whole.result.sha256, packed.sha256);

    // Break the first chunk of the first unit: that unit, and only it, is missing.
    scan::VolumeState state = image.state();
    RecordingReporter quiet;
    auto file = recovery::recoverRecord(image.location(packed.record), state, quiet);
    ASSERT_TRUE(file && !file->resident);
    // `sources` gives the places on the volume where the extent's compressed bytes lie. The next
    // step takes its front element, which must not be done on an empty list.
    ASSERT_FALSE(file->plan.extents.at(0).sources.empty());
    // Read little-endian the two bytes are 0xBFFF: a compressed chunk with the greatest length the
    // header can state, so decoding runs on into bytes that do not belong to the chunk.
    image.patchBytes(file->plan.extents.at(0).sources.front().first, {0xFF, 0xBF}); // a chunk header that no longer fits its data
    Written broken = recoverAndWrite(image, image.location(packed.record), opener);
    EXPECT_EQ(broken.result.status, recovery::RecoveryStatus::Incomplete);
    ASSERT_EQ(broken.result.missing.size(), 1u);
    EXPECT_EQ(broken.result.missing[0].offset, 0u);
    // The loss is counted in decompressed bytes and takes in the whole unit, though just two bytes
    // were changed on disk. `file` was planned before the patch, which touches no record, so its
    // unit size still holds.
    EXPECT_EQ(broken.result.missing[0].length, file->plan.unitBytes);
    EXPECT_NE(broken.result.missing[0].reason.find("does not decompress"), std::string::npos)
        << broken.result.missing[0].reason;
    std::vector<std::uint8_t> got = fileBytes(broken.path), expected = fileBytes(whole.path);
    // Zeros stand for the lost unit. The rest must equal the good output, which shows that the
    // following units are decompressed on their own and land at their right offsets.
    std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(file->plan.unitBytes), 0);
    EXPECT_EQ(got, expected);
}

TEST(RecoveredBytes, RecordsAreReadThroughTheMftMap) {
    // A record whose two halves lie in MFT extents far apart: read contiguously it would be torn.
    const BuiltFixture* straddling = &straddlingFixture();
    std::vector<std::uint64_t> records = straddlingRecords(*straddling);
    // An empty list would let the loop below pass without testing a record.
    ASSERT_FALSE(records.empty());
    PatchedImage image(*straddling);
    image::SystemVolumeOpener opener;
    for (std::uint64_t record : records) {
        const ManifestEntry* entry = nullptr;
        for (const auto& e : straddling->manifest)
            if (e.record == record && e.expectListed() && e.intact)
                entry = &e;
        // Records without a listed, intact manifest entry have no hash to compare with and are
        // left out.
        if (!entry)
            continue;
        SCOPED_TRACE(entry->path());
        Written w = recoverAndWrite(image, image.location(record), opener);
        EXPECT_EQ(w.result.status, recovery::RecoveryStatus::Complete);
        EXPECT_EQ(w.result.sha256, entry->sha256);
    }
}

// One file's recovery without a scan's paths keeps only the directories on its own chain, so its
// memory does not grow with the MFT; with the paths a scan resolved, it reads no directory again.
TEST(RecoveredBytes, OneFilesPathCostsOnlyItsOwnDirectories) {
    const BuiltFixture& built = fixture(variants()[0]);
    // Picks the listed, intact file with the most slashes in its parent path. The comparison is
    // strict, so the first of several equally deep files wins.
    const ManifestEntry* deepest = nullptr;
    for (const ManifestEntry& e : built.manifest)
        if (e.expectListed() && e.intact &&
            (!deepest || std::count(e.parent.begin(), e.parent.end(), '/') >
                             std::count(deepest->parent.begin(), deepest->parent.end(), '/')))
            deepest = &e;
    ASSERT_TRUE(deepest);
    const auto depth = static_cast<std::size_t>(std::count(deepest->parent.begin(), deepest->parent.end(), '/'));
    // With fewer than two directories above the file, a small cache would say little about whether
    // the chain alone was kept.
    ASSERT_GE(depth, 2u) << deepest->path();
    PatchedImage image(built);
    const std::uint64_t location = image.location(deepest->record);
    std::string wantedPath = image.path();
    // Builds the path the engine should report: the image's path followed by the parent with
    // backslashes, so "/photos/2009" becomes "\photos\2009". The closing backslash is added in the
    // comparisons.
    for (char c : deepest->parent)
        wantedPath += c == '/' ? '\\' : c;
    RecordingReporter quiet;

    scan::VolumeState sized = image.state();
    auto file = recovery::recoverRecord(location, sized, quiet);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, wantedPath + "\\");
    EXPECT_TRUE(sized.PathCache.sparse());
    // The limit is the directories on the chain with room for the root: a file in /photos/2009 may
    // leave at most 3 entries, however many records the MFT has.
    EXPECT_LE(sized.PathCache.held(), depth + 1);

    // After a scan that rebuilt paths, as the window recovers a row: no directory is read again.
    scan::VolumeState scanned;
    image::SystemVolumeOpener system;
    ASSERT_EQ(scan::ScanBtnClick({image.path(), true, false, {}, {}}, quiet, scanned, system), scan::ScanOutcome::Completed);
    recovery::RecoverOptions keep;
    // Keeps the paths the scan resolved, so that recoverRecord can look the directories up in
    // place of reading them.
    keep.keepPathCache = true;
    const std::size_t resolved = scanned.PathCache.held();
    file = recovery::recoverRecord(location, scanned, quiet, keep);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, wantedPath + "\\");
    EXPECT_FALSE(scanned.PathCache.sparse());
    // The same count before and after the recovery shows that no further directory was resolved.
    EXPECT_EQ(scanned.PathCache.held(), resolved);
}

// Names the examined volume as output in different ways: by its path, through links, as the disk
// that contains it, as redirected standard output and as the receipt. Each attempt must be refused
// with the evidence unchanged.
TEST(RecoveryOutput, NeverOntoTheExaminedVolume) {
    std::string dir = scratchDirectory();
    std::string image = dir + "/evidence.img";
    // Works on a copy, since the commands below name the image as their output and a failing check
    // could spoil the fixture the other tests share.
    fs::copy_file(base().image, image);
    std::string disk = dir + "/disk.img"; // the same volume behind an MBR, examined as disk.img@1
    {
        std::ifstream in(base().image, std::ios::binary);
        std::string volume((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 1 MiB of zeros, which is the 2048 sectors of 512 bytes that the partition entry gives as
        // its start. The two must agree, or disk.img@1 would not begin at the volume's boot
        // sector.
        std::string mbr(1 << 20, '\0');
        std::uint32_t start = 2048, sectors = static_cast<std::uint32_t>(volume.size() / 512);
        // The first partition entry starts at byte 446 of the MBR and its type is at +4; 0x07 is
        // the type used for NTFS.
        mbr[446 + 4] = 0x07;
        // Start and length are 32-bit little-endian at +8 and +12. 2048 is 0x800, so its bytes are
        // 00 08 00 00.
        for (int b = 0; b < 4; ++b) {
            mbr[446 + 8 + b] = static_cast<char>(start >> (8 * b));
            mbr[446 + 12 + b] = static_cast<char>(sectors >> (8 * b));
        }
        mbr[510] = static_cast<char>(0x55);
        mbr[511] = static_cast<char>(0xAA);
        // The temporary stream is closed at the end of the statement, so the file is fully written
        // before its hash is taken below.
        std::ofstream(disk, std::ios::binary) << mbr << volume;
    }
    // Two more names for the same file. Comparing path strings would let both through; the check
    // has to recognise the file itself.
    fs::create_symlink(image, dir + "/link.img");
    fs::create_hard_link(image, dir + "/hard.img");
    std::string imageSha = sha256OfFile(image), diskSha = sha256OfFile(disk);
    std::uint64_t record = 0;
    for (const auto& e : base().manifest)
        if (e.name == "report.pdf")
            record = e.record;
    const std::string target = " " + std::to_string(record) + " -o ";
    struct Case {
        std::string args;
    };
    // The redirection uses >> because the shell opens the file before the program starts, and >
    // would already have emptied the image. In the last case the output path is acceptable and the
    // receipt alone points at the image.
    const Case cases[] = {
        {shellQuote(image) + target + shellQuote(image)},
        {shellQuote(image) + target + shellQuote(dir + "/link.img")},
        {shellQuote(image) + target + shellQuote(dir + "/hard.img")},
        {shellQuote(image) + target + "/dev/null"},
        {shellQuote(disk + "@1") + target + shellQuote(disk)},
        {shellQuote(image) + target + "- >> " + shellQuote(image)},
        {shellQuote(image) + target + shellQuote(dir + "/out.bin") + " --receipt " + shellQuote(image)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult r = runCli("recover " + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
        // Hashed after each command and not once at the end, so the trace names the case that
        // changed something.
        EXPECT_EQ(sha256OfFile(image), imageSha);
        EXPECT_EQ(sha256OfFile(disk), diskSha);
        // Writing a temporary file and renaming it over the link would leave the image intact but
        // replace the link, which the hashes cannot show.
        EXPECT_TRUE(fs::is_symlink(dir + "/link.img"));
    }
    // Nothing half-written is left behind by a refusal.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vandrel-")) << entry.path();
}

// The image is untouched as a file here, but writing to its mounted filesystem would change the
// volume all the same. Skipped where the image cannot be mounted.
TEST(RecoveryOutput, NeverIntoAFilesystemMountedFromTheVolume) {
    MountedCopy mounted(base().image);
    if (!mounted.skipReason.empty())
        GTEST_SKIP() << mounted.skipReason;
    // Lies outside the mount, so in the debug case with -o the output itself is acceptable and the
    // debug directory alone is the cause of the refusal.
    const std::string dir = scratchDirectory();
    const std::string &image = mounted.image, &mountPoint = mounted.mountPoint;
    std::uint64_t record = 0;
    for (const auto& e : base().manifest)
        if (e.name == "report.pdf")
            record = e.record;

    CommandResult one = runCli("recover " + shellQuote(image) + " " + std::to_string(record) + " -o " +
                               shellQuote(mountPoint + "/report.pdf"));
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("it lies on a filesystem mounted from the examined volume"), std::string::npos) << one.err;
    EXPECT_FALSE(fs::exists(mountPoint + "/report.pdf"));
    // Neither "out" nor "deeper" exists yet, so the check has to judge by an existing parent
    // directory and come before any directory is created.
    CommandResult all = runCli("recover " + shellQuote(image) + " --all -d " + shellQuote(mountPoint + "/out/deeper"));
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find("nothing written"), std::string::npos) << all.err;
    EXPECT_FALSE(fs::exists(mountPoint + "/out"));
    // Debug dumps neither: by default they go to the working directory.
    for (const std::string& args :
         {"scan " + shellQuote(image) + " --debug --debug-dir " + shellQuote(mountPoint + "/dbg"),
          "recover " + shellQuote(image) + " " + std::to_string(record) + " -o " + shellQuote(dir + "/r.pdf") +
              " --debug --debug-dir " + shellQuote(mountPoint)}) {
        CommandResult debug = runCli(args);
        EXPECT_EQ(debug.status, 1) << args;
        EXPECT_NE(debug.err.find("nothing written to the debug directory"), std::string::npos) << debug.err;
    }
    // One command names a directory still to be created, the other the mount point itself: neither
    // the directory nor a dump file may appear.
    EXPECT_FALSE(fs::exists(mountPoint + "/dbg"));
    EXPECT_FALSE(fs::exists(mountPoint + "/BootSequence.txt"));
}

// Follows single-file recovery through the command line: piped output, the receipt and the file's
// time, then an image cut short and an output that cannot be finished.
TEST(RecoveryOutput, SingleFileExitCodesStandardOutputAndReceipt) {
    const auto& manifest = base().manifest;
    // Returns a copy of the named entry. An unknown name throws and fails the test, where a
    // default entry would silently point at record 0.
    auto entry = [&](const std::string& name) {
        for (const auto& e : manifest)
            if (e.name == name)
                return e;
        throw std::runtime_error(name);
    };
    std::string dir = scratchDirectory();
    ManifestEntry fragmented = entry("fragmented.bin");

    // -o - gives the bytes on stdout; the log stays on stderr.
    CommandResult piped = runCommand(shellQuote(cliPath()) + " recover " + shellQuote(base().image) + " " +
                                     std::to_string(fragmented.record) + " -o - | sha256sum");
    // sha256sum prints 64 hex digits before the file name. A single log line on standard output
    // would change the hash. The exit code of a pipeline is that of its last command, so it says
    // nothing about the recovery.
    EXPECT_EQ(piped.out.substr(0, 64), fragmented.sha256);

    // --receipt adds one line; the file carries the record's change time.
    std::string out = dir + "/frag.bin";
    CommandResult one = runCli("recover " + shellQuote(base().image) + " " + std::to_string(fragmented.record) +
                               " -o " + shellQuote(out) + " --receipt " + shellQuote(dir + "/r.jsonl"));
    ASSERT_EQ(one.status, 0) << one.err;
    std::ifstream in(dir + "/r.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["sha256"], fragmented.sha256);
    EXPECT_EQ(j["status"], "complete");
    EXPECT_EQ(j["record"], fragmented.record);
    EXPECT_EQ(j["source_path"], "/fragmented.bin");
    // The output carries the record's change time, as --all gives it.
    std::string all = dir + "/all";
    ASSERT_EQ(runCli("recover " + shellQuote(base().image) + " --all -d " + shellQuote(all)).status, 0);
    struct stat single {}, batch {};
    ASSERT_EQ(::stat(out.c_str(), &single), 0);
    ASSERT_EQ(::stat((all + "/fragmented.bin").c_str(), &batch), 0);
    // Seconds and nanoseconds are both compared, so a time rounded to whole seconds on one of the
    // two ways would be noticed.
    EXPECT_EQ(single.st_mtim.tv_sec, batch.st_mtim.tv_sec);
    EXPECT_EQ(single.st_mtim.tv_nsec, batch.st_mtim.tv_nsec);

    // An image cut inside a file: exit 3, the missing range named.
    PatchedImage cut(base());
    ManifestEntry report = entry("report.pdf");
    scan::VolumeState state = cut.state();
    RecordingReporter quiet;
    image::SystemVolumeOpener opener;
    auto file = recovery::recoverRecord(cut.location(report.record), state, quiet);
    ASSERT_TRUE(file && !file->resident);
    std::uint64_t start = file->plan.extents.at(0).volumeOffset;
    // The image is about to be cut at `start + 20000`. The file's record, 1024 bytes long, must
    // end before that point, or the recovery would fail for lack of a record and not of data.
    ASSERT_GT(start + 20000, cut.location(report.record) + 1024); // the cut leaves the record readable
    {
        // Keeps the first 20000 bytes of the 50000-byte file. 20000 is no multiple of 512, so the
        // part of a sector before the cut must still be delivered.
        fs::resize_file(cut.path(), start + 20000);
        CommandResult incomplete =
            runCli("recover " + shellQuote(cut.path()) + " " + std::to_string(report.record) + " -o " +
                   shellQuote(dir + "/cut.pdf") + " --receipt " + shellQuote(dir + "/cut.jsonl"));
        EXPECT_EQ(incomplete.status, 3) << incomplete.err;
        EXPECT_NE(incomplete.err.find("Warning : Unable to read 30000 Bytes at offset $4E20 of the file"),
                  std::string::npos)
            << incomplete.err;
        std::ifstream cutIn(dir + "/cut.jsonl");
        ASSERT_TRUE(std::getline(cutIn, line));
        auto c = nlohmann::json::parse(line);
        EXPECT_EQ(c["status"], "incomplete");
        // A pair of offset and length: 30000 bytes are gone from 20000 on, the $4E20 of the
        // warning. Together with bytes_read they make up the file's 50000 bytes.
        EXPECT_EQ(c["missing"], nlohmann::json::parse("[[20000, 30000]]"));
        EXPECT_EQ(c["bytes_read"], 20000);

        // The batch says the same, naming the file, and ends with 3 as well.
        std::string cutAll = dir + "/cut-all";
        CommandResult cutBatch =
            runCli("recover " + shellQuote(cut.path()) + " --all -d " + shellQuote(cutAll) + " --paths");
        EXPECT_EQ(cutBatch.status, 3) << cutBatch.err;
        // With many files in one log the warning has to end with the file's path and record
        // number, or it could not be matched to an output.
        EXPECT_NE(cutBatch.err.find("of the file (clusters past the end of the volume, at volume offset $" +
                                    platform::hexUpper(start + 20000) +
                                    ") : zeros written instead (file /docs/report.pdf, record " +
                                    std::to_string(report.record) + ")"),
                  std::string::npos)
            << cutBatch.err;
    }

    // An output that fails half-way leaves nothing under its name, nor a temporary file.
    std::string limited = dir + "/limited";
    fs::create_directories(limited);
    // Ignoring XFSZ survives exec, so a write beyond the limit fails with an error in place of
    // killing the program, and its cleanup can run. The limit is 8 blocks of 512 or 1024 bytes,
    // depending on the shell, and the file must be larger.
    CommandResult full = runCommand("trap '' XFSZ; ulimit -f 8; exec " + shellQuote(cliPath()) + " recover " +
                                    shellQuote(base().image) + " " + std::to_string(fragmented.record) + " -o " +
                                    shellQuote(limited + "/frag.bin"));
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
    // An empty directory covers both the final name and a temporary file under whatever name.
    EXPECT_TRUE(fs::is_empty(limited));
}

// Checks the batch receipt three ways: against the manifest, against the hashes of the files on
// disk and through the program's own verify command.
TEST(RecoveryOutput, AllWritesAReceiptThatVerifies) {
    std::string dir = scratchDirectory() + "/all";
    CommandResult r = runCli("recover " + shellQuote(base().image) + " --all -d " + shellQuote(dir) + " --paths");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::uint64_t, const ManifestEntry*> byRecord;
    for (const auto& e : base().manifest)
        if (e.expectListed())
            byRecord[e.record] = &e;
    auto receipt = receiptOf(dir);
    // A missing receipt reads as no lines, so this count must come before the loop, which would
    // otherwise have nothing to check.
    EXPECT_EQ(receipt.size(), byRecord.size());
    for (const auto& j : receipt) {
        // `at` throws for a record the manifest does not list, so an unexpected file in the
        // receipt fails the test.
        const ManifestEntry& e = *byRecord.at(j["record"].get<std::uint64_t>());
        SCOPED_TRACE(e.path());
        EXPECT_EQ(j["source_path"], e.path());
        EXPECT_EQ(j["size"], e.size);
        // For a file that is not intact, the manifest's hash is no measure of what can be
        // recovered; its path and size are still checked above.
        if (!e.intact)
            continue;
        EXPECT_EQ(j["status"], "complete");
        EXPECT_EQ(j["sha256"], e.sha256);
        EXPECT_EQ(sha256OfFile(dir + "/" + j["output"].get<std::string>()), e.sha256);
        // Bytes read and bytes known to be zero must add up to the size, so a complete file has no
        // part left unexplained.
        EXPECT_EQ(j["bytes_read"].get<std::uint64_t>() + j["sparse_bytes"].get<std::uint64_t>(), e.size);
    }
    CommandResult verified = runCli("verify " + shellQuote(dir));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // One changed byte and one removed file are both caught.
    std::string changed = dir + "/docs/report.pdf", removed = dir + "/docs/note.txt";
    {
        // Opening for both reading and writing keeps the existing content. One byte is overwritten
        // at offset 1000 and the size stays the same, so verify can notice it by the content
        // alone.
        std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.put('\x5A');
    }
    fs::remove(removed);
    verified = runCli("verify " + shellQuote(dir));
    EXPECT_EQ(verified.status, 1);
    EXPECT_NE(verified.out.find("changed\tdocs/report.pdf"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("missing\tdocs/note.txt"), std::string::npos) << verified.out;
}

// Sets up name clashes from both sides: a recovered file called like a needed directory, and links
// already present in the output directory. The recovery must give way to them with a new name and
// still place the files.
TEST(RecoveryOutput, AllPlacesEveryFileAndFollowsNoPlantedLink) {
    PatchedImage image(base());
    // A deleted file named like a directory the tree needs ("docs").
    image.patchRecord(image.entry("empty.dat").record,
                      [](std::vector<std::uint8_t>& r) { renameFileNames(r, u"docs"); });
    std::string parent = scratchDirectory();
    // `outside` is a sibling of the output directory, so a change in it can come about just by
    // following one of the links.
    std::string dir = parent + "/out", outside = parent + "/outside";
    fs::create_directories(dir);
    fs::create_directories(outside + "/photos");
    std::ofstream(outside + "/victim.txt") << "keep me";
    // Links planted where the recovery will want to write: a directory and a file name.
    fs::create_directory_symlink(outside + "/photos", dir + "/photos");
    fs::create_symlink(outside + "/victim.txt", dir + "/Long Filename Document.txt");

    CommandResult r = runCli("recover " + shellQuote(image.path()) + " --all -d " + shellQuote(dir) + " --paths");
    ASSERT_EQ(r.status, 0) << r.err;
    // The content is compared, not the mere existence of the file: writing through the link would
    // have replaced it.
    EXPECT_EQ(fileBytes(outside + "/victim.txt"), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_TRUE(fs::is_empty(outside + "/photos"));
    std::size_t listed = 0, written = 0;
    for (const auto& e : base().manifest)
        listed += e.expectListed();
    for (const auto& j : receiptOf(dir)) {
        written += j["status"] == "complete";
        std::string output = j["output"];
        // symlink_status looks at the entry itself. With a plain status call a planted link to a
        // regular file would pass as a recovered file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/" + output))) << output;
    }
    // `listed` comes from the unpatched manifest. The rename changes a name and not the number of
    // files, so clashes may cost no file.
    EXPECT_EQ(written, listed);
    EXPECT_TRUE(fs::is_regular_file(dir + "/docs (2)"));    // the file named "docs"
    EXPECT_TRUE(fs::is_regular_file(dir + "/docs/note.txt")); // beside the directory it names
    // The number goes before the extension, so the file keeps its type. For a directory, as in the
    // next check, it goes at the end and the tree below continues under the new name.
    EXPECT_TRUE(fs::is_regular_file(dir + "/Long Filename Document (2).txt"));
    EXPECT_TRUE(fs::is_regular_file(dir + "/photos (2)/2009/IMG_0002.jpg"));
}

// Checks the messages a user sees when a volume cannot be opened, and one odd boot sector that
// must not stop a scan.
TEST(VolumeOpening, ErrorsSayWhatAndWhere) {
    std::string dir = scratchDirectory();
    // "@5" asks for partition 5, but the image holds a bare volume without a partition table. The
    // message has to give that reason as well as the number.
    CommandResult missingPartition = runCli("scan " + shellQuote(base().image + "@5"));
    EXPECT_EQ(missingPartition.status, 1);
    EXPECT_NE(missingPartition.err.find("cannot open " + base().image + "@5: the disk has no partition 5 (it has no "
                                                                        "partition table)"),
              std::string::npos)
        << missingPartition.err;
    CommandResult missingFile = runCli("scan " + shellQuote(dir + "/nothing.img"));
    // Error 2 is the system's code for a missing file; the message gives it with the full path and
    // the system's own text.
    EXPECT_NE(missingFile.err.find("Invalid Handle Value : Error 2 : cannot open " + dir +
                                   "/nothing.img: No such file or directory"),
              std::string::npos)
        << missingFile.err;

    // A boot sector whose sector count is 0 still opens: the image's own size is used.
    PatchedImage image(base());
    // The volume's total sector count is the 8-byte field at 0x28 of the boot sector.
    image.patchBytes(0x28, std::vector<std::uint8_t>(8, 0));
    CommandResult zero = runCli("scan " + shellQuote(image.path()));
    // The scan succeeds with exit code 0, and the substitution is made known by a warning.
    EXPECT_EQ(zero.status, 0) << zero.err;
    EXPECT_NE(zero.err.find("Warning : The boot sector gives 0 sectors"), std::string::npos) << zero.err;
}
