// SPDX-License-Identifier: Apache-2.0
// What the recovery and the scan do with records and volumes that are not as they should be:
// each case is a real fixture image with one field damaged.
#include "fixture_set.h"
#include "image/source.h"
#include "image_patch.h"
#include "le_bytes.h"
#include "recording_reporter.h"
#include "sha256.h"

#include "ntfs/format.h"
#include "ntfs/layout.h"
#include "ntfs/stream_reader.h"
#include "platform/text.h"
#include "recovery/file_writer.h"
#include "recovery/recovery_engine.h"
#include "scan/scan_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <functional>

using namespace vandrel;
using vandrel::testing::PatchedImage;
using vandrel::testing::RecordingReporter;

namespace {

// Asks the writer for a digest of what it writes; contentsSha and the tests that compare with a
// manifest entry read it from the result's sha256.
recovery::WriteOptions hashing() {
    recovery::WriteOptions options;
    options.hash = true;
    return options;
}

// The undamaged fixture. Its image is also scanned as it stands for the intact reference in the
// mirror test, so damage has to go through a PatchedImage built from it. Its manifest says what a
// scan should list.
const vandrel::testing::BuiltFixture& base() {
    return vandrel::testing::fixture(vandrel::testing::variants()[0]);
}

// Holds either file or failure, not both. The state travels with the file because writing it out
// reads its clusters through the same volume.
struct Outcome {
    std::optional<recovery::RecoveredFile> file;
    std::optional<platform::Error> failure; // when there is no file
    RecordingReporter reporter;
    scan::VolumeState state;
};

// Runs recoverRecord on the record at a byte location of the volume, not at a record number. With
// scanned false only the volume is taken out of the outcome's state; the rest stays, so the error
// can still name the image.
Outcome recover(PatchedImage& image, std::uint64_t location, bool scanned = true) {
    Outcome o;
    o.state = image.state();
    if (!scanned)
        o.state.volume.reset();
    auto result = recovery::recoverRecord(location, o.state, o.reporter);
    if (result)
        o.file = std::move(*result);
    else
        o.failure = result.error();
    return o;
}

// Writes the recovered file to a fresh scratch file; the result says what each byte was.
recovery::WriteResult writeOut(const recovery::RecoveredFile& file, const scan::VolumeState& state,
                               RecordingReporter& reporter, std::string* path = nullptr) {
    std::string target = vandrel::testing::scratchDirectory() + "/out.bin";
    if (path)
        *path = target;
    return recovery::writeRecoveredFile(file, target, state, reporter, hashing());
}

// Needs an outcome with a file, as it dereferences the optional without asking; callers assert
// o.file first. It uses a reporter of its own, so lines logged while writing do not mix with those
// of the recovery.
std::string contentsSha(const Outcome& o) {
    RecordingReporter reporter;
    return writeOut(*o.file, o.state, reporter).sha256;
}

// Hides each attribute of type from by renaming it, leaving its length and body alone so that a
// walk over the record still reaches the attributes after it. Types from and to must differ, or
// the loop would find the same attribute for ever.
void retype(std::vector<std::uint8_t>& record, std::uint32_t from, std::uint32_t to) {
    // An offset of 0 means none is left. It cannot be a real hit, because the record's own header
    // stands there.
    while (std::size_t at = vandrel::testing::attributeOffset(record, from)) {
        // The type is the first four bytes of an attribute, little-endian: 0x81 is written as 81
        // 00 00 00.
        for (int i = 0; i < 4; ++i)
            record[at + i] = static_cast<std::uint8_t>(to >> (8 * i));
    }
}

// $MFTMirr's copy of record 0 made unusable too, so that a damaged record 0 ends the scan.
void wipeMirror(PatchedImage& image) {
    // The mirror's place comes from the volume's geometry, as a cluster number times the cluster
    // size. Zeroing 512 bytes there is enough, since they hold the copy's FILE signature.
    const ntfs::Geometry& g = image.state().volume->geometry();
    image.patchBytes(g.mftMirrorCluster * g.BytesPerCluster, std::vector<std::uint8_t>(512, 0));
}

// The standard error box, compared as a whole, so its CRLF breaks and spacing matter. h is the
// record's address in hex without the dollar sign, which is added here.
std::string errorBox(const std::string& h, const std::string& detail) {
    return "Error during File Recovery (File Record Address : $" + h + ")\r\n" + detail + "\r\nUnable to continue.";
}


} // namespace

// Each case damages one record of a new image, recovers it, and checks the three places a failure
// shows: the returned error, the log line and the box.
TEST(RecoveryFailures, EndWithTheirErrorLineAndBox) {
    struct Case {
        const char* name;
        const char* file;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        // Empty when the log carries the box's heading and detail on one line; the loop then
        // builds that text from the record's address, as for the record without its FILE
        // signature.
        std::string logLine; // red
        std::string detail;  // of the error box; empty: the box is not the standard error form
        platform::ErrorKind kind; // what the caller is told
    };
    const std::string fixupPrefix = "Unable to Fixup the Update Sequence : Invalid Record Data : ";
    // An extension record whose base record is still the deleted file it extends.
    PatchedImage original(base());
    // The number and the sequence bytes are read from an undamaged image. The cases patch images
    // built from the same fixture, so both values hold there too.
    const std::uint64_t noteRecord = original.entry("note.txt").record;
    // Offset 0x10 of a file record holds its two-byte sequence number, which a reference to the
    // record must repeat to count as current.
    const std::vector<std::uint8_t> noteSequence = original.readBytes(original.location(noteRecord) + 0x10, 2);
    const std::string extends = "This File Record only extends File Record " + std::to_string(noteRecord) +
                                " : recover that one instead.";
    const Case cases[] = {
        {"no $DATA", "note.txt", [](auto& r) { retype(r, 0x80, 0x81); },
         "Error : Unable to get any DataType information", "Unable to get any DataType information.",
         platform::ErrorKind::Corrupt},
        {"broken run list", "report.pdf",
         [](auto& r) {
             // In a non-resident attribute the two bytes at 0x20 give the run list's offset from
             // the attribute's start, which is why data is added again when the run header is
             // written.
             std::size_t data = vandrel::testing::attributeOffset(r, 0x80);
             std::size_t runs = vandrel::testing::getLe(r, data + 0x20, 2);
             // The low half of a run header is the size of the length field and the high half that
             // of the cluster offset. 0x19 thus claims 9 length bytes and 1 offset byte, and 9
             // bytes do not fit in a 64-bit number.
             r[data + runs] = 0x19; // a length field of 9 bytes
         },
         "Error : Unable to compute correctly the DataRuns information.",
         "Unable to compute correctly the DataRuns information.", platform::ErrorKind::Corrupt},
        {"no FILE signature", "note.txt", [](auto& r) { r[0] = 'B'; }, "", fixupPrefix + "No FILE Identifier found",
         platform::ErrorKind::Corrupt},
        {"in use again", "report.pdf", [](auto& r) { r[0x16] = 1; },
         "Error : The file seems no longer listed as Deleted.", "The file seems no longer listed as Deleted.",
         platform::ErrorKind::Other},
        {"an extension record", "report.pdf",
         [&](auto& r) {
             // The reference to the base record is eight bytes at 0x20: six for the record number,
             // then two for its sequence number. A base reference other than zero is what makes
             // this an extension record.
             vandrel::testing::putLe(r, 0x20, noteRecord, 6);
             r[0x26] = noteSequence[0];
             r[0x27] = noteSequence[1];
         },
         "Error : " + extends, extends, platform::ErrorKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedImage image(base());
        std::uint64_t record = image.entry(c.file).record;
        if (std::string(c.name) == "no FILE signature") {
            // The signature is outside any fix-up: damage it on disk directly.
            image.patchBytes(image.location(record), {'B'});
        } else {
            image.patchRecord(record, c.damage);
        }
        std::string h = platform::hexUpper(image.location(record));
        Outcome o = recover(image, image.location(record));
        EXPECT_FALSE(o.file);
        // Stops the case here when there is no failure, since the next checks dereference it.
        ASSERT_TRUE(o.failure);
        EXPECT_EQ(o.failure->kind, c.kind);
        // The error carries the record's byte address on the volume, the same number that the box
        // shows in hex.
        EXPECT_EQ(o.failure->offset, image.location(record));
        std::string line = c.logLine.empty() ? "Error during File Recovery (File Record Address : $" + h + ") : " + c.detail
                                             : c.logLine;
        EXPECT_TRUE(o.reporter.loggedStarting(line, platform::Severity::Error)) << o.reporter.lines.back().text;
        ASSERT_FALSE(o.reporter.boxes.empty());
        EXPECT_EQ(o.reporter.boxes.back().severity, platform::Severity::Error);
        EXPECT_EQ(o.reporter.boxes.back().text, errorBox(h, c.detail));
        EXPECT_EQ(o.reporter.lines.back().severity, platform::Severity::Error); // the log line comes before the box
    }
}

// Two ways to fail without patching a byte: the record belongs to a live file by now, or there is
// no open volume to read it from.
TEST(RecoveryFailures, ReusedRecordAndOpenFailure) {
    PatchedImage image(base());
    // reused-old.txt's record now holds reused-new.txt, a live file.
    std::uint64_t location = image.location(image.entry("reused-old.txt").record);
    Outcome reused = recover(image, location);
    EXPECT_FALSE(reused.file);
    EXPECT_TRUE(
        reused.reporter.logged("Error : The file seems no longer listed as Deleted.", platform::Severity::Error));

    // Records are read through the volume a scan opened; without one there is nothing to read.
    Outcome closed = recover(image, location, false);
    EXPECT_FALSE(closed.file);
    // The path in this text can only come from the state, as recoverRecord is given nothing else
    // that knows it.
    const std::string why = "the volume " + image.path() + " has not been scanned";
    EXPECT_TRUE(closed.reporter.logged("Invalid Handle Value : Error 0 : " + why, platform::Severity::Error));
    // The box has the same three parts as the log line, with line breaks where the log has colons.
    EXPECT_EQ(closed.reporter.boxes.back().text, "Invalid Handle Value\r\nError 0\r\n" + why);
}

// Times and name are extras: losing either attribute gives a warning and a default, while $DATA is
// untouched and the contents must still match the manifest. Two records of one image are damaged,
// each recovered on its own.
TEST(RecoveryFailures, MissingTimesOrNameAreReplacedWithAWarning) {
    PatchedImage image(base());
    const auto& note = image.entry("note.txt");
    const auto& report = image.entry("report.pdf");
    image.patchRecord(note.record, [](auto& r) { retype(r, 0x10, 0x11); });
    // Type 0x30 is $FILE_NAME. A record may hold several, such as a long and a short name, and
    // retype hides them all, so no second name is left to fall back on.
    image.patchRecord(report.record, [](auto& r) { retype(r, 0x30, 0x31); });

    Outcome noTimes = recover(image, image.location(note.record));
    ASSERT_TRUE(noTimes.file);
    EXPECT_FALSE(noTimes.file->hasTimes);
    EXPECT_TRUE(noTimes.reporter.logged("Warning : Unable to retrieve the file DateTime information.",
                                        platform::Severity::Warning));
    EXPECT_TRUE(
        noTimes.reporter.logged("DateTime information recreated (default value: now)", platform::Severity::Warning));
    // The warning has to be the first box shown, and its text ends with the default values instead
    // of the error form's last line.
    EXPECT_EQ(noTimes.reporter.boxes.at(0).severity, platform::Severity::Warning);
    EXPECT_EQ(noTimes.reporter.boxes.at(0).text,
              "Warning during File Recovery (File Record Address : $" +
                  platform::hexUpper(image.location(note.record)) +
                  ")\r\nUnable to retrieve the file DateTime information.\r\nDefault values will be used instead.");
    EXPECT_EQ(contentsSha(noTimes), note.sha256);

    Outcome noName = recover(image, image.location(report.record));
    ASSERT_TRUE(noName.file);
    EXPECT_EQ(noName.file->name, "UntitledFile.xxx");
    // The reference to the parent folder is stored in the same attribute as the name, so the path
    // is lost with it.
    EXPECT_EQ(noName.file->path, "");
    EXPECT_EQ(noName.file->extension(), ".xxx");
    EXPECT_TRUE(noName.reporter.logged("FileName information recreated (default value: UntitledFile.xxx)",
                                       platform::Severity::Warning));
    EXPECT_EQ(contentsSha(noName), report.sha256);
}

// The run list still decodes, so recoverRecord succeeds with the right size. The loss only comes
// to light when writeRecoveredFile reads the clusters.
TEST(RecoveryFailures, ClustersPastTheVolumeAreMissingAndSaidSo) {
    PatchedImage image(base());
    const auto& report = image.entry("report.pdf");
    // Point the first run far past the end of the volume.
    image.patchRecord(report.record, vandrel::testing::pointFirstRunPastTheEnd);
    Outcome o = recover(image, image.location(report.record));
    ASSERT_TRUE(o.file);
    EXPECT_EQ(o.file->size, report.size);

    RecordingReporter writing;
    std::string target;
    auto result = writeOut(*o.file, o.state, writing, &target);
    EXPECT_EQ(result.status, recovery::RecoveryStatus::Incomplete);
    // One gap covers the whole file: offset 0, length 50000, nothing read. The assert keeps the
    // index below valid.
    ASSERT_EQ(result.missing.size(), 1u);
    EXPECT_EQ(result.missing[0].offset, 0u);
    EXPECT_EQ(result.missing[0].length, 50000u);
    EXPECT_EQ(result.bytesRead, 0u);
    // The output keeps its full length, with zeros where the clusters could not be read, so its
    // digest is that of 50000 zero bytes.
    EXPECT_EQ(vandrel::testing::sha256OfFile(target), vandrel::testing::sha256Hex(std::vector<std::uint8_t>(50000, 0)));
    EXPECT_TRUE(
        writing.loggedStarting("Warning : Unable to read 50000 Bytes at offset $00 of the file (clusters past the end",
                               platform::Severity::Warning));
    // An incomplete file must not get the success line too; the warning that gives the byte count
    // takes its place.
    EXPECT_FALSE(writing.logged("File Recovered", platform::Severity::Success));
    EXPECT_TRUE(writing.loggedStarting("File Recovered, incomplete : 50000 Bytes could not be read",
                                       platform::Severity::Warning));
    EXPECT_EQ(writing.boxes.back().severity, platform::Severity::Warning);
}

// The record itself recovers well; only the target is wrong, so the failure has to come from the
// writer.
TEST(RecoveryFailures, UnwritableOutputIsAnError) {
    PatchedImage image(base());
    Outcome o = recover(image, image.location(image.entry("note.txt").record));
    ASSERT_TRUE(o.file);
    RecordingReporter writing;
    image::SystemVolumeOpener opener;
    // Called directly because writeOut uses a scratch directory that exists. The parent directory
    // is absent here, so the output cannot be created.
    auto written = recovery::writeRecoveredFile(*o.file, "/nonexistent-dir/x/note.txt", o.state, writing);
    EXPECT_FALSE(written.ok());
    // The line with the byte count is logged even though nothing was written, and the error
    // follows it as the last line.
    EXPECT_TRUE(writing.logged("Recovered File Written : note.txt (0 Bytes)", platform::Severity::Detail));
    EXPECT_FALSE(writing.logged("File Recovered", platform::Severity::Success));
    EXPECT_EQ(writing.lines.back().severity, platform::Severity::Error);
    EXPECT_EQ(writing.boxes.back().severity, platform::Severity::Error);
}

namespace {

// The same damage to the boot sector and to its backup in the volume's last sector.
void bothBootSectors(PatchedImage& image, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // Both copies have to be damaged, because a scan that finds only the first one unusable goes
    // on with the backup. The offset counts from the start of the sector: 0x0D lands 499 bytes
    // before the end of the image in the second patch.
    image.patchBytes(offset, bytes);
    image.patchBytes(std::filesystem::file_size(image.path()) - 512 + offset, bytes);
}

} // namespace

// Damage that leaves the scan nothing to work with. Each case must give its own outcome, a red
// line, an error box and no files.
TEST(ScanFailures, EndWithAClearError) {
    struct Case {
        const char* name;
        std::function<void(PatchedImage&)> damage;
        scan::ScanOutcome outcome;
        std::string logLine;
    };
    const Case cases[] = {
        {"not NTFS",
         [](PatchedImage& i) {
             // The boot sector's identifier starts at offset 3 in capitals, so lower case alone is
             // enough for the volume not to count as NTFS.
             bothBootSectors(i, 3, {'n', 't', 'f', 's'});
         },
         scan::ScanOutcome::NotNtfs, "Error : This is not a NTFS disk !"},
        {"record size 0", [](PatchedImage& i) { bothBootSectors(i, 0x40, {0xF0}); },
         scan::ScanOutcome::UnusableGeometry,
         "Error : The volume geometry cannot be used (Bytes Per File Record : 0) : Unable to continue."},
        {"sector size 0",
         [](PatchedImage& i) {
             // Bytes per sector is a two-byte field at 0x0B; the field after it keeps its value. A
             // cluster size worked out from a zero sector size would be zero as well, yet the
             // message has to name the sector size.
             bothBootSectors(i, 0x0B, {0, 0});
         },
         scan::ScanOutcome::UnusableGeometry,
         "Error : The volume geometry cannot be used (Bytes Per Sector : 0) : Unable to continue."},
        {"cluster size 0", [](PatchedImage& i) { bothBootSectors(i, 0x0D, {0}); }, scan::ScanOutcome::UnusableGeometry,
         "Error : The volume geometry cannot be used (Bytes Per Cluster : 0) : Unable to continue."},
        {"MFT without $DATA",
         [](PatchedImage& i) {
             // Record 0 describes the MFT itself, so without its $DATA the scan cannot tell where
             // the other records lie. The mirror is wiped as well, or its copy could stand in.
             i.patchRecord(0, [](auto& r) { retype(r, 0x80, 0x81); });
             wipeMirror(i);
         },
         scan::ScanOutcome::BadMft, "Error : The MFT has no usable $DATA attribute : Unable to continue."},
        {"MFT sparse",
         [](PatchedImage& i) {
             // The attribute's flags are two bytes at 0x0C, and 0x8000 means sparse, so the high
             // byte at 0x0D gets 0x80. The mirror stays intact here: the scan must refuse a sparse
             // MFT without turning to the copy.
             i.patchRecord(0, [](auto& r) { r[vandrel::testing::attributeOffset(r, 0x80) + 0x0D] = 0x80; });
         },
         scan::ScanOutcome::BadMft, "Error : The MFT is sparse, encrypted or compressed : Unable to continue."},
        {"MFT record torn",
         [](PatchedImage& i) {
             auto loc = static_cast<std::uint64_t>(i.state().volume->geometry().MFTLocation);
             // Bytes 510 and 511 end the record's first sector, where the update sequence number
             // has to stand. Another value there means a torn write, reported as sector 1.
             i.patchBytes(loc + 510, {0x77, 0x77});
             wipeMirror(i);
         },
         scan::ScanOutcome::BadMft,
         "Error : Unable to Fixup the Update Sequence : Invalid Record Data : Sector n\u00B01 is corrupt !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedImage image(base());
        c.damage(image);
        RecordingReporter reporter;
        scan::VolumeState state;
        image::SystemVolumeOpener opener;
        EXPECT_EQ(scan::ScanBtnClick({image.path(), true, false, {}, {}}, reporter, state, opener), c.outcome);
        EXPECT_TRUE(reporter.logged(c.logLine, platform::Severity::Error)) << reporter.lines.back().text;
        // Without this, back() on an empty list would be undefined.
        ASSERT_FALSE(reporter.boxes.empty());
        EXPECT_EQ(reporter.boxes.back().severity, platform::Severity::Error);
        EXPECT_EQ(reporter.ended, 1); // the window is unlocked again
        EXPECT_FALSE(reporter.headerFixed);
        // These failures come before any record is listed, so no half-filled list is left behind.
        EXPECT_TRUE(reporter.files.empty());
    }
    // With an empty path the scan stops before it starts: one box, no log line, and neither
    // started nor ended counted, so the window is never locked.
    RecordingReporter reporter;
    scan::VolumeState state;
    image::SystemVolumeOpener opener;
    EXPECT_EQ(scan::ScanBtnClick({"", false, false, {}, {}}, reporter, state, opener), scan::ScanOutcome::NoDrive);
    EXPECT_TRUE(reporter.lines.empty());
    EXPECT_EQ(reporter.boxes.at(0).text, "No Drive Detected !\r\nUnable to continue.");
    EXPECT_EQ(reporter.started + reporter.ended, 0);
}

// Record 0 torn or unreadable while $MFTMirr's copy holds: the scan lists what it lists from an
// intact MFT, says which copy it used, and counts record 0 as unread.
TEST(ScanFailures, ARecordZeroThatFailsIsTakenFromTheMirror) {
    RecordingReporter intact;
    scan::VolumeState intactState;
    image::SystemVolumeOpener opener;
    // Both scans pass the same "VOL". Without it a listed path begins with the image's own path,
    // which differs between the two images, and the comparison at the end would fail.
    ASSERT_EQ(scan::ScanBtnClick({base().image, true, false, "VOL", {}}, intact, intactState, opener),
              scan::ScanOutcome::Completed);
    PatchedImage image(base());
    const auto at = static_cast<std::uint64_t>(image.state().volume->geometry().MFTLocation);
    // Only the MFT's own copy of record 0 is torn. The mirror is left alone, which is the
    // difference from the torn case that ends the scan.
    image.patchBytes(at + 510, {0x77, 0x77});
    RecordingReporter reporter;
    scan::VolumeState state;
    scan::ScanLosses losses;
    ASSERT_EQ(scan::ScanBtnClick({image.path(), true, false, "VOL", {}}, reporter, state, opener, &losses),
              scan::ScanOutcome::Completed);
    const ntfs::Geometry& g = state.volume->geometry();
    EXPECT_TRUE(reporter.logged("Warning : The MFT's first File Record cannot be used (Unable to Fixup the Update "
                                "Sequence : Invalid Record Data : Sector n\u00B01 is corrupt !, at byte offset " +
                                    std::to_string(at) + ") : its copy in $MFTMirr at offset " +
                                    ntfs::locationText(g.mftMirrorCluster * g.BytesPerCluster) + " is used instead.",
                                platform::Severity::Warning));
    // Record 0 counts as unread although the mirror made up for it, so a caller can tell this scan
    // from one without losses.
    EXPECT_EQ(losses.unreadableRecords, 1u);
    EXPECT_TRUE(losses.any()); // the CLI's exit 3
    // Has to stop on a mismatch, since the loop uses one index for both lists. The order of the
    // files must agree too.
    ASSERT_EQ(reporter.files.size(), intact.files.size());
    for (std::size_t i = 0; i < intact.files.size(); ++i) {
        EXPECT_EQ(reporter.files[i].path, intact.files[i].path);
        EXPECT_EQ(reporter.files[i].name, intact.files[i].name);
    }
}

TEST(ScanFailures, DamagedRecordsAreWarningsAndTheRestIsListed) {
    PatchedImage image(base());
    const auto& report = image.entry("report.pdf");
    const auto& note = image.entry("note.txt");
    // A torn record in the middle of the MFT, and one whose attribute length is zero.
    image.patchBytes(image.location(report.record) + 1022, {0x99, 0x99});
    image.patchRecord(note.record, [](auto& r) {
        std::size_t at = vandrel::testing::attributeOffset(r, 0x10);
        // The length at offset 4 leads from one attribute to the next. A length of zero would keep
        // a walk on the same spot, so the scan has to give the record up and carry on with the
        // others.
        vandrel::testing::put32(r, at + 4, 0);
    });
    RecordingReporter reporter;
    reporter.warnings = true;
    scan::VolumeState state;
    image::SystemVolumeOpener opener;
    ASSERT_EQ(scan::ScanBtnClick({image.path(), true, false, {}, {}}, reporter, state, opener),
              scan::ScanOutcome::Completed);
    // Records are counted from 1 in the message and from 0 in the manifest: record 40 is shown as
    // File Record 41.
    std::string expectedWarning = "Warning : File Record " + std::to_string(report.record + 1) + " out of " +
                                  std::to_string(state.volume->recordsCount()) +
                                  " : Unable to Fixup the Update Sequence : Invalid Record Data : Sector n\u00B02 is corrupt !";
    EXPECT_TRUE(reporter.logged(expectedWarning, platform::Severity::Warning));
    std::size_t expected = 0;
    for (const auto& e : base().manifest)
        expected += e.expectListed();
    // Both damaged files drop out of the list and nothing else does.
    EXPECT_EQ(reporter.files.size(), expected - 2);
}

namespace {

struct ScanResult {
    scan::ScanOutcome outcome;
    RecordingReporter reporter;
    scan::VolumeState state;
};

// Returns the state along with the outcome, so that a test can go on to recover files through the
// volume this scan opened.
ScanResult scanImage(const std::string& path, bool tree = true) {
    ScanResult r;
    r.reporter.warnings = true;
    image::SystemVolumeOpener opener;
    r.outcome = scan::ScanBtnClick({path, tree, false, {}, {}}, r.reporter, r.state, opener);
    return r;
}

} // namespace

TEST(DamagedVolumes, TruncatedImage) {
    PatchedImage image(base());
    // Cut the image just after its MFT's first extent: later records and clusters are gone.
    const auto& first = image.state().volume->mftMap().extents().front();
    // Taken from the MFT's map before the image is cut. An extent at byte 16384 with a length of
    // 65536 would give a cut at 81920.
    std::uint64_t cut = static_cast<std::uint64_t>(first.volumeOffset) + first.length;
    // The backup boot sector goes too, being the volume's last sector, but the first one is intact
    // and the scan opens the volume from it.
    std::filesystem::resize_file(image.path(), cut);
    ScanResult r = scanImage(image.path());
    ASSERT_EQ(r.outcome, scan::ScanOutcome::Completed);
    // The records of the MFT's later extents lie past the new end: counted, and said after the
    // closing line.
    bool lossesSaid = false;
    for (const auto& line : r.reporter.lines)
        lossesSaid |= line.text.starts_with("Warning : ") &&
                      line.text.ends_with(" File Records the MFT's size claims lie past the end of the volume : they "
                                          "were not scanned.");
    EXPECT_TRUE(lossesSaid);
    // What the first extent holds is still listed, and recovers as far as its clusters exist:
    // a file whose clusters lie past the cut is incomplete with exactly those bytes missing.
    ASSERT_FALSE(r.reporter.files.empty());
    image::SystemVolumeOpener opener;
    int incomplete = 0;
    for (const scan::FoundFile& f : r.reporter.files) {
        SCOPED_TRACE(f.name);
        RecordingReporter reporter;
        auto file = recovery::recoverRecord(f.location, r.state, reporter);
        ASSERT_TRUE(file);
        // The size comes from the record, which lies before the cut, so it is right even when the
        // clusters are gone.
        EXPECT_EQ(file->size, f.size);
        auto written = writeOut(*file, r.state, reporter);
        std::uint64_t missing = 0;
        for (const auto& gap : written.missing) {
            missing += gap.length;
            EXPECT_NE(gap.reason.find("past the end of the volume"), std::string::npos) << gap.reason;
        }
        // The whole file has to be accounted for: each byte was read, is sparse, or lies in a
        // reported gap.
        EXPECT_EQ(written.bytesRead + written.sparseBytes + missing, f.size);
        const auto& e = image.entry(f.name);
        // A file with gaps must be called incomplete; one without gaps must match its digest if
        // the manifest calls it intact. For the remaining files the contents are not compared.
        if (missing > 0) {
            ++incomplete;
            EXPECT_EQ(written.status, recovery::RecoveryStatus::Incomplete);
        } else if (e.intact) {
            EXPECT_EQ(written.status, recovery::RecoveryStatus::Complete);
            EXPECT_EQ(written.sha256, e.sha256);
        }
    }
    // Guards the test itself: if the cut missed the clusters of all listed files, the loop would
    // prove nothing about gaps.
    EXPECT_GT(incomplete, 0);
}

// The counterpart of the cases where both boot sectors are damaged: here the backup is whole, so
// the scan must complete, name the reason in a warning and list as many files as from an intact
// volume.
TEST(DamagedVolumes, ADamagedBootSectorGivesWayToItsBackup) {
    std::size_t expected = 0;
    for (const auto& e : base().manifest)
        expected += e.expectListed();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint64_t offset;
        // The reason given in brackets in the warning, which depends on the check that turned the
        // sector down.
        std::string why;
    };
    const Case cases[] = {
        {"zeroed", std::vector<std::uint8_t>(512, 0), 0, "no NTFS identifier"},
        {"record size 0", {0xF0}, 0x40, "Bytes Per File Record : 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedImage image(base());
        image.patchBytes(c.offset, c.bytes);
        ScanResult r = scanImage(image.path());
        ASSERT_EQ(r.outcome, scan::ScanOutcome::Completed);
        std::uint64_t backup = std::filesystem::file_size(image.path()) - 512;
        EXPECT_TRUE(r.reporter.logged("Warning : The boot sector at offset 0 cannot be used (" + c.why +
                                          ") : its backup copy at offset $" + platform::hexUpper(backup) +
                                          " is used instead.",
                                      platform::Severity::Warning));
        EXPECT_EQ(r.reporter.files.size(), expected);
        image::SystemVolumeOpener opener;
        RecordingReporter reporter;
        const auto& note = image.entry("note.txt");
        auto file = recovery::recoverRecord(image.location(note.record), r.state, reporter);
        ASSERT_TRUE(file);
        // Recovery reads through the state this scan left, so the geometry taken from the backup
        // has to lead to the right clusters.
        EXPECT_EQ(writeOut(*file, r.state, reporter).sha256, note.sha256);
    }
}

TEST(DamagedVolumes, ZeroedMftSectorsCostOnlyTheirRecords) {
    PatchedImage image(base());
    const auto& report = image.entry("report.pdf");
    const auto& photo = image.entry("IMG_0002.jpg");
    // Two separate records are zeroed in full, 1024 bytes each, so the scan has to pick up again
    // after each of them.
    image.patchBytes(image.location(report.record), std::vector<std::uint8_t>(1024, 0));
    image.patchBytes(image.location(photo.record), std::vector<std::uint8_t>(1024, 0));
    ScanResult r = scanImage(image.path());
    ASSERT_EQ(r.outcome, scan::ScanOutcome::Completed);
    std::set<std::uint64_t> listed;
    // Collected by record number, since names need not be unique.
    for (const scan::FoundFile& f : r.reporter.files)
        listed.insert(f.recordIndex);
    image::SystemVolumeOpener opener;
    for (const auto& e : base().manifest) {
        if (!e.expectListed())
            continue;
        bool zeroed = e.record == report.record || e.record == photo.record;
        EXPECT_EQ(listed.count(e.record), zeroed ? 0u : 1u) << e.name;
        // The digest is compared only for files whose data is still whole; a deleted file's
        // clusters may have been overwritten since.
        if (zeroed || !e.intact)
            continue;
        RecordingReporter reporter;
        auto file = recovery::recoverRecord(image.location(e.record), r.state, reporter);
        ASSERT_TRUE(file) << e.name;
        EXPECT_EQ(writeOut(*file, r.state, reporter).sha256, e.sha256) << e.name;
    }
    // A zeroed record fails on its missing signature, so the message names that and not a corrupt
    // sector.
    EXPECT_TRUE(
        r.reporter.logged("Warning : File Record " + std::to_string(report.record + 1) + " out of " +
                              std::to_string(r.state.volume->recordsCount()) +
                              " : Unable to Fixup the Update Sequence : Invalid Record Data : No FILE Identifier found",
                          platform::Severity::Warning));
}

TEST(DamagedVolumes, ParentCycleEnds) {
    PatchedImage image(base());
    const auto& old = image.entry("old");
    const auto& sub = image.entry("sub");
    // /old now names /old/sub as its parent: old -> sub -> old.
    image.patchRecord(old.record, [&](auto& r) {
        std::size_t at = vandrel::testing::attributeOffset(r, 0x30);
        // The attribute's header takes 0x18 bytes, and its content begins with the eight-byte
        // reference to the parent. A plain record number fills the low six bytes, which leaves the
        // sequence number in the top two at zero.
        vandrel::testing::put64(r, at + 0x18, sub.record);
    });
    ScanResult r = scanImage(image.path());
    ASSERT_EQ(r.outcome, scan::ScanOutcome::Completed);
    std::map<std::string, std::string> paths;
    for (const scan::FoundFile& f : r.reporter.files)
        paths[f.name] = f.path;
    // A file below the loop is still listed, under a path that marks its folder as unknown. at()
    // throws if the name is not there, so these lines also check the listing.
    EXPECT_EQ(paths.at("inside-deleted-dir.txt"), "*\\");
    EXPECT_EQ(paths.at("deep.bin"), "*\\");
    // A file outside the loop keeps its full path.
    EXPECT_EQ(paths.at("note.txt"), image.path() + "\\docs\\");
}

TEST(DamagedVolumes, AttributeLengthPastTheRecord) {
    PatchedImage image(base());
    const auto& note = image.entry("note.txt");
    image.patchRecord(note.record, [](auto& r) {
        std::size_t at = vandrel::testing::attributeOffset(r, 0x30);
        // Overwrites the low half of the four-byte length with 0x7FF0, which is 32752, far more
        // than a record holds.
        vandrel::testing::put16(r, at + 4, 0x7FF0); // far past the record's end
    });
    ScanResult r = scanImage(image.path());
    ASSERT_EQ(r.outcome, scan::ScanOutcome::Completed);
    std::size_t expected = 0;
    for (const auto& e : base().manifest)
        expected += e.expectListed();
    // The name is still there (its copy is cut at the record's end); $DATA after it is not found.
    EXPECT_EQ(r.reporter.files.size(), expected - 1);
}

namespace {

// Bad sectors on a volume that two threads may read at once, each keeping its own error code, as
// the real ones do: what the copy's read-ahead reads from.
class ConcurrentFailingVolume final : public platform::Volume {
public:
    ConcurrentFailingVolume(std::vector<std::uint8_t> bytes, std::vector<std::uint64_t> badSectors, bool concurrent)
        : m_bytes(std::move(bytes)), m_bad(std::move(badSectors)), m_concurrent(concurrent) {}
    // Reads up to the first bad sector and stops short, as a disk does. With sector 10 bad, 8192
    // bytes asked for at 4096 give 1024; a second read at 5120 gives 0 and EIO.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // Cleared on each call, so that an earlier failure is not taken for one of this read.
        noteReadError(0);
        std::uint64_t end = std::min<std::uint64_t>(offset + out.size(), m_bytes.size());
        // The end only shrinks, so the lowest bad sector in the range wins whatever the order of
        // the list.
        for (std::uint64_t sector : m_bad)
            if (sector * 512 < end && sector * 512 + 512 > offset) {
                // The larger of the two keeps end from falling below offset when the read starts
                // inside the bad sector; the read then returns nothing.
                end = std::max(offset, sector * 512);
                noteReadError(EIO);
            }
        if (end <= offset)
            return 0;
        std::copy(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), m_bytes.begin() + static_cast<std::ptrdiff_t>(end),
                  out.begin());
        return static_cast<std::size_t>(end - offset);
    }
    std::uint64_t size() const override { return m_bytes.size(); }
    int lastReadError() const override { return notedReadError(); }
    // Tells the copy whether it may read from a second thread; the test runs both answers over the
    // same damage.
    bool concurrentReads() const override { return m_concurrent; }

private:
    std::vector<std::uint8_t> m_bytes;
    std::vector<std::uint64_t> m_bad;
    bool m_concurrent;
};

class CollectingSink final : public ntfs::StreamSink {
public:
    bool write(std::span<const std::uint8_t> bytes) override {
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return true;
    }
    // Adds real zeros for ranges given only as a length, so that a position in m_bytes stays equal
    // to the offset in the stream.
    bool zeros(std::uint64_t length) override {
        m_bytes.resize(m_bytes.size() + static_cast<std::size_t>(length), 0);
        return true;
    }
    std::vector<std::uint8_t> m_bytes;
};

} // namespace

// A run of many chunks is read a chunk ahead on another thread: a bad sector anywhere in it, the
// chunk read ahead included, costs only itself, with the same bytes and ranges as a plain copy.
TEST(StreamCopy, ReadingAheadKeepsEveryBadSectorToItself) {
    // 83456 bytes: ten full chunks of 16 sectors and a last one of 3 sectors, so the short chunk
    // at the end is covered too.
    constexpr std::size_t kChunk = 8192, kRun = 10 * kChunk + 1536; // ends inside a chunk
    // Eight sectors in, so bad sector s of the volume lies at s * 512 - 4096 in the stream.
    constexpr std::uint64_t kStart = 4096;                          // the run's place on the volume
    std::vector<std::uint8_t> bytes(kStart + kRun + 4096);
    // The i / 512 term sets the sectors apart: 512 * 7 is a multiple of 256, so without it they
    // would all be alike and a swapped chunk would go unnoticed. The volume has 179 sectors, too
    // few for the pattern to repeat.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    // None, the run's first sector, one inside a chunk (61), two neighbours with the first sector
    // of a later chunk (61, 62 and 120), and the run's last sector (170).
    const std::vector<std::vector<std::uint64_t>> badCases = {
        {}, {8}, {8 + 16 * 3 + 5}, {8 + 16 * 3 + 5, 8 + 16 * 3 + 6, 8 + 16 * 7}, {(kStart + kRun) / 512 - 1}};
    ntfs::StreamPlan plan;
    // With the valid size equal to the full size there is no tail to fill with zeros, so zeros in
    // the output can only stand for bad sectors.
    plan.size = plan.validSize = kRun;
    plan.extents.push_back({0, kRun, ntfs::ExtentKind::Read, kStart, {}, {}});
    ntfs::StreamGeometry geometry{4096, 512, bytes.size()};
    for (const auto& bad : badCases) {
        for (bool concurrent : {false, true}) {
            SCOPED_TRACE(::testing::Message() << bad.size() << " bad sectors, concurrent " << concurrent);
            ConcurrentFailingVolume volume(bytes, bad, concurrent);
            CollectingSink sink;
            // The chunk size is passed in to be small, so that this short run spans eleven chunks.
            ntfs::StreamCopy copy = ntfs::copyStream(volume, plan, geometry, sink, {}, kChunk);
            std::vector<std::uint8_t> expected(bytes.begin() + kStart, bytes.begin() + kStart + kRun);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> expectedMissing;
            for (std::uint64_t sector : bad) {
                std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(sector * 512 - kStart), 512, 0);
                // Neighbouring bad sectors must come back as one range, which works here because
                // each list is in ascending order. Sectors 61 and 62 give offset 27136 with length
                // 1024, and 120 gives 57344 with 512.
                if (!expectedMissing.empty() && expectedMissing.back().first + expectedMissing.back().second == sector * 512 - kStart)
                    expectedMissing.back().second += 512;
                else
                    expectedMissing.emplace_back(sector * 512 - kStart, 512);
            }
            EXPECT_EQ(sink.m_bytes, expected);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
            for (const ntfs::StreamExtent& e : copy.missing()) {
                missing.emplace_back(e.offset, e.length);
                EXPECT_NE(e.reason.find("Input/output error"), std::string::npos) << e.reason;
            }
            EXPECT_EQ(missing, expectedMissing);
            // No byte is lost or counted twice where chunks meet. With three bad sectors 1536
            // bytes are missing and 81920 are read, 83456 together.
            EXPECT_EQ(copy.bytesRead + copy.missingBytes, kRun);
        }
    }
}
