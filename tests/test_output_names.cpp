// SPDX-License-Identifier: Apache-2.0
// The names recovered files are given: built for Linux and for Windows (run under Wine there),
// each against the rules of its own system.
#include "recovery/output_names.h"

#include <gtest/gtest.h>

#include <string>

using namespace vandrel;

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(OutputNames, NamesFromTheVolumeStayInTheirDirectory) {
    struct Case {
        std::string name;
        std::string onLinux;
        std::string onWindows;
    };
    const Case cases[] = {
        {"a/b\\c", "a_b_c", "a_b_c"},
        {"", "_", "_"},
        {".", "_.", "__"},
        {"..", "_..", "_._"},
        {std::string("a\0b", 3), "ab", "ab"},
        {"tab\there\x7f", "tab_here_", "tab_here_"},
        {"Caf\xC3\xA9.txt", "Caf\xC3\xA9.txt", "Caf\xC3\xA9.txt"},
        // ":" would write a stream of "report" on Windows; the others are refused there.
        {"report:v2.txt", "report:v2.txt", "report_v2.txt"},
        {"what?*<>|\".txt", "what?*<>|\".txt", "what______.txt"},
        // Windows drops trailing dots and blanks, and these name devices in every directory.
        {"name.", "name.", "name_"},
        {"trailing ", "trailing ", "trailing_"},
        {"CON", "CON", "_CON"},
        {"nul.txt", "nul.txt", "_nul.txt"},
        {"com1.log", "com1.log", "_com1.log"},
        {"LPT9", "LPT9", "_LPT9"},
        {"COM10", "COM10", "COM10"},
        {"COM0", "COM0", "_COM0"},
        {"lpt\xC2\xB9.txt", "lpt\xC2\xB9.txt", "_lpt\xC2\xB9.txt"},
        {"CONIN$", "CONIN$", "_CONIN$"},
        // Shortened first: the cut must not leave a trailing dot behind on Windows.
        {std::string(254, 'a') + ".txt", std::string(254, 'a') + ".", std::string(254, 'a') + "_"},
        {"CONSOLE.txt", "CONSOLE.txt", "CONSOLE.txt"},
        {std::string(300, 'a'), std::string(255, 'a'), std::string(255, 'a')},
        // Cut on a character boundary: the two-byte character that would straddle 255 goes.
        {std::string(254, 'b') + "\xC3\xA9", std::string(254, 'b'), std::string(254, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(recovery::safeFileName(c.name), kWindows ? c.onWindows : c.onLinux);
    }
}

TEST(OutputNames, NumberedNamesStayValid) {
    const std::string longStem(300, 'a');
    struct Case {
        std::string name;
        int n;
        std::string expected;
    };
    const Case cases[] = {
        {"a.txt", 2, "a (2).txt"},
        {"archive", 3, "archive (3)"},
        {".profile", 2, ".profile (2)"},
        {longStem.substr(0, 251) + ".txt", 2, longStem.substr(0, 251 - 4) + " (2).txt"},
        {std::string(250, 'b') + "\xC3\xA9" + ".txt", 12, std::string(246, 'b') + " (12).txt"},
        {"x." + longStem, 2, "x (2)." + longStem.substr(0, 122)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        std::string got = recovery::numberedName(c.name, c.n);
        EXPECT_EQ(got, c.expected);
        EXPECT_LE(got.size(), 255u);
    }
}

} // namespace
