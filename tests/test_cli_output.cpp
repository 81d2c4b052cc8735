// SPDX-License-Identifier: Apache-2.0
// vandrel-cli's output as scripts and analysts read it: one line per file whatever its name holds,
// a bodyfile The Sleuth Kit's mactime reads and that agrees with fls, the filters that choose
// files, and an interruption that leaves the output well-formed.
#include "fixture_set.h"
#include "image_patch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

using namespace vandrel::testing;
namespace fs = std::filesystem;

namespace {

// The tests share the first fixture variant. Those that need changed bytes or an injected
// interruption go through a PatchedImage made from it, so the others can keep comparing this image
// with its manifest.
const BuiltFixture& base() {
    return fixture(variants()[0]);
}

std::vector<std::string> split(const std::string& line, char separator) {
    // Starting with one empty field makes n separators give n + 1 fields. Empty fields are kept,
    // also at the end, so "a||" gives "a", "" and "", and columns can be counted and indexed by
    // position.
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == separator)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

// A TSV field back to its text: \t \n \r \\ \e \xHH \u00HH.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Ordinary characters are copied, and so is a backslash that ends the field, since nothing
        // follows it to decode.
        if (field[i] != '\\' || i + 1 >= field.size()) {
            out += field[i];
            continue;
        }
        char c = field[++i];
        if (c == 't')
            out += '\t';
        else if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'e')
            out += '\x1b';
        else if (c == 'x') {
            // Two hex digits give one byte: \x1b becomes the single byte 0x1B. The index is moved
            // onto the last digit, and the loop's own increment then steps past it.
            out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (c == 'u') {
            int cp = std::stoi(field.substr(i + 1, 4), nullptr, 16);
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
            i += 4;
        } else
            out += c;
    }
    return out;
}

// The rows of a JSON scan, each object parsed (an invalid line throws, failing the test).
std::vector<nlohmann::json> jsonRows(const std::string& out) {
    std::vector<nlohmann::json> rows;
    // Blank or half-written lines are not skipped: whatever is on a line has to parse. Tests that
    // expect a cut-off scan use accept() instead, to report the line without an exception.
    for (const std::string& line : lines(out))
        rows.push_back(nlohmann::json::parse(line));
    return rows;
}

std::string interruptAt(const std::string& image, std::uint64_t offset) {
    // These are environment assignments for the command that runCli starts. AddressSanitizer's
    // link order check is turned off because a library preloaded ahead of its runtime would
    // otherwise make a sanitized build stop at startup. The offset counts bytes in the image file.
    return "ASAN_OPTIONS=" + asanOptions("verify_asan_link_order=0:detect_leaks=0") +
           " LD_PRELOAD=" + shellQuote(VANDREL_FAILING_READS) + " VANDREL_FAIL_FILE=" + shellQuote(image) +
           " VANDREL_INTERRUPT_AT=" + std::to_string(offset);
}

} // namespace

TEST(CliOutput, NamesWithControlCharactersKeepOneLinePerFile) {
    PatchedImage image(base());
    // Each name tries one danger: a tab would split a TSV field, a newline or carriage return
    // would break the row, a backslash is the escape character itself, and an escape sequence
    // could act on a terminal. The lone surrogate has no valid UTF-8 form at all.
    const std::map<std::string, std::u16string> renamed = {
        {"note.txt", u"tab\there"},
        {"report.pdf", u"two\nlines\r"},
        {"letter-2009.txt", u"back\\slash"},
        {"fragmented.bin", u"\x1b]0;owned\x07"},
        {"empty.dat", std::u16string{u'a', char16_t{0xDC00}, u'b'}}, // a lone low surrogate
    };
    for (const auto& rename : renamed)
        image.patchRecord(image.entry(rename.first).record,
                          [&](std::vector<std::uint8_t>& r) { renameFileNames(r, rename.second); });
    // These are the names after decoding, in UTF-8. Four must come back unchanged; the lone
    // surrogate cannot, and U+FFFD takes its place.
    const std::map<std::string, std::string> expected = {
        {"note.txt", "tab\there"},          {"report.pdf", "two\nlines\r"},
        {"letter-2009.txt", "back\\slash"}, {"fragmented.bin", "\x1b]0;owned\x07"},
        {"empty.dat", "a\uFFFDb"},
    };

    CommandResult tsv = runCli("scan " + shellQuote(image.path()) + " --paths");
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    auto rows = lines(tsv.out);
    std::size_t listed = 0;
    for (const auto& e : base().manifest)
        listed += e.expectListed();
    // One row for each listed file plus the header. A newline that reached the output raw would
    // already show here as an extra row.
    ASSERT_EQ(rows.size(), listed + 1);
    const std::vector<std::string> header = split(rows[0], '\t');
    // The name and note columns are found through the header, so they may move. The record number
    // is read from the second column, which has to stay where it is.
    const std::size_t nameField = std::find(header.begin(), header.end(), "name") - header.begin();
    const std::size_t noteField = std::find(header.begin(), header.end(), "note") - header.begin();
    std::map<std::string, std::string> tsvNames, tsvNotes; // by record
    for (std::size_t i = 1; i < rows.size(); ++i) {
        auto fields = split(rows[i], '\t');
        // A raw tab in a name would give one field too many. This has to stop the test, because
        // the fields are indexed right after it.
        ASSERT_EQ(fields.size(), header.size()) << rows[i];
        tsvNames[fields[1]] = unescape(fields[nameField]);
        tsvNotes[fields[1]] = fields[noteField];
    }
    CommandResult json = runCli("scan " + shellQuote(image.path()) + " --paths --format json");
    ASSERT_EQ(json.status, 0) << json.err;
    auto objects = jsonRows(json.out);
    ASSERT_EQ(objects.size(), listed);
    for (const auto& [file, name] : expected) {
        SCOPED_TRACE(file);
        std::string record = std::to_string(image.entry(file).record);
        EXPECT_EQ(tsvNames[record], name);
        // JSON holds the record as a number while the TSV maps are keyed by its text, so it is
        // turned into text before comparing.
        auto it = std::find_if(objects.begin(), objects.end(), [&](const nlohmann::json& o) {
            return std::to_string(o["record"].get<int>()) == record;
        });
        ASSERT_NE(it, objects.end());
        EXPECT_EQ((*it)["name"], name);
        // Only the surrogate name loses information. The note must say so for that file and must
        // stay silent for the four names that were merely escaped, in both formats.
        bool lossy = file == "empty.dat";
        EXPECT_EQ((*it)["note"].get<std::string>().find("U+FFFD") != std::string::npos, lossy);
        EXPECT_EQ(tsvNotes[record].find("U+FFFD") != std::string::npos, lossy);
    }

    // A recovery's log names the file: nothing of the name may reach the terminal raw.
    std::string record = std::to_string(image.entry("fragmented.bin").record);
    CommandResult log =
        runCli("recover " + shellQuote(image.path()) + " " + record + " -o " + shellQuote(scratchDirectory() + "/out") +
               " --debug --debug-dir " + shellQuote(scratchDirectory()));
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.err.find('\x07'), std::string::npos);
    // The escape and bell characters must appear in their written-out form. Checking only that the
    // raw bytes are absent would also pass if the name were never logged.
    EXPECT_NE(log.err.find("FileName : \\e]0;owned\\x07"), std::string::npos) << log.err;
}

TEST(CliOutput, BodyfileAgreesWithFlsAndFeedsMactime) {
    const std::string& image = base().image;
    CommandResult body = runCli("scan " + shellQuote(image) + " --paths --format body");
    ASSERT_EQ(body.status, 0) << body.err;
    // With -m fls writes bodyfile lines, with / as the prefix of each path; -d keeps to deleted
    // entries and -r goes down into directories.
    CommandResult fls = runCommand("fls -m / -d -r " + shellQuote(image));
    ASSERT_EQ(fls.status, 0) << fls.err;

    // name -> size and the four times, from each; the data's lines and the $FILE_NAME lines apart.
    auto entries = [](const std::string& text) {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& line : lines(text)) {
            auto f = split(line, '|');
            // A bodyfile line has eleven fields. Field 1 is the name, 2 the metadata address, 6
            // the size, and 7 to 10 the four times. Lines of another shape are passed over.
            if (f.size() != 11)
                continue;
            std::string inode = f[2];
            // The attribute type is the middle part of an address such as 35-128-1: the dashes are
            // at 2 and 6, so three characters are taken from position 3, giving 128. In NTFS 128
            // is $DATA and 48 is $FILE_NAME.
            std::string type = inode.substr(inode.find('-') + 1, inode.rfind('-') - inode.find('-') - 1);
            if (type == "48")
                out[f[1]] = {f[7], f[8], f[9], f[10]}; // no size: fls gives the attribute's
            else if (type == "128")
                out[f[1]] = {f[6], f[7], f[8], f[9], f[10]};
        }
        return out;
    };
    auto ours = entries(body.out), theirs = entries(fls.out);
    std::size_t listed = 0;
    for (const auto& e : base().manifest)
        listed += e.expectListed();
    std::size_t data = 0;
    // The check runs one way: each name in our bodyfile must be in that of fls with equal values,
    // but fls may list names that the scan does not.
    for (const auto& [name, fields] : ours) {
        SCOPED_TRACE(name);
        // Five values mark a $DATA line and four a $FILE_NAME line, so this counts the data lines,
        // which must come to one for each listed file.
        data += fields.size() == 5;
        ASSERT_TRUE(theirs.count(name));
        EXPECT_EQ(fields, theirs[name]);
    }
    EXPECT_EQ(data, listed);

    std::string file = scratchDirectory() + "/body";
    // The temporary stream is closed at the end of this statement, so the whole body is on disk
    // before mactime opens it.
    std::ofstream(file) << body.out;
    CommandResult timeline = runCommand("TZ=UTC mactime -b " + shellQuote(file) + " -z UTC");
    ASSERT_EQ(timeline.status, 0) << timeline.err;
    EXPECT_NE(timeline.out.find("/docs/letters/letter-2009.txt (deleted)"), std::string::npos) << timeline.out;
    // mactime prints macb when all four times of an entry fall together, so the creation time has
    // to have come through along with the other three.
    EXPECT_NE(timeline.out.find("macb"), std::string::npos);
}

TEST(CliOutput, FiltersChooseTheFiles) {
    const std::vector<ManifestEntry>& manifest = base().manifest;
    // The pointers lead into the fixture's own manifest, not a copy, so they stay valid as long as
    // the fixture does.
    std::vector<const ManifestEntry*> listed;
    for (const auto& e : manifest)
        if (e.expectListed())
            listed.push_back(&e);
    const ManifestEntry& letter = **std::find_if(listed.begin(), listed.end(),
                                                 [](const ManifestEntry* e) { return e->name == "letter-2009.txt"; });
    const ManifestEntry& report =
        **std::find_if(listed.begin(), listed.end(), [](const ManifestEntry* e) { return e->name == "report.pdf"; });
    auto lower = [](std::string s) {
        // tolower takes an unsigned char value; a plain char with its high bit set could be
        // negative, which is undefined.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    // Each case sets the options beside a condition on the manifest, so the expected files are
    // worked out without the program's own filter code.
    struct Case {
        std::string options;
        std::function<bool(const ManifestEntry&)> chosen;
    };
    // The rules these cases fix: name patterns ignore case, ? stands for one character, size
    // limits include their end values, 64k means 65536, and filters given together must all hold.
    // The patterns are quoted to keep the shell from expanding them.
    const Case cases[] = {
        {"--name '*.TXT'", [&](const ManifestEntry& e) { return lower(e.name).ends_with(".txt"); }},
        {"--name 'letter-????.txt'", [](const ManifestEntry& e) { return e.name == "letter-2009.txt"; }},
        {"--path '/docs/*'", [](const ManifestEntry& e) { return e.parent.starts_with("/docs"); }},
        {"--min-size 50000 --max-size 64k", [](const ManifestEntry& e) { return e.size >= 50000 && e.size <= 65536; }},
        {"--max-size 0", [](const ManifestEntry& e) { return e.size == 0; }},
        {"--record " + std::to_string(letter.record) + "," + std::to_string(report.record),
         [&](const ManifestEntry& e) { return e.record == letter.record || e.record == report.record; }},
        {"--changed-after 2000-01-01 --created-after 2000-01-01T00:00", [](const ManifestEntry&) { return true; }},
        {"--changed-before 2000-01-01", [](const ManifestEntry&) { return false; }},
        {"--created-after 2999-12-31T23:59:59", [](const ManifestEntry&) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        CommandResult r = runCli("scan " + shellQuote(base().image) + " --paths --format json " + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        // Multisets keep the count as well as the names, so two deleted files with the same path
        // must both be listed, and a row printed twice is noticed.
        std::multiset<std::string> got, want;
        for (const auto& o : jsonRows(r.out))
            got.insert(o["path"].get<std::string>() + o["name"].get<std::string>());
        for (const ManifestEntry* e : listed)
            if (c.chosen(*e))
                want.insert(e->path());
        EXPECT_EQ(got, want);
    }

    // The order: sizes ascending, names in the list's order (case ignored).
    CommandResult bySize = runCli("scan " + shellQuote(base().image) + " --format json --sort size");
    std::vector<std::uint64_t> sizes;
    for (const auto& o : jsonRows(bySize.out))
        sizes.push_back(o["size"].get<std::uint64_t>());
    // Without the count, an empty or shortened list would pass as sorted.
    EXPECT_EQ(sizes.size(), listed.size());
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    CommandResult byName = runCli("scan " + shellQuote(base().image) + " --format json --sort name");
    std::vector<std::string> names;
    for (const auto& o : jsonRows(byName.out))
        names.push_back(lower(o["name"].get<std::string>()));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << ::testing::PrintToString(names);

    // recover --all writes just the chosen files.
    std::string dir = scratchDirectory() + "/jpg";
    CommandResult all =
        runCli("recover " + shellQuote(base().image) + " --all -d " + shellQuote(dir) + " --name '*.jpg'");
    ASSERT_EQ(all.status, 0) << all.err;
    std::set<std::string> written, jpegs;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "recovery-receipt.jsonl")
            written.insert(entry.path().filename().string());
    for (const ManifestEntry* e : listed)
        if (lower(e->name).ends_with(".jpg"))
            jpegs.insert(e->name);
    // The fixture must hold a JPEG, or the comparison below could succeed with two empty sets.
    EXPECT_FALSE(jpegs.empty());
    EXPECT_EQ(written, jpegs);
}

TEST(CliOutput, InterruptionLeavesWellFormedOutput) {
    PatchedImage image(base());
    // Ctrl-C while the scan reads the MFT: the rows found so far, then exit 130.
    CommandResult scan =
        runCli("scan " + shellQuote(image.path()) + " --format json", interruptAt(image.path(), image.location(40)));
    // 130 is the shell's convention for a program ended by Ctrl-C: 128 plus signal number 2.
    EXPECT_EQ(scan.status, 130) << scan.err;
    EXPECT_NE(scan.err.find("Scan stopped : "), std::string::npos) << scan.err;
    // Output may stop early, but only between rows: a line cut in the middle is not valid JSON and
    // fails here.
    for (const std::string& line : lines(scan.out))
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;

    // Ctrl-C while --all reads a file's data: that file is finished, no other is begun, and the
    // receipt names exactly the files written.
    const ManifestEntry& report = image.entry("report.pdf");
    CommandResult istat = runCommand("istat " + shellQuote(image.path()) + " " + std::to_string(report.record));
    std::size_t data = istat.out.find("Type: $DATA");
    ASSERT_NE(data, std::string::npos) << istat.out;
    // istat prints the attribute's clusters on the lines after its heading. The text is cut after
    // that heading's newline, and stoull reads the first number and stops at the space behind it.
    std::uint64_t cluster = std::stoull(istat.out.substr(istat.out.find('\n', data) + 1));
    // In a volume image, clusters count from the first byte, so cluster 100 of 4096 bytes would
    // begin at 409600. The ten bytes added below put the interruption inside the file's data, not
    // on its edge.
    std::uint64_t offset = cluster * image.state().volume->bytesPerCluster();
    std::string dir = scratchDirectory() + "/out";
    CommandResult all = runCli("recover " + shellQuote(image.path()) + " --all -d " + shellQuote(dir),
                               interruptAt(image.path(), offset + 10));
    EXPECT_EQ(all.status, 130) << all.err;
    EXPECT_NE(all.out.find("interrupted: "), std::string::npos) << all.out;
    std::ifstream receipt(dir + "/recovery-receipt.jsonl");
    std::set<std::string> named;
    for (std::string line; std::getline(receipt, line);) {
        nlohmann::json entry = nlohmann::json::parse(line);
        named.insert(entry["output"].get<std::string>());
    }
    std::set<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != "recovery-receipt.jsonl")
            written.insert(entry.path().filename().string());
    // Equality covers both directions: no file on disk without a receipt line, and no line for a
    // file that was never written.
    EXPECT_EQ(named, written);
    EXPECT_TRUE(written.count("report.pdf"));
    std::size_t listed = 0;
    for (const auto& e : base().manifest)
        listed += e.expectListed();
    // Fewer files than the scan lists shows that the batch really stopped, and did not just report
    // an interruption after finishing.
    EXPECT_LT(written.size(), listed);
}
