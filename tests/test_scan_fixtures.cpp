// SPDX-License-Identifier: Apache-2.0
// The scan and the structure readers against real NTFS images made by libntfs-3g, one per
// geometry variant, checked against the builder's manifest and The Sleuth Kit.
#include "failing_volume.h"
#include "fixture_set.h"
#include "image/source.h"
#include "recording_reporter.h"
#include "sha256.h"

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/fixup.h"
#include "ntfs/format.h"
#include "ntfs/layout.h"
#include "recovery/file_writer.h"
#include "recovery/recovery_engine.h"
#include "ntfs/mft_open.h"
#include "scan/record_chunks.h"
#include "scan/scan_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace vandrel;
using vandrel::testing::RecordingReporter;

namespace {

// With hash set, the writer reports a SHA-256 of its own in the result, which the recovery test
// compares with the manifest and with the file on disk.
recovery::WriteOptions hashing() {
    recovery::WriteOptions options;
    options.hash = true;
    return options;
}

// Runs each test once per geometry variant. The tests scan the variant's image through scan() and
// hold the state and the reporter's rows against the manifest in built().
class FixtureScan : public ::testing::TestWithParam<vandrel::testing::Variant> {
protected:
    const vandrel::testing::BuiltFixture& built() { return vandrel::testing::fixture(GetParam()); }

    // Scans the whole image and returns the state the scan filled in; rows and messages go to the
    // caller's reporter. The outcome is checked with EXPECT because gtest's ASSERT cannot be used
    // in a function that returns a value. A failed scan therefore shows up here first, and the
    // caller goes on.
    scan::VolumeState scan(RecordingReporter& reporter, bool tree, bool sizingOnly = false) {
        scan::VolumeState state;
        image::SystemVolumeOpener opener;
        scan::ScanOutcome outcome = scan::ScanBtnClick({built().image, tree, sizingOnly, {}, {}}, reporter, state, opener);
        EXPECT_EQ(outcome, scan::ScanOutcome::Completed);
        return state;
    }

    // Only the parent's slashes become backslashes; the image's own path stays as it is. An image
    // /tmp/a.img with the parent /packed gives /tmp/a.img\packed\. For the root the parent is left
    // out, or the path would end in two backslashes.
    std::string expectedPath(const vandrel::testing::ManifestEntry& e) {
        std::string path = built().image;
        if (e.parent != "/")
            for (char c : e.parent)
                path += c == '/' ? '\\' : c;
        return path + "\\";
    }
};

// Reads the number after the first place the label occurs: "Cluster Size: 4096" gives 4096, since
// stoull() stops at the first character that is no digit. An absent label gives 0, which no real
// sector, cluster or record size equals, so the comparison fails instead of passing by accident.
std::uint64_t fieldAfter(const std::string& text, const std::string& label) {
    std::size_t at = text.find(label);
    if (at == std::string::npos)
        return 0;
    return std::stoull(text.substr(at + label.size()));
}

} // namespace

TEST_P(FixtureScan, GeometryAndMftRunsMatchTheSleuthKit) {
    RecordingReporter reporter;
    scan::VolumeState state = scan(reporter, false, true);
    auto fsstat = vandrel::testing::runCommand("fsstat " + vandrel::testing::shellQuote(built().image));
    ASSERT_EQ(fsstat.status, 0) << fsstat.err;
    EXPECT_EQ(state.volume->bytesPerSector(), fieldAfter(fsstat.out, "Sector Size: "));
    EXPECT_EQ(state.volume->bytesPerCluster(), fieldAfter(fsstat.out, "Cluster Size: "));
    EXPECT_EQ(state.volume->recordSize(), fieldAfter(fsstat.out, "Size of MFT Entries: "));
    // The geometry holds a byte offset where fsstat prints a cluster number, hence the
    // multiplication.
    EXPECT_EQ(static_cast<std::uint64_t>(state.volume->geometry().MFTLocation),
              fieldAfter(fsstat.out, "First Cluster of MFT: ") * state.volume->bytesPerCluster());

    // Record 0 describes the MFT itself, so the runs of its $DATA are the extents the map should
    // hold.
    auto istat = vandrel::testing::runCommand("istat -r " + vandrel::testing::shellQuote(built().image) + " 0");
    ASSERT_EQ(istat.status, 0) << istat.err;
    // If the output has no $DATA section, find() gives npos and substr() throws, which gtest
    // reports as a failure.
    std::string data = istat.out.substr(istat.out.find("Type: $DATA"));
    // The search starts at 5 to step over the "Type:" the text itself begins with; from 0 it would
    // leave an empty string. Cutting at the next attribute keeps that one's runs out of the list.
    data = data.substr(0, data.find("Type:", 5));
    std::regex run("Starting address: (\\d+), length: (\\d+)");
    std::vector<ntfs::MftMap::Extent> expected;
    std::uint64_t stream = 0;
    for (auto it = std::sregex_iterator(data.begin(), data.end(), run); it != std::sregex_iterator(); ++it) {
        // istat counts in clusters and the map in bytes. With 4096-byte clusters, runs of 8 and 4
        // clusters give extents at stream offsets 0 and 32768, and stream ends at 49152.
        std::uint64_t length = std::stoull((*it)[2]) * state.volume->bytesPerCluster();
        expected.push_back({stream, length, static_cast<std::int64_t>(std::stoull((*it)[1]) * state.volume->bytesPerCluster())});
        stream += length;
    }
    // With a single run the loop below would check only the looser rule for the last one, and
    // never an exact length or a stream offset other than 0.
    ASSERT_GE(expected.size(), 2u) << "the fixture's MFT should lie in several extents";
    const auto& extents = state.volume->mftMap().extents();
    // istat leaves out runs that lie wholly past the data size; the map keeps them, after istat's.
    ASSERT_GE(extents.size(), expected.size());
    for (std::size_t i = expected.size(); i < extents.size(); ++i)
        EXPECT_GE(extents[i].streamOffset, stream);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(extents[i].streamOffset, expected[i].streamOffset);
        EXPECT_EQ(extents[i].volumeOffset, expected[i].volumeOffset);
        // istat cuts the last run at the data size; the map keeps every allocated cluster.
        if (i + 1 < expected.size())
            EXPECT_EQ(extents[i].length, expected[i].length);
        else
            EXPECT_GE(extents[i].length, expected[i].length);
    }
    // The MFT's final cluster counts: every record the MFT holds is examined.
    EXPECT_EQ(static_cast<std::uint64_t>(state.volume->recordsCount()) * state.volume->recordSize(), state.volume->mftMap().mappedBytes());
    // The mapping may be larger than what istat adds up, since istat stops at the data size, but
    // never smaller.
    EXPECT_GE(state.volume->mftMap().mappedBytes(), stream);
}

TEST_P(FixtureScan, DecodingEveryFileGivesItsContents) {
    RecordingReporter reporter;
    scan::VolumeState state = scan(reporter, false, true);
    // The contents are read through a handle opened here; of the scan's result only the map and
    // the sizes are used.
    auto volume = image::openVolume(built().image);
    ASSERT_TRUE(volume);
    int checked = 0;
    for (const auto& e : built().manifest) {
        // Directories have no file contents to compare. Entries marked as reused or not intact are
        // left out too, as their recorded hash cannot be expected from what the record leads to
        // now.
        if (e.directory || e.reused || !e.intact)
            continue;
        SCOPED_TRACE(e.path());
        std::vector<std::uint8_t> record(state.volume->recordSize());
        ASSERT_TRUE(state.volume->mftMap().readRecord(**volume, e.record, record));
        // Has to come before the search for attributes: on disk the last two bytes of each sector
        // of a record are replaced by a check value, and the fixup puts the real bytes back. A
        // result that tests false means success.
        ASSERT_FALSE(ntfs::fixupRecord(record, state.volume->bytesPerSector()));
        auto data = ntfs::findAttribute(record, ntfs::layout::attr::kData, false);
        ASSERT_FALSE(data.empty());
        std::vector<std::uint8_t> contents;
        // The flag decides where the contents lie: 1 means in clusters that the data runs point
        // to, otherwise inside the record itself. Small files take the second way, so both readers
        // are exercised.
        if (ntfs::readDataAttribute(data).nonResidentFlag == 1) {
            auto stream = ntfs::ProcessDataRuns(data, **volume, state.volume->bytesPerCluster());
            ASSERT_TRUE(stream);
            // A stream can be returned and still lack parts; checking this tells a failed read
            // from contents that were decoded wrongly.
            EXPECT_TRUE(stream->complete());
            contents.assign(stream->bytes.begin(), stream->bytes.end());
        } else {
            auto resident = ntfs::residentContent(data);
            contents.assign(resident.begin(), resident.end());
        }
        EXPECT_EQ(vandrel::testing::sha256Hex(contents), e.sha256);
        ++checked;
    }
    // Keeps the test from passing on a manifest that is short or has had nearly all its entries
    // skipped.
    EXPECT_GT(checked, 100);
}

TEST_P(FixtureScan, ListsExactlyTheDeletedFilesWithTheirPaths) {
    RecordingReporter reporter;
    // The tree is requested because the full paths are compared below.
    scan::VolumeState state = scan(reporter, true);
    // Keyed by record number, so two rows for one record would count once. The pointers lead into
    // reporter.files, which must not grow while they are in use.
    std::map<std::uint64_t, const scan::FoundFile*> listed;
    for (const scan::FoundFile& f : reporter.files)
        listed[f.recordIndex] = &f;
    std::size_t expected = 0;
    for (const auto& e : built().manifest) {
        if (!e.expectListed())
            continue;
        ++expected;
        SCOPED_TRACE(e.path());
        auto it = listed.find(e.record);
        ASSERT_NE(it, listed.end()) << "not listed";
        EXPECT_EQ(it->second->name, e.name);
        EXPECT_EQ(it->second->size, e.size);
        EXPECT_EQ(it->second->path, expectedPath(e));
        EXPECT_EQ(it->second->location, state.volume->mftMap().recordLocation(e.record));
    }
    // Together with the loop this proves that the two sets are equal: every expected record was
    // found, and an extra one would make the count too large.
    EXPECT_EQ(listed.size(), expected);
    EXPECT_GT(expected, 50u);

    // Rows: location text, name, path, size; the header fixed since something was found.
    ASSERT_FALSE(reporter.rows.empty());
    // Rows and files are filled in the same order, so the first of one belongs to the first of the
    // other. Column 0 is the location as text and column 3 the size in plain digits.
    EXPECT_EQ(reporter.rows[0][0], ntfs::locationText(reporter.files[0].location));
    EXPECT_EQ(reporter.rows[0][3], std::to_string(reporter.files[0].size));
    EXPECT_TRUE(reporter.headerFixed);
    EXPECT_EQ(reporter.started, 1);
    EXPECT_EQ(reporter.ended, 1);

    std::string drive = built().image;
    std::string count = std::to_string(state.volume->recordsCount());
    // The log is compared whole, wording and order included, so a message added, dropped or moved
    // in the scan has to be followed here. The numbers come from the variant and the scan's state:
    // clusters of 4096 bytes on 512-byte sectors give 8 sectors per cluster.
    std::vector<std::string> expectedLines = {
        "Gathering Information concerning the drive " + drive + "\\ ...",
        "Drive " + drive + "\\ Successfully Opened",
        "Boot Sequence Data Read : 512 Bytes",
        "This is a NTFS disk.",
        "Bytes Per Sector : " + std::to_string(GetParam().sectorSize),
        "Sectors Per Cluster : " + std::to_string(GetParam().clusterSize / GetParam().sectorSize),
        "Bytes Per Cluster : " + std::to_string(GetParam().clusterSize),
        "Bytes Per File Record : " + std::to_string(state.volume->recordSize()),
        "MFT Location : " + ntfs::locationText(static_cast<std::uint64_t>(state.volume->geometry().MFTLocation)),
        "MFT Data Read : " + std::to_string(state.volume->recordSize()) + " Bytes",
        "MFT Data FixedUp",
        "MFT Size : " + std::to_string(state.volume->mftSize().clusters) + " Clusters",
        "Number of Records : " + count,
        "Tree structure requested : Initializing data container...",
        "Scanning for deleted files, Please wait...",
        "All File Records Analyzed (" + count + ") - Found " + std::to_string(expected) + " Deleted Entries",
    };
    EXPECT_EQ(reporter.texts(), expectedLines);
    EXPECT_EQ(reporter.labels[scan::DriveLabel::Drive_NameLbl], "Name : VANDREL");
    EXPECT_EQ(reporter.labels[scan::DriveLabel::Drive_MFTRecordsCountLbl], "Number of Records : " + count);
}

TEST_P(FixtureScan, AgreesWithFls) {
    RecordingReporter reporter;
    scan(reporter, false);
    // Neither tool finds everything the other does, so plain equality would be wrong. What fls
    // lists must be among ours, and what only we list must be confirmed by the manifest.
    std::set<std::uint64_t> ours;
    for (const scan::FoundFile& f : reporter.files)
        ours.insert(f.recordIndex);
    auto fls = vandrel::testing::runCommand("fls -r -d -p " + vandrel::testing::shellQuote(built().image));
    ASSERT_EQ(fls.status, 0) << fls.err;
    std::set<std::uint64_t> theirs;
    std::istringstream lines(fls.out);
    std::string line;
    // Group 1 is the record number, group 2 the optional $DATA attribute (type 128), group 3 the
    // realloc mark and group 4 the path. A line "-/r * 70-128-2:", a tab and "dir/a.txt" gives
    // record 70. Directories and other attribute types do not match and are passed over.
    std::regex entry("^-/r \\* (\\d+)(-128-\\d+)?(\\(realloc\\))?:\\t(.*)$");
    while (std::getline(lines, line)) {
        std::smatch m;
        // A realloc mark means the record already belongs to another file, so its present contents
        // are not the deleted file's.
        if (!std::regex_match(line, m, entry) || m[3].matched)
            continue;
        if (m[4].str().find("$OrphanFiles/") == 0 && !ours.count(std::stoull(m[1])))
            continue; // reserved records without a name or times: nothing to list
        theirs.insert(std::stoull(m[1]));
    }
    // fls finds deleted files through their directory's index; where the index kept no trace of
    // a name it misses the file, which the manifest confirms is there.
    std::set<std::uint64_t> listed;
    for (const auto& e : built().manifest)
        if (e.expectListed())
            listed.insert(e.record);
    for (std::uint64_t record : theirs)
        EXPECT_TRUE(ours.count(record)) << "fls lists record " << record;
    for (std::uint64_t record : ours)
        EXPECT_TRUE(theirs.count(record) || listed.count(record)) << "record " << record;
}

TEST_P(FixtureScan, EveryListedFileRecoversExactly) {
    RecordingReporter scanReporter;
    scan::VolumeState state = scan(scanReporter, false);
    image::SystemVolumeOpener opener;
    // Holds just the entries expected in the list, looked up by record number for each file the
    // scan found.
    std::map<std::uint64_t, const vandrel::testing::ManifestEntry*> manifest;
    for (const auto& e : built().manifest)
        if (e.expectListed())
            manifest[e.record] = &e;
    std::string out = vandrel::testing::scratchDirectory();
    int recovered = 0;
    for (const scan::FoundFile& f : scanReporter.files) {
        // at() throws for a record the manifest does not expect, so a row too many fails the test
        // here.
        const auto* e = manifest.at(f.recordIndex);
        if (!e->intact)
            continue;
        SCOPED_TRACE(e->path());
        RecordingReporter reporter;
        // The record is found by its byte location on the volume, as the scan listed it, not by
        // its number; the scan's state supplies the rest.
        auto file = recovery::recoverRecord(f.location, state, reporter);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->name, e->name);
        // Record numbers are unique within a volume, while files in different directories may
        // share a name and would overwrite each other here.
        std::string target = out + "/" + std::to_string(f.recordIndex);
        auto written = recovery::writeRecoveredFile(*file, target, state, reporter, hashing());
        EXPECT_EQ(written.status, recovery::RecoveryStatus::Complete) << written.reason;
        // This is the hash the writer reports; the next check reads the finished file again, so
        // data lost on the way to the disk shows even if the first one matches.
        EXPECT_EQ(written.sha256, e->sha256);
        EXPECT_EQ(vandrel::testing::sha256OfFile(target), e->sha256);
        EXPECT_TRUE(reporter.logged("File Recovered", platform::Severity::Success));
        ++recovered;
        // The Sleuth Kit agrees on the fragmented, the sparse and the compressed files.
        if (e->name == "fragmented.bin" || e->name == "sparse.bin" || e->parent == "/packed") {
            auto icat = vandrel::testing::runCommand("icat -r " + vandrel::testing::shellQuote(built().image) + " " +
                                                     std::to_string(f.recordIndex) + " | sha256sum");
            // sha256sum prints the 64 hexadecimal digits first and the file name after them.
            EXPECT_EQ(icat.out.substr(0, 64), e->sha256);
        }
    }
    EXPECT_GT(recovered, 50);
}

// The lambda puts the variant's name into the test's name in place of an index. gtest requires
// these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Variants, FixtureScan, ::testing::ValuesIn(vandrel::testing::variants()),
                         [](const auto& variant) { return std::string(variant.param.name); });

// Reading ahead must hand out every record exactly as a read of its own would give it, in
// order, whatever the chunk size; a bad sector costs only the records it touches; and a scan
// that stops early does not wait for, or hang on, the chunks read ahead.
TEST(RecordChunks, EveryRecordAsItsOwnReadGivesItInOrder) {
    const auto& f = vandrel::testing::fixture(vandrel::testing::variants()[0]);
    auto opened = image::openVolume(f.image);
    ASSERT_TRUE(opened);
    auto mft = ntfs::openMft(**opened);
    ASSERT_TRUE(mft);
    const ntfs::MftMap& map = mft->map;
    const std::size_t recordSize = map.bytesPerFileRecord();
    // One past the last record, so the range read below is 16 up to but not including end.
    const auto end = static_cast<std::int64_t>(map.mappedBytes() / recordSize);
    // Leaves readable records on both sides of the bad one, 20, wherever the chunks are cut.
    ASSERT_GT(end, 40);
    // A bad sector inside record 20's bytes on the volume.
    const std::uint64_t badAt = *map.recordLocation(20) + 512;
    // One record per chunk, seven, and 1 MiB. Seven records from 16 on reach to 22, so record 20
    // fails in the middle of a chunk and its neighbours still have to come out readable.
    for (std::size_t chunkBytes : {recordSize, recordSize * 7, std::size_t{1} << 20})
        for (bool ahead : {false, true}) {
            SCOPED_TRACE(std::to_string(chunkBytes) + (ahead ? " ahead" : " in turn"));
            // The chunks are read on a handle of their own, as the scan gives them one.
            vandrel::testing::FailingVolume volume(std::move(*image::openVolume(f.image)), {{badAt, 1}});
            // Has the same bad byte as the volume under test, so a read of one record at a time
            // gives the expected result for each. Being a separate object, it is not touched by
            // the reading ahead.
            vandrel::testing::FailingVolume reference(std::move(*image::openVolume(f.image)), {{badAt, 1}});
            scan::RecordChunks chunks(volume, map, recordSize, 16, end, chunkBytes, ahead);
            // Runs on across the chunks. Each chunk has to begin at this number, so a gap, a
            // repeat or a wrong order is noticed at the first record concerned.
            std::int64_t expected = 16;
            std::vector<std::uint8_t> own(recordSize);
            // The callback is asked during a wait whether to go on; here it always agrees, so
            // nullptr can only mean the end of the range.
            while (const auto* chunk = chunks.next([] { return true; })) {
                ASSERT_EQ(chunk->first, expected);
                for (std::int64_t k = 0; k < chunk->count; ++k, ++expected) {
                    const bool readable = map.readRecord(reference, static_cast<std::uint64_t>(expected), own);
                    EXPECT_EQ(chunk->read[static_cast<std::size_t>(k)] != 0, readable) << expected;
                    EXPECT_EQ(readable, expected != 20);
                    // The bytes are compared only after a good read, as a failed one promises
                    // nothing about the buffer. Record k of a chunk begins at k * recordSize: with
                    // 1024-byte records, the fifth one (k = 4) at 4096.
                    if (readable) {
                        EXPECT_TRUE(std::equal(own.begin(), own.end(),
                                               chunk->bytes.begin() + static_cast<std::ptrdiff_t>(k) * recordSize))
                            << expected;
                    }
                }
            }
            // Shows that the loop ended because all records were handed out, not too early; asking
            // again after that has to give nullptr too.
            EXPECT_EQ(expected, end);
            EXPECT_EQ(chunks.next([] { return true; }), nullptr);
        }
    // Left after its first chunk, with the reader still ahead of it.
    auto volume = image::openVolume(f.image);
    ASSERT_TRUE(volume);
    {
        // The chunks are destroyed at the end of this block, before the volume declared outside
        // it, so a reader still at work does not lose the volume it reads from.
        scan::RecordChunks chunks(**volume, map, recordSize, 16, end, recordSize, true);
        ASSERT_NE(chunks.next([] { return true; }), nullptr);
    }
}

// A failing disk can take long over each record retried after a short read: the wait for such
// a chunk asks the caller (who keeps the window alive and hears a stop) and can be given up, in
// turn or ahead, and a reader left behind stops between two retries instead of finishing them.
TEST(RecordChunks, AWaitOnAFailingDiskCanBeGivenUp) {
    const auto& f = vandrel::testing::fixture(vandrel::testing::variants()[0]);
    // The volume opened here lives only until the end of the statement. The map is kept and used
    // for reads through other handles.
    auto mft = ntfs::openMft(**image::openVolume(f.image));
    ASSERT_TRUE(mft);
    const ntfs::MftMap& map = mft->map;
    const std::size_t recordSize = map.bytesPerFileRecord();
    const auto end = static_cast<std::int64_t>(map.mappedBytes() / recordSize);
    // Records 20 to 59 unreadable, each of their reads slow.
    struct SlowVolume : platform::Volume {
        // Takes the range by its two ends, to being the first byte after it, while FailingVolume
        // is given a start and a length.
        SlowVolume(std::shared_ptr<platform::Volume> inner, std::uint64_t from, std::uint64_t to)
            : failing(std::move(inner), {{from, to - from}}), badFrom(from), badTo(to) {}
        std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
            // True when the read touches any byte of the range. A read that ends exactly at
            // badFrom, or starts at badTo, is not slowed or counted.
            if (offset < badTo && offset + out.size() > badFrom) {
                ++slowReads;
                // At 50 ms a read, retrying all 40 records takes at least two seconds, long enough
                // for the caller to be asked twice and give up in between.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return failing.readAt(offset, out);
        }
        std::uint64_t size() const override { return failing.size(); }
        vandrel::testing::FailingVolume failing;
        std::uint64_t badFrom, badTo;
        // Atomic because reads can come from the reader working ahead as well as from the test's
        // own thread.
        std::atomic<int> slowReads = 0;
    };
    const std::uint64_t badFrom = *map.recordLocation(20), badTo = *map.recordLocation(59) + recordSize;
    // Records 20 to 59 are 40 records. If an extent ended among them the two ends would not lie 40
    // records apart, and the range would cover the wrong bytes.
    ASSERT_EQ(badTo - badFrom, 40 * recordSize); // one extent
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "ahead" : "in turn");
        SlowVolume volume(std::move(*image::openVolume(f.image)), badFrom, badTo);
        int asked = 0;
        {
            // A chunk of 1 MiB starting at record 16 takes in the whole bad range, so the very
            // first chunk cannot be ready until its retries are done or given up.
            scan::RecordChunks chunks(volume, map, recordSize, 16, end, std::size_t{1} << 20, ahead);
            // The first question makes asked 1 and is answered yes, the second makes it 2 and is
            // answered no. After that no, next() must return nullptr without asking again, which
            // the count below confirms.
            EXPECT_EQ(chunks.next([&] { return ++asked < 2; }), nullptr);
            EXPECT_EQ(asked, 2);
        }
        // Checked after the block so that the count includes what was still read while the chunks
        // were being destroyed.
        EXPECT_LT(volume.slowReads, 40); // neither the caller nor the reader retried every record
    }
}
