// SPDX-License-Identifier: Apache-2.0
// Text that leaves the program reads as what it is: characters that reorder a line on screen and
// controls are escaped in every output, shown as marks in the window and replaced in the names of
// recovered files, and bytes that are not UTF-8 in an argument are escaped where they are echoed.
// The arguments themselves: a malformed PATH@N is a usage error, -q and -h work for every command.
// And the tests' own runner: a sanitizer report fails a test whatever status it expected.
#include "fixture_set.h"
#include "image_patch.h"

#include "platform/text.h"
#include "image/source.h"
#include "platform/volume.h"
#include "recovery/output_names.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace vandrel;
using namespace vandrel::testing;
namespace fs = std::filesystem;

namespace {

const BuiltFixture& base() {
    return fixture(variants()[0]);
}

// True when `text` holds, raw, a character that reorders what is shown around it.
bool holdsReordering(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        platform::Utf8Sequence s = platform::decodeUtf8At(text, i);
        if (s.length > 0 && platform::reordersText(s.codePoint))
            return true;
        i += s.length > 0 ? s.length : 1;
    }
    return false;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The characters that reorder text, as UTF-8, each alone.
const std::pair<const char*, const char*> kReordering[] = {
    {"\u202A", "\\u202a"}, {"\u202B", "\\u202b"}, {"\u202C", "\\u202c"}, {"\u202D", "\\u202d"},
    {"\u202E", "\\u202e"}, {"\u2066", "\\u2066"}, {"\u2067", "\\u2067"}, {"\u2068", "\\u2068"},
    {"\u2069", "\\u2069"}, {"\u200E", "\\u200e"}, {"\u200F", "\\u200f"}, {"\u061C", "\\u061c"},
};

} // namespace

TEST(TextEscapes, ReorderingCharactersAndStrayBytesAreEscapedForTerminalsAndLogs) {
    struct Case {
        std::string text;
        std::string escaped; // backslashes kept, as log lines have them
    };
    const Case cases[] = {
        {"bidi\u202Etxt.exe", "bidi\\u202etxt.exe"},
        {"a\u2066b\u2069c", "a\\u2066b\\u2069c"},
        {"1.2\u200F.exe", "1.2\\u200f.exe"},
        // Beside them, what stays: letters, right-to-left letters, joiners in emoji, other marks.
        {"Caf\u00e9 \u05e9\u05dc\u05d5\u05dd \U0001F469\u200D\U0001F4BB \u2028", "Caf\u00e9 \u05e9\u05dc\u05d5\u05dd \U0001F469\u200D\U0001F4BB \u2028"},
        {"C1 \u0085 \u009b", "C1 \\u0085 \\u009b"},
        {"tab\t\x1b\x7f\\", "tab\\t\\e\\x7f\\"},
        // Bytes that are not UTF-8 (an argument in another code page): each byte itself.
        {"\xff\xfe", "\\xff\\xfe"},
        {"cut \xe2\x80", "cut \\xe2\\x80"},
        {"cut \xe2\x80 more", "cut \\xe2\\x80 more"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"overlong \xe0\x80\xae", "overlong \\xe0\\x80\\xae"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
        {"lone C2 \xc2", "lone C2 \\xc2"},
        {"C2 then A \xc2" "A", "C2 then A \\xc2A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(platform::escapeControls(c.text), c.escaped);
        EXPECT_FALSE(holdsReordering(platform::escapeControls(c.text, true)));
    }
    for (const auto& [raw, escaped] : kReordering) {
        SCOPED_TRACE(escaped);
        EXPECT_EQ(platform::escapeControls(std::string("x") + raw + "y", true), std::string("x") + escaped + "y");
    }
    // With backslashes escaped a field reads back without doubt: "\u202e" typed is not U+202E.
    EXPECT_EQ(platform::escapeControls("\\u202e", true), "\\\\u202e");
}

TEST(TextEscapes, TheWindowShowsReorderingCharactersAsMarks) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"bidi\u202Etxt.exe", "bidi\u27E6U+202E\u27E7txt.exe"},
        {"\u2067x\u2069", "\u27E6U+2067\u27E7x\u27E6U+2069\u27E7"},
        {"a\u061Cb\u200Ec\u200F", "a\u27E6U+061C\u27E7b\u27E6U+200E\u27E7c\u27E6U+200F\u27E7"},
        {"two\nlines\x7f", "two\u240Alines\u2421"},
        {"Caf\u00e9 \u05e9\u05dc\u05d5\u05dd", "Caf\u00e9 \u05e9\u05dc\u05d5\u05dd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(platform::controlsAsSymbols(c.text), c.shown);
    }
    for (const auto& [raw, escaped] : kReordering)
        EXPECT_FALSE(holdsReordering(platform::controlsAsSymbols(raw))) << escaped;
}

TEST(TextEscapes, JsonKeepsTheExactTextWithReorderingCharactersEscaped) {
    const std::string name = "bidi\u202Etxt.exe \u0085 \u2066\u00e9\u2069";
    nlohmann::json j;
    j["name"] = name;
    const std::string dumped = j.dump();
    ASSERT_TRUE(holdsReordering(dumped)); // what a JSON library writes on its own
    const std::string escaped = platform::escapeUnseenInJson(dumped);
    EXPECT_FALSE(holdsReordering(escaped)) << escaped;
    EXPECT_EQ(escaped.find("\xc2\x85"), std::string::npos);
    EXPECT_NE(escaped.find("bidi\\u202etxt.exe \\u0085 \\u2066\u00e9\\u2069"), std::string::npos) << escaped;
    EXPECT_EQ(nlohmann::json::parse(escaped)["name"], name);
}

TEST(OutputNames, ReorderingCharactersAndC1ControlsBecomeUnderscores) {
    const std::pair<std::string, std::string> cases[] = {
        {"bidi\u202Etxt.exe", "bidi_txt.exe"},
        {"\u2067evil\u2069.pdf", "_evil_.pdf"},
        {"1.2\u200F.exe", "1.2_.exe"},
        {"a\u061Cb\u200Ec", "a_b_c"},
        {"nel\u0085csi\u009b", "nel_csi_"},
        {"Caf\u00e9 \u05e9\u05dc\u05d5\u05dd.txt", "Caf\u00e9 \u05e9\u05dc\u05d5\u05dd.txt"},
        {"\U0001F469\u200D\U0001F4BB.png", "\U0001F469\u200D\U0001F4BB.png"},
    };
    for (const auto& [name, safe] : cases) {
        SCOPED_TRACE(safe);
        EXPECT_EQ(recovery::safeFileName(name), safe);
        EXPECT_EQ(recovery::directoryParts("X\\" + name + "\\", "X"), std::vector<std::string>{safe});
    }
}

// Names given to deleted files in a real image, as a hostile volume would hold them: every output
// shows where the reordering characters are, and the recovered files carry none.
TEST(ReorderingNames, EveryOutputShowsThemEscapedAndNoFileNameHoldsOne) {
    PatchedImage image(base());
    const std::map<std::string, std::u16string> renamed = {
        {"letter-2009.txt", u"bidi\u202Etxt.exe"},
        {"report.pdf", u"\u2067ab\u2069\u200F.pdf"},
        {"note.txt", u"x\u061C\u200E\u202A\u202B\u202C\u2066\u2068"},
    };
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        // exact name, as TSV and log lines write it
        {"letter-2009.txt", {"bidi\u202Etxt.exe", "bidi\\u202etxt.exe"}},
        {"report.pdf", {"\u2067ab\u2069\u200F.pdf", "\\u2067ab\\u2069\\u200f.pdf"}},
        {"note.txt", {"x\u061C\u200E\u202A\u202B\u202C\u2066\u2068", "x\\u061c\\u200e\\u202a\\u202b\\u202c\\u2066\\u2068"}},
    };
    for (const auto& entry : renamed)
        image.patchRecord(image.entry(entry.first).record,
                          [&](std::vector<std::uint8_t>& r) { renameFileNames(r, entry.second); });
    const std::string volume = shellQuote(image.path());

    CommandResult tsv = runCli("scan " + volume + " --paths");
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    EXPECT_FALSE(holdsReordering(tsv.out));
    EXPECT_FALSE(holdsReordering(tsv.err));
    CommandResult json = runCli("scan " + volume + " --paths --format json");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_FALSE(holdsReordering(json.out));
    std::map<std::uint64_t, std::string> jsonNames;
    for (const std::string& line : lines(json.out)) {
        nlohmann::json row = nlohmann::json::parse(line);
        jsonNames[row["record"].get<std::uint64_t>()] = row["name"].get<std::string>();
    }
    CommandResult body = runCli("scan " + volume + " --paths --format body");
    ASSERT_EQ(body.status, 0) << body.err;
    EXPECT_FALSE(holdsReordering(body.out));
    for (const auto& [file, names] : expected) {
        SCOPED_TRACE(names.second);
        const std::uint64_t record = image.entry(file).record;
        EXPECT_NE(tsv.out.find("\t" + std::to_string(record) + "\t"), std::string::npos);
        EXPECT_NE(tsv.out.find("\t" + names.second + "\t"), std::string::npos) << tsv.out;
        EXPECT_EQ(jsonNames[record], names.first);
        EXPECT_NE(body.out.find(names.second + " (deleted)|" + std::to_string(record) + "-128-"), std::string::npos);
    }

    // One file, with the debug log that names it; then every file, with the receipt.
    const std::string dir = scratchDirectory();
    const std::uint64_t letter = image.entry("letter-2009.txt").record;
    CommandResult one = runCli("recover " + volume + " " + std::to_string(letter) + " -o " + shellQuote(dir + "/one") +
                               " --debug --debug-dir " + shellQuote(scratchDirectory()));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_FALSE(holdsReordering(one.err));
    EXPECT_NE(one.err.find("FileName : bidi\\u202etxt.exe"), std::string::npos) << one.err;
    CommandResult all = runCli("recover " + volume + " --all -d " + shellQuote(dir + "/all") + " --paths");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_FALSE(holdsReordering(all.err));
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/all"))
        EXPECT_FALSE(holdsReordering(entry.path().filename().string())) << entry.path();
    EXPECT_TRUE(fs::exists(dir + "/all/docs/letters/bidi_txt.exe"));
    EXPECT_TRUE(fs::exists(dir + "/all/docs/_ab__.pdf"));
    const std::string receipt = readFile(dir + "/all/recovery-receipt.jsonl");
    EXPECT_FALSE(holdsReordering(receipt));
    std::map<std::uint64_t, nlohmann::json> entries;
    for (const std::string& line : lines(receipt)) {
        nlohmann::json e = nlohmann::json::parse(line);
        if (!e["record"].is_null())
            entries[e["record"].get<std::uint64_t>()] = e;
    }
    for (const auto& [file, names] : expected) {
        SCOPED_TRACE(names.second);
        const nlohmann::json& e = entries[image.entry(file).record];
        ASSERT_TRUE(e.is_object());
        // The receipt keeps the exact name of the source; the file's own name lost the characters.
        EXPECT_TRUE(e["source_path"].get<std::string>().ends_with("/" + names.first)) << e.dump();
        EXPECT_FALSE(holdsReordering(e["output"].get<std::string>())) << e.dump();
    }
    EXPECT_NE(receipt.find("bidi\\u202etxt.exe"), std::string::npos);

    // verify names a changed file as it is on disk, escaped.
    std::ofstream(dir + "/all/docs/letters/bidi_txt.exe", std::ios::app) << "changed";
    CommandResult verify = runCli("verify " + shellQuote(dir + "/all"));
    EXPECT_EQ(verify.status, 1) << verify.err;
    EXPECT_NE(verify.out.find("changed\tdocs/letters/bidi_txt.exe\trecord " + std::to_string(letter)), std::string::npos)
        << verify.out;
    EXPECT_FALSE(holdsReordering(verify.out + verify.err));
}

// Arguments are bytes: a path or an option in another code page, or holding reordering characters,
// is echoed escaped, and the volume's name in TSV and JSON stays valid UTF-8.
TEST(ArgumentsInLogLines, BytesThatAreNotUtf8AreEscaped) {
    const std::string dir = scratchDirectory();
    const std::string missing = dir + "/caf\xe9\xff\u202Egpj.img";
    CommandResult open = runCli("scan " + shellQuote(missing));
    EXPECT_EQ(open.status, 1) << open.err;
    EXPECT_NE(open.err.find("caf\\xe9\\xff\\u202egpj.img"), std::string::npos) << open.err;
    EXPECT_EQ(open.err.find('\xff'), std::string::npos);
    EXPECT_FALSE(holdsReordering(open.err));

    CommandResult option = runCli("scan " + shellQuote(base().image) + " " + shellQuote("--\xff\u202Eoption"));
    EXPECT_EQ(option.status, 2) << option.err;
    EXPECT_NE(option.err.find("unknown option --\\xff\\u202eoption"), std::string::npos) << option.err;
    EXPECT_EQ(option.err.find('\xff'), std::string::npos);

    CommandResult verify = runCli("verify " + shellQuote(missing));
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.err.find('\xff'), std::string::npos) << verify.err;
    EXPECT_NE(verify.err.find("\\xff"), std::string::npos) << verify.err;

    // The image under a name that is not UTF-8: its rows name it escaped, and JSON stays JSON.
    const std::string named = dir + "/ev\xff.img";
    fs::create_symlink(base().image, named);
    CommandResult tsv = runCli("scan " + shellQuote(named) + " --record " + std::to_string(base().manifest.front().record));
    ASSERT_EQ(tsv.status, 0) << tsv.err;
    EXPECT_EQ((tsv.out + tsv.err).find('\xff'), std::string::npos);
    CommandResult outside = runCli("recover " + shellQuote(named) + " 99999999 -o " + shellQuote(dir + "/out"));
    EXPECT_EQ(outside.status, 1) << outside.err;
    EXPECT_NE(outside.err.find("outside the MFT of " + dir + "/ev\\xff.img"), std::string::npos) << outside.err;
    EXPECT_EQ(outside.err.find('\xff'), std::string::npos);
    CommandResult json = runCli("scan " + shellQuote(named) + " --format json");
    ASSERT_EQ(json.status, 0) << json.err;
    ASSERT_FALSE(lines(json.out).empty());
    for (const std::string& line : lines(json.out))
        EXPECT_EQ(nlohmann::json::parse(line)["volume"], dir + "/ev\uFFFD.img");
}

TEST(VolumeArguments, AnAtPartThatIsNoPartitionOrSectorIsAUsageError) {
    const std::string& image = base().image;
    struct Case {
        std::string name;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {image + "@s-1", 2, "names no volume"},
        {image + "@s18446744073709551616", 2, "too large"},
        {image + "@s1234567890123456", 2, "too large"},
        {image + "@0", 2, "numbered from 1"},
        {image + "@000", 2, "numbered from 1"},
        {image + "@123456", 2, "no disk has partition 123456"},
        {image + "@s", 2, "names no volume"},
        {image + "@x1", 2, "names no volume"},
        // Nothing at the path before the "@": a file that is not there, as any other.
        {image + ".missing@0", 1, "No such file"},
        {image + ".missing@s-1", 1, "No such file"},
        // Well-formed: the sector lies past the end, the partition table is not there.
        {image + "@s999999999999999", 1, "lies beyond the end"},
        {image + "@2", 1, "no partition 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string command : {"scan", "info", "recover"}) {
            std::string args = command + " " + shellQuote(c.name);
            if (command == "recover")
                args += " --all -d " + shellQuote(scratchDirectory() + "/out");
            CommandResult r = runCli(args);
            EXPECT_EQ(r.status, c.status) << command << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << command << ": " << r.err;
        }
        const platform::VolumeName parsed = platform::parseVolumeName(c.name);
        EXPECT_EQ(parsed.problem.empty(), c.status != 2) << parsed.problem;
        // The window opens volumes by name too: it refuses the name with the same reason.
        if (c.status == 2) {
            auto opened = image::openVolume(c.name);
            ASSERT_FALSE(opened);
            EXPECT_NE(opened.error().message.find(parsed.problem), std::string::npos);
        }
    }
}

TEST(CommandOptions, ShortQuietAndHelpWorkForEveryCommand) {
    const std::string image = shellQuote(base().image);
    const std::string dir = scratchDirectory();
    ASSERT_EQ(runCli("recover " + image + " --all -d " + shellQuote(dir + "/made")).status, 0);
    struct Case {
        const char* command;
        std::string args; // before the option
    };
    const Case cases[] = {
        {"volumes", image},
        {"info", image},
        {"scan", image + " --paths"},
        {"recover", image + " --all -d " + shellQuote(dir + "/OUT")},
        {"verify", shellQuote(dir + "/made")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto run = [&](const std::string& option) {
            std::string args = c.args;
            if (std::string(c.command) == "recover")
                args.replace(args.find("OUT"), 3, option);
            return runCli(std::string(c.command) + " " + args + " " + option);
        };
        CommandResult longQuiet = run("--quiet"), shortQuiet = run("-q");
        EXPECT_EQ(shortQuiet.status, 0) << shortQuiet.err;
        EXPECT_EQ(shortQuiet.status, longQuiet.status);
        EXPECT_EQ(shortQuiet.out, longQuiet.out);
        // Quiet: nothing on stderr when all goes well (no terminal here, so no progress line).
        EXPECT_EQ(shortQuiet.err, "");
        EXPECT_EQ(longQuiet.err, "");

        CommandResult page = runCli(std::string("help ") + c.command);
        ASSERT_EQ(page.status, 0);
        for (const char* option : {"-h", "--help"}) {
            CommandResult help = runCli(std::string(c.command) + " " + c.args + " " + option);
            EXPECT_EQ(help.status, 0) << option;
            EXPECT_EQ(help.out, page.out) << option;
        }
        EXPECT_NE(page.out.find("-q, --quiet"), std::string::npos) << page.out;
    }
    CommandResult overview = runCli("help -h");
    EXPECT_EQ(overview.status, 0) << overview.err;
    EXPECT_EQ(overview.out, runCli("--help").out);
}

// The runner the tests share (runCommand) against a real sanitizer report from a child process:
// the test that ran it fails, whatever status the command was expected to give, and each
// sanitizer's own exit code comes back.
#if defined(__SANITIZE_ADDRESS__)
#define VANDREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANDREL_SANITIZED 1
#endif
#endif

TEST(SanitizerHarness, DISABLED_HeapOverflow) {
    // Through a volatile pointer: an optimiser may otherwise drop an allocation nothing reads.
    char* volatile bytes = new char[8];
    volatile std::size_t past = 8;
    bytes[past] = 1;
    delete[] bytes;
}

TEST(SanitizerHarness, DISABLED_SignedOverflow) {
    volatile int big = INT_MAX;
    volatile int sum = big + 1;
    (void)sum;
}

TEST(SanitizerHarness, AReportFailsTheTestWhateverItsStatus) {
#ifndef VANDREL_SANITIZED
    GTEST_SKIP() << "not built with the sanitizers";
#else
    const std::string self = shellQuote(fs::read_symlink("/proc/self/exe").string());
    struct Case {
        const char* test;
        std::string environment;
        int status;
    };
    // Clang's runtime holds both sanitizers and one exit code (the last set of the two): either
    // sanitizer's code is a report's.
    const int either = -1;
    const Case cases[] = {
        {"HeapOverflow", "", either},
        {"SignedOverflow", "", either},
        // A command that sets its own options without the exit code: the report's text still counts
        // (the status is ASan's default, or with clang's runtime UBSan's code, which it shares).
        {"HeapOverflow", "ASAN_OPTIONS=detect_leaks=0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        CommandResult r;
        EXPECT_NONFATAL_FAILURE(r = runCommand(c.environment + " " + self +
                                               " --gtest_also_run_disabled_tests --gtest_filter=SanitizerHarness.DISABLED_" +
                                               c.test),
                                "a sanitizer reported");
        if (c.status == either)
            EXPECT_TRUE(r.status == kAddressSanitizerExit || r.status == kUndefinedSanitizerExit) << r.status;
        else
            EXPECT_TRUE(r.status == c.status || r.status == kUndefinedSanitizerExit) << r.status;
    }
#endif
}
