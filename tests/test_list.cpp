// SPDX-License-Identifier: Apache-2.0
// Sorting and searching the found-files rows.
#include "list/found_rows.h"
#include "list/search.h"
#include "list/sort.h"
#include "ntfs/format.h"
#include "scan/scan_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

using namespace vandrel;
using namespace vandrel::list;

namespace {

// Builds one scan result from display text. The location goes through the program's own parser,
// and value() throws on text that does not parse, so a mistyped location stops the test. Size and
// dates are the same for each file unless the caller changes them, which leaves location, name and
// path to decide the order.
scan::FoundFile foundFile(std::string_view location, std::string name, std::string path, std::uint64_t size = 1) {
    scan::FoundFile file;
    file.location = ntfs::parseLocationText(location).value();
    file.name = std::move(name);
    file.path = std::move(path);
    file.size = size;
    // Counted in 100 ns ticks from 1601. With one shared value, the date columns tie.
    file.times.created = file.times.modified = 116444736000000000ull; // 1970-01-01
    return file;
}

// The first pair becomes row 1, because row 0 holds the column titles. All the rows share one
// path, so a sort by path is a tie throughout.
FoundRows rowsOf(std::initializer_list<std::pair<const char*, const char*>> locationAndName, const char* path = "*\\") {
    FoundRows rows;
    for (const auto& [location, name] : locationAndName)
        rows.append(foundFile(location, name, path));
    rows.setCurrentRow(1);
    return rows;
}

// Reads one column from top to bottom, leaving out the title in row 0.
std::vector<std::string> column(const FoundRows& rows, std::size_t c) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < rows.rowCount(); ++i)
        out.push_back(rows.cell(i, c));
    return out;
}

// Stands in for the window: it records what the search code asks of it, in order, and answers from
// fields that the test fills in beforehand. The busy flag is live state, shared by the lock calls,
// UIBusy and the check in ask.
class FakeUi : public ListUi {
public:
    std::vector<std::string> log;
    std::vector<std::pair<platform::Severity, std::string>> boxes;
    std::vector<std::pair<bool, bool>> enableCalls;
    std::vector<std::size_t> selected;
    std::vector<FocusTarget> focused;
    std::string label;
    std::string fileNameText, offsetText;
    bool busy = false;
    bool answer = false;

    void Log(const std::string& m, platform::Severity c) override {
        // Checked here so that each message logged through the fake has its severity tested,
        // without a check in the test itself.
        EXPECT_EQ(c, platform::Severity::Aside);
        log.push_back(m);
    }
    void tell(platform::Severity i, const std::string& t) override { boxes.emplace_back(i, t); }
    bool ask(const std::string& t) override {
        // Questions share the list with plain boxes. The leading "?" is added here and tells them
        // apart, so expected question texts must begin with it.
        boxes.emplace_back(platform::Severity::Info, "?" + t);
        EXPECT_TRUE(busy) << "the question comes while the window is locked";
        return answer;
    }
    void ChangeUIEnableStatus(bool enabled, bool hide) override {
        enableCalls.emplace_back(enabled, hide);
        // Disabling the controls is what makes the window busy. A search that returned without
        // enabling them again would leave the flag set, and NameSearch looks for that at its end.
        busy = !enabled;
    }
    bool UIBusy() override { return busy; }
    void progress(const std::string& t) override { label = t; }
    void selectRow(std::size_t row) override { selected.push_back(row); }
    void focus(FocusTarget t) override { focused.push_back(t); }
    std::string fileNameEditText() override { return fileNameText; }
    std::string offsetEditText() override { return offsetText; }
};

} // namespace

// Trimming comes before the punctuation is replaced: "$1.5%" keeps the spaces that stand for its
// "$" and "%", while typed blanks at the ends vanish. Replacement goes by character and not by
// byte, so the three UTF-8 bytes of U+65E5 give one space.
TEST(NormalizeSearchText, FoldsTrimsAndKeeps) {
    const std::pair<const char*, const char*> cases[] = {
        {"cafe", "CAFE"},
        {"Caf\u00e9.doc", "CAFE DOC"},
        {"  report.txt \t", "REPORT TXT"},
        {"REPORT.TXT", "REPORT TXT"},
        {"my file", "MY FILE"},
        {"my_file.txt", "MY_FILE TXT"},
        {"a-b\\c", "A-B\\C"},
        {"\u00c7\u00cf\u00e1\u00ed\u00f3\u00fa\u00f5\u00fd\u00f1", "         "}, // outside the table: one space each
        {"\u00c0\u00ff\u00dd\u00d5", "AYYO"},
        {"$1.5%", " 1 5 "},
        {"\u65e5x", " X"},
        {"", ""},
        {" \t\r\n", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(NormalizeSearchText(in), out);
    }
}

// The pattern must cover the whole text: "*.jpg" refuses "a.jpg.txt". A "*" may stand for nothing,
// a "?" needs exactly one character, and a backslash is an ordinary character. Punctuation is not
// turned into spaces as in NormalizeSearchText, so "a.b" does not match "a b".
TEST(MatchesFolded, GlobsIgnoreCaseAndAccents) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"*.jpg", "IMG_0002.JPG", true},
        {"*.jpg", "photo.jpeg", false},
        {"*.jpg", "a.jpg.txt", false},
        {"r?sum?.pdf", "R\u00e9sum\u00e9.pdf", true}, // one "?" for each accented letter
        {"resume.pdf", "R\u00c9SUM\u00c9.PDF", true},
        {"*", "", true},
        {"?", "", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"**x", "abcx", true},
        {"\u65e5*", "\u65e5\u672c.txt", true},  // characters the search turns into spaces
        {"\u65e5*", "\u6708\u672c.txt", false}, // are compared as they are
        {"a.b", "a b", false},
        {"a\\b", "A\\B", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(matchesFolded(c.pattern, c.text), c.matches);
    }
}

TEST(SortStringGrid, OrdersAsTextWithTiesByTheRestOfTheRow) {
    // Locations compare as text, not as numbers: $100000000 is the largest of the three, yet it
    // comes first because "1" sorts before "C".
    FoundRows offsets = rowsOf({{"$C0000000", "x"}, {"$FFFFFC00", "y"}, {"$100000000", "z"}});
    SortStringGrid(offsets, 0);
    EXPECT_EQ(column(offsets, 0), (std::vector<std::string>{"$100000000", "$C0000000", "$FFFFFC00"}));

    FoundRows names = rowsOf({{"$30", "b.txt"}, {"$20", "A.txt"}, {"$10", "a.txt"}});
    // Row 2 is A.txt at $20. The sorted order is $10, $20, $30, so that line is expected in row 2
    // again.
    names.setCurrentRow(2);
    SortStringGrid(names, 1);
    EXPECT_EQ(column(names, 0), (std::vector<std::string>{"$10", "$20", "$30"}));
    EXPECT_EQ(names.currentRow(), 2u); // the same line stays highlighted
    EXPECT_EQ(names.cells(0), titleRow());

    FoundRows paths = rowsOf({{"$30", "c"}, {"$10", "a"}, {"$20", "b"}});
    // Each path is "*\", so the locations alone give this order.
    SortStringGrid(paths, 2);
    EXPECT_EQ(column(paths, 0), (std::vector<std::string>{"$10", "$20", "$30"}));

    // The hyphen and the apostrophe only break ties: co-op sorts with coop, by location.
    FoundRows marks = rowsOf({{"$30", "co-op.txt"}, {"$10", "coop.txt"}, {"$20", "coo.txt"}, {"$40", "co'op.txt"}});
    SortStringGrid(marks, 1);
    EXPECT_EQ(column(marks, 1), (std::vector<std::string>{"coo.txt", "coop.txt", "co-op.txt", "co'op.txt"}));

    // A key holding "|" comes back whole.
    FoundRows bars = rowsOf({{"$20", "b|c"}, {"$10", "a|b"}});
    SortStringGrid(bars, 1);
    EXPECT_EQ(column(bars, 1), (std::vector<std::string>{"a|b", "b|c"}));
    // The size cells still read 1: the extra bar has not pushed part of a name into a neighbouring
    // column.
    EXPECT_EQ(column(bars, 3), (std::vector<std::string>{"1", "1"}));

    // Row counts include the title row, so one file gives 2 and an empty list gives 1.
    FoundRows one = rowsOf({{"$10", "z"}});
    SortStringGrid(one, 1);
    EXPECT_EQ(one.rowCount(), 2u);
    FoundRows none;
    SortStringGrid(none, 1);
    EXPECT_EQ(none.rowCount(), 1u);
}

TEST(NameSearch, FindsStepsAndAsksToRestart) {
    struct Case {
        const char* name;
        std::size_t current;
        const char* text;
        bool answer;
        // The rows the search passes to selectRow, in order; empty when nothing may be selected.
        std::vector<std::size_t> selected;
        std::string box; // "" none; "?..." a question
        // The first logged message; left empty where the case does not check it.
        std::string firstLog;
    };
    const std::string none = "The research did not return any matches";
    const Case cases[] = {
        {"accent folded", 1, "cafe", false, {3}, "", "Searching for any FileName or Path attribute containing \"CAFE\" from line #2"},
        {"underscore stays", 1, "my file", false, {}, none, ""},
        {"full stop matches any dot", 1, ".", false, {2}, "", ""},
        {"empty matches nothing", 1, "   ", false, {}, none, ""},
        {"from the middle, no later match: Yes", 3, "report", true, {1}, "?", ""},
        {"from the middle, no later match: No", 3, "report", false, {}, "?", ""},
        {"on the last row: from line 1 without asking", 4, "report", false, {1}, "", "Searching for any FileName or Path attribute containing \"REPORT\" from line #1"},
        {"start line 2: the plain box", 1, "report", false, {}, none, ""},
        {"path column searched too", 1, "letters", false, {4}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoundRows rows = rowsOf({{"$10", "REPORT.TXT"}, {"$20", "my_file.txt"}, {"$30", "Caf\u00e9.doc"}});
        rows.append(foundFile("$40", "x", "D:\\letters\\"));
        rows.setCurrentRow(c.current);
        FakeUi ui;
        ui.fileNameText = c.text;
        ui.answer = c.answer;
        ScannedFiles_FileNameSearchBtnClick(rows, ui, true);
        EXPECT_EQ(ui.selected, c.selected);
        if (c.box.empty()) {
            EXPECT_TRUE(ui.boxes.empty());
        } else if (c.box == "?") {
            // Must stop the test here, since the next check reads the first box.
            ASSERT_FALSE(ui.boxes.empty());
            // Line #4 is the row after the current row 3, and the "?" is the mark added by
            // FakeUi::ask.
            EXPECT_EQ(ui.boxes[0].second, "?The research did not return any matches starting from line #4\r\n"
                                          "Do you want to launch it again from the beginning of the list ?");
        } else {
            ASSERT_EQ(ui.boxes.size(), 1u);
            EXPECT_EQ(ui.boxes[0], std::make_pair(platform::Severity::Info, c.box));
        }
        if (!std::string(c.firstLog).empty()) {
            EXPECT_EQ(ui.log.at(0), c.firstLog);
        }
        // Whatever the outcome, the window must be locked first, unlocked by the end, and the
        // focus put on the search button.
        EXPECT_FALSE(ui.busy);
        EXPECT_EQ(ui.enableCalls.front(), std::make_pair(false, false));
        EXPECT_EQ(ui.focused.back(), FocusTarget::FileNameSearchBtn);
        if (!c.selected.empty()) {
            // FakeUi::selectRow only records the number, so the search itself has to move the
            // current row in the list.
            EXPECT_EQ(rows.currentRow(), c.selected.back());
            EXPECT_EQ(ui.log.back(), "Next Occurrence found on line #" + std::to_string(c.selected.back()));
        }
    }
}

TEST(NameSearch, RepeatedSearchesStepThroughMatchesAndBusyRefuses) {
    FoundRows rows = rowsOf({{"$10", "a.txt"}, {"$20", "b.txt"}, {"$30", "a2.txt"}});
    FakeUi ui;
    ui.fileNameText = "a";
    ScannedFiles_FileNameSearchBtnClick(rows, ui, true); // from line 2
    ScannedFiles_FileNameSearchBtnClick(rows, ui, true); // on the last row: from line 1 again
    EXPECT_EQ(ui.selected, (std::vector<std::size_t>{3, 1}));
    EXPECT_TRUE(ui.boxes.empty());
    // Enter in the edit runs the search; other keys do not.
    EXPECT_FALSE(ScannedFiles_FileNameEditKeyPress(rows, ui, 'x'));
    ui.busy = true;
    // The two searches above have logged messages; without this the check for an empty log would
    // fail.
    ui.log.clear();
    // Enter is reported as handled even when the locked window refuses the search.
    EXPECT_TRUE(ScannedFiles_FileNameEditKeyPress(rows, ui, 13));
    EXPECT_TRUE(ui.log.empty()); // locked: refused
}

// The offset is typed without its "$" and in either case: "c0000400" finds $C0000400 on row 2. The
// comparison is of text, so a leading zero is enough to miss.
TEST(OffsetSearch, ExactMatchOfTheFoldedText) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"c0000400", 2}, {"C0000400", 2}, {"0C0000400", 0}, {"$C0000400", 0}, {"", 0}};
    for (const auto& [text, row] : cases) {
        SCOPED_TRACE(text);
        FoundRows rows = rowsOf({{"$C0000000", "a"}, {"$C0000400", "b"}});
        FakeUi ui;
        ui.offsetText = text;
        EXPECT_TRUE(ScannedFiles_OffsetEditKeyPress(rows, ui, 13));
        // Row 0 is the title row and can't be a match, so 0 in the table means that none is
        // expected.
        if (row) {
            EXPECT_EQ(ui.selected, std::vector<std::size_t>{row});
            EXPECT_EQ(ui.log.back(), "File Record Found");
        } else {
            EXPECT_TRUE(ui.selected.empty());
            EXPECT_EQ(ui.boxes.at(0).second, "The research did not return any matches");
        }
        EXPECT_EQ(ui.focused.back(), FocusTarget::OffsetSearchBtn);
        EXPECT_EQ(ui.enableCalls.back(), std::make_pair(true, false));
    }
    FoundRows rows = rowsOf({{"$10", "a"}});
    FakeUi busy;
    busy.busy = true;
    ScannedFiles_OffsetSearchBtnClick(rows, busy);
    EXPECT_TRUE(busy.log.empty());
}

TEST(FoundRows, MakeRowFormatsTheCells) {
#ifdef _WIN32
    // The expected dates are in UTC. In a zone west of it, the first instant of 1970 would fall on
    // the day before.
    _putenv_s("TZ", "UTC0");
    // Makes the C runtime read the changed TZ value.
    _tzset();
#else
    ::setenv("TZ", "UTC", 1);
    ::tzset();
#endif
    scan::FoundFile file;
    file.location = 0x1C0004000ull;
    file.name = "line\nbreak";
    file.path = "*\\";
    // 2^40 needs more than 32 bits, so a size cut short on its way to the cell would show.
    file.size = 1ull << 40;
    file.times.created = 116444736000000000ull; // 1970-01-01 00:00:00
    // 3661 seconds at 10,000,000 ticks each are 1 h 1 min 1 s, hence 01:01:01 in the last cell.
    file.times.modified = 116444736000000000ull + 10'000'000ull * 3661;
    // A line break in a name stays in its cell: the later columns keep their values.
    Row row = makeRow(file);
    EXPECT_EQ(row, (Row{"$1C0004000", "line\nbreak", "*\\", "1099511627776", "01/01/70", "01/01/70 01:01:01"}));
    // An empty name becomes a single space, not an empty cell.
    file.name = "";
    row = makeRow(file);
    EXPECT_EQ(row, (Row{"$1C0004000", " ", "*\\", "1099511627776", "01/01/70", "01/01/70 01:01:01"}));
}

// The shortcuts of the sort (keys made once per distinct cell, ranks, locations compared as
// bytes) must give exactly the order of comparing whole entries, "key|" then the row's cells, by
// collation. Random rows from small alphabets make ties, prefixes ("$1A", "$1A0"), equal
// locations (a file and its streams), case and accent variants and word marks common.
TEST(SortStringGrid, ShortcutsGiveTheOrderOfWholeEntries) {
    // "b|!" and "b\uff5c!" (a full-width bar, allowed in Windows names) begin with "b|", the
    // sort's own key of "b"; Windows' word sort weighs the hyphen U+2010 as it weighs "-".
    const char* kNames[] = {"a.txt", "A.txt", "co-op",         "coop", "Caf\u00e9", "cafe",      "b",
                            "B",     "x|y",   "\u00e9t\u00e9", "b|!",  "b\uff5c!",  "co\u2010op"};
    const char* kPaths[] = {"v\\", "v\\docs\\", "v\\Docs\\", "v\\d\u00f6cs\\", "*\\"};
    // Up to two of these digits follow "$1", which allows 1 + 4 + 16 = 21 locations. With 400
    // rows, repeats are certain.
    const char kHex[] = "01AF";
    std::uint64_t seed = 7;
    // A linear congruential generator modulo 2^64. The fixed seed lets a failing run of the same
    // build be repeated. Only the high bits are returned, because the low bits of such a generator
    // repeat after short periods.
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
    for (std::size_t column = 0; column < kColumns; ++column) {
        SCOPED_TRACE(column);
        FoundRows rows;
        for (int i = 0; i < 400; ++i) {
            std::string location = "$1";
            for (std::uint64_t k = 0, length = next() % 3; k < length; ++k)
                location += kHex[next() % 4];
            scan::FoundFile file = foundFile(location, kNames[next() % 13], kPaths[next() % 5], next() % 3);
            file.times.modified += (next() % 3) * 36'000'000'000ull; // an hour apart
            rows.append(file);
        }
        // Copied before the sort, which reorders the rows in place.
        std::vector<Row> expected;
        for (std::size_t i = 1; i < rows.rowCount(); ++i)
            expected.push_back(rows.cells(i));
        // The plain form of the order: for column 1, a row named "b" gives "b|", then its
        // location, its name and the other cells, each ended by a line break.
        auto entry = [column](const Row& r) {
            std::string e = r[column] + "|";
            for (const std::string& cell : r)
                e += cell + "\r\n";
            return e;
        };
        // The slow reference: it builds both entries again for each comparison, which 400 rows can
        // afford.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](const Row& a, const Row& b) { return compareEntries(entry(a), entry(b)) < 0; });
        SortStringGrid(rows, column);
        std::vector<Row> sorted;
        for (std::size_t i = 1; i < rows.rowCount(); ++i)
            sorted.push_back(rows.cells(i));
        // Rows whose entries collate equal may come in either order: compare them by entry.
        ASSERT_EQ(sorted.size(), expected.size());
        for (std::size_t i = 0; i < sorted.size(); ++i)
            EXPECT_EQ(compareEntries(entry(sorted[i]), entry(expected[i])), 0) << i;
    }
}

// Enough distinct names for the keys to be made on several threads: the list must still come
// out in whole-entry order, each row next to one it does not precede.
TEST(SortStringGrid, ManyDistinctNamesComeOutInOrder) {
    // Accents, capitals, a hyphen and an apostrophe are mixed in so that the collation has more
    // than plain letters to weigh.
    const char* kSyllables[] = {"ka", "Ré", "mo", "-", "Tu", "'", "li", "\u00e9", "zo", "pa", "Mi", "no"};
    std::uint64_t seed = 11;
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
    FoundRows rows;
    for (int i = 0; i < 150'000; ++i) {
        // Three to eight syllables make a name, so most cells are distinct while some still begin
        // alike.
        std::string name;
        for (std::uint64_t k = 0, length = 3 + next() % 6; k < length; ++k)
            name += kSyllables[next() % 12];
        rows.append(foundFile(ntfs::locationText(0x4000 + (next() % 1'000'000) * 1024), name, "v\\"));
    }
    // The same whole entry as in the test above, fixed to the name column.
    auto entry = [](const Row& r) {
        std::string e = r[1] + "|";
        for (const std::string& cell : r)
            e += cell + "\r\n";
        return e;
    };
    SortStringGrid(rows, 1);
    ASSERT_EQ(rows.rowCount(), 150'001u);
    // Counted and checked once, so that a broken sort gives one failure and not thousands.
    std::size_t outOfOrder = 0;
    // Starts at 2 because row 1 is the first file and each row is compared with the one before.
    // Equal entries pass, and checking neighbours is enough, since the order carries over from
    // pair to pair.
    for (std::size_t i = 2; i < rows.rowCount(); ++i)
        outOfOrder += compareEntries(entry(rows.cells(i - 1)), entry(rows.cells(i))) > 0;
    EXPECT_EQ(outOfOrder, 0u);
}
