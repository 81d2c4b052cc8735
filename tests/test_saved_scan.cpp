// SPDX-License-Identifier: Apache-2.0
// Saved scans: every field of every kind of row comes back as it was saved, a save replaces an
// earlier file only whole and leaves nothing behind when it fails, and a file that is not a saved
// scan, is newer or is damaged (crafted here through SQLite itself) is refused with the reason.
#include "list/saved_scan.h"
#include "platform/volume.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vandrel;
using list::SavedScan;
using platform::ErrorKind;
using scan::FoundFile;
using scan::PathConfidence;
using scan::RowKind;
using namespace std::string_literals;

namespace {

// SQLite's integers are signed 64-bit and end at 9223372036854775807, so this value does not fit
// in one as a positive number. Fields set to it show that the upper half of the unsigned range
// survives a save and a load.
constexpr std::uint64_t kMax = UINT64_MAX;
// Serves two tests: edgeScan() carries it as an ordinary boot hash, and the identity test expects
// it as the SHA-256 of the 512-byte sector built there. Changing a byte of that sector means
// computing this value again.
const std::string kHash = "6ce3c456dfeca519a0d9ca1d2b84feddc0f5ce6be9b55fbf062efaa04aef97a5";

// Gives each test an empty directory of its own, so that listing() can prove what a save or a load
// left behind. The process id and the test's name in the path keep runs side by side from deleting
// each other's files.
class SavedScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = fs::temp_directory_path() /
                ("vandrel-saved-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        // A directory of the same name may be left from a run that was killed before TearDown(),
        // since process ids come round again. Its files would show up in listing().
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string at(const std::string& name) const { return (m_dir / name).string(); }
    // Names only the direct entries, so a subdirectory counts as one name whatever it holds. They
    // are sorted because a directory is walked in no promised order, while the tests compare whole
    // vectors.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
};

// Each of the 64-bit fields at both ends and in the middle, every kind, text that is and is not
// valid UTF-8, reuse present (also {0, 0}) and absent, carved contents whole and cut.
SavedScan edgeScan() {
    SavedScan s;
    s.volumeName = std::string("disk\xFF\xFE.E01@1"); // arguments need not be UTF-8
    // The serial has its top bit set and its lowest bit too: a conversion through a signed or a
    // floating-point number would change one or the other.
    s.identity = {kMax, 0x8000000000000001, kHash};
    // carve and stopped stay at their defaults here; HeaderFlagsKeepTheirOwnPlaces covers each of
    // the five flags by itself.
    s.deep = true;
    s.retrieveTree = true;
    s.incomplete = true;
    s.savedAt = "2026-01-02T03:04:05Z";
    s.program = "vandrel 1.4.0";

    FoundFile deleted;
    deleted.kind = RowKind::Deleted;
    deleted.recordIndex = kMax;
    deleted.location = kMax;
    deleted.sequence = UINT16_MAX;
    // The escapes take two, three and four bytes in UTF-8 (U+00E9, U+5C65, U+1F389), so every
    // length above plain ASCII passes through the file.
    deleted.name = "R\u00E9sum\u00E9 \u5C65\u6B74\u66F8 \U0001F389.docx";
    deleted.path = "\\Users\\\u00E4\\R\u00E9sum\u00E9 \u5C65\u6B74\u66F8 \U0001F389.docx";
    deleted.pathConfidence = PathConfidence::ParentReused;
    deleted.size = kMax;
    deleted.allocatedSize = kMax;
    // All eight times differ by at least one, from kMax down to kMax - 7, so two columns swapped
    // between saving and loading cannot compare equal.
    deleted.times = {kMax, kMax - 1, kMax - 2, kMax - 3};
    deleted.nameTimes = {kMax - 4, kMax - 5, kMax - 6, kMax - 7};
    deleted.attributes = UINT32_MAX;
    deleted.reuse = scan::ClusterReuse{kMax, kMax - 1};
    deleted.deletedTime = kMax;

    FoundFile lost; // every field 0 or empty, but for bytes no UTF-8 decoder accepts
    lost.kind = RowKind::Lost;
    // The s suffix is needed: it makes a std::string of the literal's full length, where a plain
    // const char* would end at the NUL and lose "end". A loader that reads text up to the first
    // NUL fails on this name.
    lost.name = "bad\xFF\xC0\x80 and NUL\0end"s;
    lost.stream = "Zone.Identifier";
    lost.pathConfidence = PathConfidence::Exact;
    // The three bytes are what U+D800 would give in UTF-8, which strict decoders reject. They have
    // to come back as bytes, not as a replacement character.
    lost.note = "\xED\xA0\x80 a lone surrogate"s;

    FoundFile known;
    known.kind = RowKind::Known;
    // This is the largest signed 64-bit value, and the location below is the next number up, 2^63.
    // Together they sit on both sides of the point where the sign changes.
    known.recordIndex = 0x7FFFFFFFFFFFFFFF;
    known.location = 0x8000000000000000;
    known.sequence = 1;
    known.name = "line\nfeed\x7F";
    known.stream = "s";
    known.path = "";
    known.pathConfidence = PathConfidence::Unknown;
    known.size = 0x8000000000000000;
    known.times = {1, 2, 3, 4};
    known.nameTimes = {5, 6, 7, 8};
    known.attributes = 0x20;
    // Two zeros must stay distinct from no reuse at all, as on the lost row. expectSameRow()
    // compares has_value() first, so a loader that takes 0 for absent is noticed.
    known.reuse = scan::ClusterReuse{0, 0};
    known.note = "named in the journal only";
    known.deletedTime = 132000000000000000;

    FoundFile cut;
    cut.kind = RowKind::Carved;
    cut.location = 0x1000;
    cut.size = 8192;
    cut.pathConfidence = PathConfidence::ParentDeleted;
    cut.name = "00000001.jpg";
    // The 4096 bytes carved stay below the row's size of 8192. The loader refuses more than the
    // size, which kRefusals tries on this row with 8193.
    cut.carved = scan::CarvedContent{"JPEG", 4096, false, "no end of image before cluster 12 (fragmented)", {}};

    // The copy keeps the kind, location and path confidence of the row before. Its size has to go
    // up to kMax as well, or the carved byte count set below would exceed it and the file would be
    // refused.
    FoundFile whole = cut;
    whole.name = "00000002.png";
    whole.size = kMax;
    // The numbers of the last piece add up to exactly kMax (kMax - 4096 + 4096), the largest sum
    // that does not wrap round. The empty cut text goes with whole being true, the opposite of the
    // row before.
    whole.carved = scan::CarvedContent{"PNG", kMax, true, "", {{0, 8192}, {kMax - 4096, 4096}}};

    // The order is part of the contract with kRefusals, whose SQL picks rows by ord: 0 is deleted,
    // 1 lost, 2 known, 3 cut and 4 whole. Adding or moving a row also changes the counts its
    // messages quote, such as "4 rows where its header says 5".
    s.rows = {deleted, lost, known, cut, whole};
    return s;
}

// A FoundFile holds two sets of times with the same four fields; the trace puts "times" or
// "nameTimes" into a failure so that the set at fault can be told.
void expectSameTimes(const ntfs::FileTimes& saved, const ntfs::FileTimes& loaded, const char* which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(saved.created, loaded.created);
    EXPECT_EQ(saved.modified, loaded.modified);
    EXPECT_EQ(saved.mftChanged, loaded.mftChanged);
    EXPECT_EQ(saved.accessed, loaded.accessed);
}

// Compares field by field so that a failure names the field. A new field of FoundFile has to be
// added here and given a value in edgeScan(), or its loss goes unnoticed.
void expectSameRow(const FoundFile& saved, const FoundFile& loaded) {
    EXPECT_EQ(saved.kind, loaded.kind);
    EXPECT_EQ(saved.recordIndex, loaded.recordIndex);
    EXPECT_EQ(saved.location, loaded.location);
    EXPECT_EQ(saved.sequence, loaded.sequence);
    EXPECT_EQ(saved.name, loaded.name);
    EXPECT_EQ(saved.stream, loaded.stream);
    EXPECT_EQ(saved.path, loaded.path);
    EXPECT_EQ(saved.pathConfidence, loaded.pathConfidence);
    EXPECT_EQ(saved.size, loaded.size);
    EXPECT_EQ(saved.allocatedSize, loaded.allocatedSize);
    expectSameTimes(saved.times, loaded.times, "times");
    expectSameTimes(saved.nameTimes, loaded.nameTimes, "nameTimes");
    EXPECT_EQ(saved.attributes, loaded.attributes);
    // Must be an ASSERT: the block below dereferences both optionals after testing only the saved
    // one. It leaves this function alone, so expectSameScan() still goes on to the next row.
    ASSERT_EQ(saved.reuse.has_value(), loaded.reuse.has_value());
    if (saved.reuse) {
        EXPECT_EQ(saved.reuse->clusters, loaded.reuse->clusters);
        EXPECT_EQ(saved.reuse->reused, loaded.reuse->reused);
    }
    EXPECT_EQ(saved.note, loaded.note);
    EXPECT_EQ(saved.deletedTime, loaded.deletedTime);
    ASSERT_EQ(saved.carved.has_value(), loaded.carved.has_value());
    if (saved.carved) {
        EXPECT_EQ(saved.carved->format, loaded.carved->format);
        EXPECT_EQ(saved.carved->bytes, loaded.carved->bytes);
        EXPECT_EQ(saved.carved->whole, loaded.carved->whole);
        EXPECT_EQ(saved.carved->cut, loaded.carved->cut);
        EXPECT_EQ(saved.carved->pieces, loaded.carved->pieces);
    }
}

void expectSameScan(const SavedScan& saved, const SavedScan& loaded) {
    EXPECT_EQ(saved.volumeName, loaded.volumeName);
    EXPECT_EQ(saved.identity.size, loaded.identity.size);
    EXPECT_EQ(saved.identity.serial, loaded.identity.serial);
    EXPECT_EQ(saved.identity.bootHash, loaded.identity.bootHash);
    EXPECT_EQ(saved.deep, loaded.deep);
    EXPECT_EQ(saved.carve, loaded.carve);
    EXPECT_EQ(saved.retrieveTree, loaded.retrieveTree);
    EXPECT_EQ(saved.stopped, loaded.stopped);
    EXPECT_EQ(saved.incomplete, loaded.incomplete);
    EXPECT_EQ(saved.savedAt, loaded.savedAt);
    EXPECT_EQ(saved.program, loaded.program);
    // Stops before the loop, which indexes the loaded rows by the saved count and would run past
    // the end of a shorter vector.
    ASSERT_EQ(saved.rows.size(), loaded.rows.size());
    for (std::size_t i = 0; i < saved.rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        expectSameRow(saved.rows[i], loaded.rows[i]);
    }
}

// An empty result means success. The ASSERT ends only this helper and not the test that called it,
// so after a failed save the caller carries on and usually fails again at its load.
void save(const std::string& path, const SavedScan& scan) {
    auto error = list::saveScan(path, scan);
    ASSERT_FALSE(error) << error->message;
}

// Runs SQL on a file as another program would, outside the loader's defences.
void runSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open() creates the database when the path does not exist, which is how the
    // FreshDatabase cases get their file.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The text is copied before sqlite3_free() releases it, and the database is closed before the
    // check on rc, so a failing statement returns from here without leaving the handle open.
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << text;
}

// The stream is a temporary that is closed at the end of the statement, so the bytes are in the
// file when the next step opens it. An earlier file of that name is cut to nothing first.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string instead of an error, so callers compare with
// contents that are not empty.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SavedScanTest, EveryFieldOfEveryKindComesBackExactly) {
    const SavedScan saved = edgeScan();
    save(at("case.vandrel"), saved);
    auto loaded = list::loadScan(at("case.vandrel"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    expectSameScan(saved, *loaded);
    // The one name left also rules out a temporary file or an SQLite journal beside the saved
    // scan.
    EXPECT_EQ(listing(), std::vector<std::string>{"case.vandrel"});
}

TEST_F(SavedScanTest, HeaderFlagsKeepTheirOwnPlaces) {
    // One flag at a time, so that two fields swapped between saving and loading show.
    bool SavedScan::*const flags[] = {&SavedScan::deep, &SavedScan::carve, &SavedScan::retrieveTree,
                                      &SavedScan::stopped, &SavedScan::incomplete};
    for (std::size_t i = 0; i < std::size(flags); ++i) {
        SCOPED_TRACE("flag " + std::to_string(i));
        // A new object for each round clears the flag of the round before. It has no rows, so a
        // scan that found nothing is saved and loaded here too, each time over the file of the
        // previous round.
        SavedScan saved;
        saved.*flags[i] = true;
        save(at("flags.vandrel"), saved);
        auto loaded = list::loadScan(at("flags.vandrel"));
        ASSERT_TRUE(loaded) << loaded.error().message;
        expectSameScan(saved, *loaded);
    }
}

TEST_F(SavedScanTest, SavingReplacesAnEarlierFileWhole) {
    save(at("case.vandrel"), edgeScan());
    SavedScan second;
    second.program = "second";
    // One row replaces five, and the header differs as well. Had the save written into the earlier
    // database, old rows or header values would remain and the comparison below would fail.
    second.rows.resize(1);
    second.rows[0].name = "only";
    save(at("case.vandrel"), second);
    auto loaded = list::loadScan(at("case.vandrel"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    expectSameScan(second, *loaded);
    EXPECT_EQ(listing(), std::vector<std::string>{"case.vandrel"});
}

TEST_F(SavedScanTest, FailedSaveLeavesNothingAndNamesTheFile) {
    const std::string missing = at("no such directory/case.vandrel");
    auto error = list::saveScan(missing, edgeScan());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::Output);
    // The system's own error number has to come through to the caller, here for a parent directory
    // that does not exist. The save does not create that directory either, as the empty listing
    // shows.
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_NE(error->message.find(missing), std::string::npos) << error->message;
    EXPECT_TRUE(listing().empty());

    // Written whole, then refused at the rename: the temporary file goes, what was there stays.
    fs::create_directory(at("taken"));
    writeBytes(at("taken/inside"), "kept");
    // A file cannot be renamed over a directory, so this save gets as far as its last step before
    // it fails.
    error = list::saveScan(at("taken"), edgeScan());
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find(at("taken")), std::string::npos) << error->message;
    EXPECT_EQ(listing(), std::vector<std::string>{"taken"});
    EXPECT_EQ(readBytes(at("taken/inside")), "kept");

    // What the loader would refuse is not written at all.
    SavedScan tooLong;
    tooLong.rows.resize(1);
    // One byte over the limit, 65537. The message expected below spells the limit in digits, so a
    // change of the constant has to be followed there and in the zeroblob(65537) case of
    // kRefusals.
    tooLong.rows[0].name.assign(list::kSavedScanMaxName + 1, 'n');
    error = list::saveScan(at("long.vandrel"), tooLong);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("row 0: its name is longer than 65536 bytes"), std::string::npos) << error->message;
    EXPECT_EQ(listing(), std::vector<std::string>{"taken"});
}

TEST_F(SavedScanTest, LinkAtTheTargetIsReplacedNotWrittenThrough) {
    writeBytes(at("elsewhere"), "not a scan");
    fs::create_symlink(at("elsewhere"), at("case.vandrel"));
    save(at("case.vandrel"), edgeScan());
    // is_symlink() looks at the link itself without following it. A rename puts the new file in
    // the link's place, while opening the path for writing would have gone through to "elsewhere"
    // and overwritten it.
    EXPECT_FALSE(fs::is_symlink(at("case.vandrel")));
    EXPECT_EQ(readBytes(at("elsewhere")), "not a scan");
    EXPECT_TRUE(list::loadScan(at("case.vandrel")));
}

// One way to spoil a file, with the error it must give. The name also becomes the file's name in
// the test, so it has to be unique and free of slashes.
struct Refusal {
    const char* name;
    // Makes the file at the path: raw bytes, or SQL run on a fresh database or on a good save.
    enum class From { Bytes, FreshDatabase, GoodSave } from;
    std::string content;
    ErrorKind kind;
    // A part of the message, found anywhere in it; the test checks the common beginning with the
    // path separately.
    const char* says;
};

// Each GoodSave case changes one thing in a save of edgeScan(), so the numbers follow from its
// rows: carved_bytes 8193 against row 3's size of 8192, or five rows less one. The application id
// 1234 appears as hexadecimal 0x000004D2. The carved case fills all five carved columns, so that
// only the row's kind is wrong. The view keeps every column name of the real table, so a check for
// columns alone would pass it on to an endless read.
const Refusal kRefusals[] = {
    {"a text file", Refusal::From::Bytes, std::string(600, 't'), ErrorKind::Unsupported,
     "not a saved scan (not an SQLite database)"},
    {"a short text file", Refusal::From::Bytes, "hello\n", ErrorKind::Unsupported,
     "not a saved scan (not an SQLite database)"},
    {"an empty file", Refusal::From::Bytes, "", ErrorKind::Unsupported, "not a saved scan (it is empty)"},
    {"another program's database", Refusal::From::FreshDatabase,
     "PRAGMA application_id=1234; CREATE TABLE rows (x)", ErrorKind::Unsupported,
     "not a saved scan (an SQLite database of another program, application id 0x000004D2)"},
    {"a newer format", Refusal::From::GoodSave, "PRAGMA user_version=2", ErrorKind::Unsupported,
     "saved by a newer version (format 2): vandrel "},
    {"format 0", Refusal::From::GoodSave, "PRAGMA user_version=0", ErrorKind::Corrupt, "its format version is 0"},
    {"rows without a column", Refusal::From::GoodSave, "ALTER TABLE rows DROP COLUMN carved_cut", ErrorKind::Corrupt,
     "the table rows has no column carved_cut"},
    {"no meta table", Refusal::From::GoodSave, "DROP TABLE meta", ErrorKind::Corrupt, "it has no table meta"},
    {"a header without its row count", Refusal::From::GoodSave, "DELETE FROM meta WHERE key = 'rows'",
     ErrorKind::Corrupt, "its header has no rows"},
    {"a row of kind 9", Refusal::From::GoodSave, "UPDATE rows SET kind = 9 WHERE ord = 1", ErrorKind::Corrupt,
     "row 1: kind holds 9, outside 0..3"},
    {"a confidence past the last", Refusal::From::GoodSave, "UPDATE rows SET path_confidence = 4 WHERE ord = 2",
     ErrorKind::Corrupt, "row 2: path_confidence holds 4, outside 0..3"},
    {"a negative sequence", Refusal::From::GoodSave, "UPDATE rows SET sequence = -1 WHERE ord = 0",
     ErrorKind::Corrupt, "row 0: sequence holds -1"},
    {"text for a size", Refusal::From::GoodSave, "UPDATE rows SET size = 'big' WHERE ord = 0", ErrorKind::Corrupt,
     "row 0: size is not an integer"},
    {"carved bytes past the size", Refusal::From::GoodSave, "UPDATE rows SET carved_bytes = 8193 WHERE ord = 3",
     ErrorKind::Corrupt, "row 3: carved_bytes holds 8193, past the row's size 8192"},
    {"carved contents on a deleted row", Refusal::From::GoodSave,
     "UPDATE rows SET carved_format = 'JPEG', carved_bytes = 0, carved_whole = 1, carved_cut = '', carved_pieces = '' "
     "WHERE ord = 0",
     ErrorKind::Corrupt, "row 0: carved_format is given on a row of kind deleted"},
    {"half of reuse", Refusal::From::GoodSave, "UPDATE rows SET reuse_reused = NULL WHERE ord = 0",
     ErrorKind::Corrupt, "row 0: reuse_clusters is given without reuse_reused"},
    {"a row gone", Refusal::From::GoodSave, "DELETE FROM rows WHERE ord = 4", ErrorKind::Corrupt,
     "it holds 4 rows where its header says 5"},
    {"a name past its bound", Refusal::From::GoodSave, "UPDATE rows SET name = zeroblob(65537) WHERE ord = 1",
     ErrorKind::Corrupt, "row 1: name is longer than 65536 bytes"},
    {"a value larger than any field", Refusal::From::GoodSave,
     "UPDATE rows SET note = zeroblob(5 * 1024 * 1024) WHERE ord = 1", ErrorKind::Corrupt, "too big"},
    {"a row count no file holds", Refusal::From::GoodSave, "UPDATE meta SET value = 50000001 WHERE key = 'rows'",
     ErrorKind::Corrupt, "its header counts 50000001 rows"},
    // Each would run the file's own SQL on every read: one that never ends, one that computes.
    {"rows as an endless view", Refusal::From::GoodSave,
     "ALTER TABLE rows RENAME TO stored; CREATE VIEW rows AS WITH RECURSIVE n(i) AS "
     "(SELECT 0 UNION ALL SELECT i + 1 FROM n) SELECT n.i AS ord, s.* FROM n, stored AS s",
     ErrorKind::Corrupt, "rows is not a plain table"},
    {"a generated column", Refusal::From::GoodSave,
     "ALTER TABLE rows DROP COLUMN note; ALTER TABLE rows ADD COLUMN note TEXT GENERATED ALWAYS AS (path) VIRTUAL",
     ErrorKind::Corrupt, "rows.note is computed, not stored"},
};

TEST_F(SavedScanTest, FilesThatAreNotWholeSavedScansAreRefusedWithTheReason) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        const std::string path = at(std::string(r.name) + ".vandrel");
        switch (r.from) {
        case Refusal::From::Bytes:
            writeBytes(path, r.content);
            break;
        case Refusal::From::FreshDatabase:
            runSql(path, r.content);
            break;
        case Refusal::From::GoodSave:
            // The save comes first and makes a file the loader accepts, as the first test shows;
            // the refusal is therefore owed to the SQL that follows.
            save(path, edgeScan());
            runSql(path, r.content);
            break;
        }
        auto loaded = list::loadScan(path);
        // An ASSERT in the test body ends the whole loop, so the cases after the first accepted
        // file do not run. It has to be one, since error() may be called only when there is no
        // value.
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, r.kind) << loaded.error().message;
        EXPECT_NE(loaded.error().message.find(r.says), std::string::npos) << loaded.error().message;
        // rfind() with position 0 can match only at the very start, so this checks that the
        // message begins with the path and not merely contains it.
        EXPECT_EQ(loaded.error().message.rfind("cannot load the saved scan " + path + ": ", 0), 0u)
            << loaded.error().message;
    }
}

TEST_F(SavedScanTest, NewerFileSaysWhichProgramWroteIt) {
    SavedScan newer;
    // The escape character would start a colour change on a terminal. The message must show it as
    // the two visible characters \e, as expected below.
    newer.program = "vandrel 9.0.0\x1B[31m";
    save(at("newer.vandrel"), newer);
    // Only the version number changes, so the header is otherwise as this program wrote it and the
    // loader can still read the program's name from it for the message.
    runSql(at("newer.vandrel"), "PRAGMA user_version=2");
    auto loaded = list::loadScan(at("newer.vandrel"));
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("reads format 1 and older; it was saved by vandrel 9.0.0\\e[31m"),
              std::string::npos)
        << loaded.error().message;
}

TEST_F(SavedScanTest, DamagedPagesAreRefusedNotTrusted) {
    // Bytes of the file overwritten or cut off, as a bad copy leaves them: refused, whatever
    // SQLite finds first, and never a crash (the sanitizer builds run this too).
    SavedScan big = edgeScan();
    // Repeats the first three rows 2000 times, 2005 rows in all, to spread the table over many
    // pages. The three differ in kind and in which fields are set; the carved rows are not
    // repeated.
    for (int i = 0; i < 2000; ++i)
        big.rows.push_back(big.rows[static_cast<std::size_t>(i) % 3]);
    save(at("good.vandrel"), big);
    const std::string good = readBytes(at("good.vandrel"));
    ASSERT_GT(good.size(), 64u * 1024);
    // Starts at page 1 because page 0 holds SQLite's file header: with that gone the file would
    // count as no database at all, Unsupported instead of Corrupt. The step of 4096 is the page
    // size the file is taken to have, and the size check above leaves at least 16 pages to go
    // through.
    for (std::size_t page = 1; page * 4096 < good.size(); page += 3) {
        std::string bytes = good;
        // At the start of a page i is a multiple of 4096, so the low byte of i * 31 is 0 and the
        // first byte written is 0xA5. SQLite's page types are 2, 5, 10 and 13.
        for (std::size_t i = page * 4096; i < page * 4096 + 4096 && i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(0xA5 ^ (i * 31));
        writeBytes(at("damaged.vandrel"), bytes);
        // A fresh file has no free pages, and the loader reads every page (the header's through
        // its key index): each damaged page must be noticed. Its first byte is no page type.
        auto loaded = list::loadScan(at("damaged.vandrel"));
        ASSERT_FALSE(loaded) << "page " << page;
        EXPECT_EQ(loaded.error().kind, ErrorKind::Corrupt) << "page " << page << ": " << loaded.error().message;
    }
    // The first half keeps the file header, so SQLite still takes it for a database and the error
    // has to be Corrupt, not Unsupported.
    writeBytes(at("cut.vandrel"), good.substr(0, good.size() / 2));
    auto cut = list::loadScan(at("cut.vandrel"));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Corrupt) << cut.error().message;
}

TEST_F(SavedScanTest, MissingFileIsAnIoError) {
    auto loaded = list::loadScan(at("absent.vandrel"));
    ASSERT_FALSE(loaded);
    // A file that cannot be opened is told apart from one that is no saved scan or is damaged: the
    // kind is Io and the system's error number is kept.
    EXPECT_EQ(loaded.error().kind, ErrorKind::Io);
    EXPECT_EQ(loaded.error().code, ENOENT);
    EXPECT_NE(loaded.error().message.find(at("absent.vandrel")), std::string::npos);
    EXPECT_TRUE(listing().empty()); // opening read-only made nothing
}

TEST_F(SavedScanTest, IdentityIsSizeSerialAndBootSectorDigest) {
    // Eight sectors of 512 bytes, filled in two parts with different patterns, so that a digest
    // over too many or too few bytes cannot match kHash.
    std::string image(4096, '\0');
    for (std::size_t i = 0; i < 512; ++i)
        image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    image.replace(3, 8, "NTFS    ");
    const std::uint64_t serial = 0x0123456789ABCDEF;
    // NTFS keeps the serial number at 0x48 with the lowest byte first: i = 0 writes 0xEF there and
    // i = 7 writes 0x01 at 0x4F. Read in the wrong order it would come out as 0xEFCDAB8967452301.
    for (int i = 0; i < 8; ++i)
        image[0x48 + static_cast<std::size_t>(i)] = static_cast<char>(serial >> (8 * i));
    image[510] = '\x55';
    image[511] = '\xAA';
    for (std::size_t i = 512; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 13) & 0xFF); // past the boot sector: not part of its digest
    writeBytes(at("volume.img"), image);

    auto volume = platform::openWholeVolume(at("volume.img"));
    ASSERT_TRUE(volume) << volume.error().message;
    auto identity = list::identityOf(**volume);
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(identity->size, 4096u);
    EXPECT_EQ(identity->serial, serial);
    EXPECT_EQ(identity->bootHash, kHash); // sha256sum of the first 512 bytes

    // One byte less than a boot sector. Opening such a volume still works; it is identityOf() that
    // has to refuse it instead of hashing what it got.
    writeBytes(at("short.img"), image.substr(0, 511));
    auto shortVolume = platform::openWholeVolume(at("short.img"));
    ASSERT_TRUE(shortVolume);
    auto none = list::identityOf(**shortVolume);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::Truncated);
}

TEST(VolumeIdentity, DifferenceNamesTheFirstOfSizeSerialAndBootSector) {
    // The cases take the differences away one by one: first all three values differ, then serial
    // and hash, then the hash alone. Each expects only the first difference in that order, and
    // equal identities give an empty string.
    const list::VolumeIdentity scan{2097152, 0x1122334455667788, std::string(64, 'a')};
    const struct {
        const char* name;
        list::VolumeIdentity opened;
        std::string says;
    } cases[] = {
        {"the same volume", scan, ""},
        {"size first", {1048576, 1, std::string(64, 'b')}, "its size is 1048576 Bytes, the scan's 2097152"},
        {"then serial", {2097152, 0x1122334455667789, std::string(64, 'b')},
         "its serial number is 1122334455667789, the scan's 1122334455667788"},
        {"then the boot sector", {2097152, 0x1122334455667788, std::string(64, 'b')},
         "its boot sector differs (SHA-256 " + std::string(64, 'b') + ", the scan's " + std::string(64, 'a') + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The direction matters for the text: "its" stands for the volume passed in and "the
        // scan's" for the object the method is called on.
        EXPECT_EQ(scan.differenceFrom(c.opened), c.says);
    }
}

} // namespace
