// SPDX-License-Identifier: Apache-2.0
// The command line's one table of options against everything made from it: what each command
// parses, its help page, the man page and the bash completion must name the same options.
#include "cli/options.h"
#include "fixture_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace vandrel;
using vandrel::testing::runCli;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so a missing packaging
// file shows up in the comparisons the test makes with the text.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The completion's `options="..."` line for a command.
std::string completionOptions(const std::string& script, const std::string& command) {
    // The command's case label is matched together with its indentation and closing parenthesis,
    // so the same word elsewhere in the script is not taken for it. If the generator's indentation
    // changes, this must change with it.
    const std::size_t at = script.find("\n        " + command + ")\n");
    if (at == std::string::npos)
        return {};
    const std::size_t line = script.find("options=\"", at);
    // Nine is the length of options=" so the text begins after the opening quote and ends before
    // the closing one. The space added at the end lets a caller look for a spelling plus a space
    // even when it is the last in the list.
    return script.substr(line + 9, script.find('"', line + 9) - line - 9) + " ";
}

} // namespace

TEST(CliOptions, ParserHelpManPageAndCompletionNameTheSameOptions) {
    const std::string completion = fileText(VANDREL_SOURCE_DIR "/packaging/vandrel-cli.bash-completion");
    const std::string manPage = fileText(VANDREL_SOURCE_DIR "/packaging/vandrel-cli.1");
    // The completion must equal the generated text byte for byte, while the man page only has to
    // contain the generated options somewhere.
    EXPECT_EQ(completion, cli::bashCompletion()) << "run scripts/cli-docs.sh";
    EXPECT_NE(manPage.find(cli::manOptions()), std::string::npos) << "run scripts/cli-docs.sh";
    const std::string overview = runCli("--help").out;
    ASSERT_FALSE(overview.empty());

    for (const char* command : cli::commandNames()) {
        SCOPED_TRACE(command);
        const unsigned bit = cli::commandBit(command);
        const auto help = runCli(std::string("help ") + command);
        ASSERT_EQ(help.status, 0);
        const std::string offered = completionOptions(completion, command);
        ASSERT_FALSE(offered.empty());
        const std::string manSection =
            manPage.substr(manPage.find(".SS " + std::string(command) + "\n"), std::string::npos);
        std::size_t taken = 0;
        for (const cli::OptionSpec& o : cli::optionTable()) {
            // commands is a bit mask, so one row of the table can serve several commands.
            if (!(o.commands & bit))
                continue;
            ++taken;
            SCOPED_TRACE(o.name);
            // Both spellings must be stored under the long name, which is why has() below is asked
            // for o.name after parsing the alias too.
            for (std::string spelling : {std::string(o.name), std::string(o.alias)}) {
                if (spelling.empty())
                    continue;
                std::vector<std::string> args{spelling};
                if (o.value != cli::ValueKind::None)
                    args.push_back("x");
                const cli::ParseOutcome parsed = cli::parseArguments(bit, args);
                EXPECT_TRUE(parsed.problem.empty()) << parsed.problem;
                EXPECT_TRUE(parsed.arguments.has(o.name));
                // Every command's page or, for what every command takes, the overview.
                const std::string& page = o.commands == cli::kEveryCommand ? overview : help.out;
                EXPECT_NE(page.find(spelling), std::string::npos) << page;
                EXPECT_NE(offered.find(spelling + " "), std::string::npos) << offered;
                std::string inTroff;
                // troff writes a literal hyphen as \- so --name is looked for as \-\-name.
                for (char c : spelling)
                    inTroff += c == '-' ? std::string("\\-") : std::string(1, c);
                EXPECT_NE((o.commands == cli::kEveryCommand ? manPage : manSection).find(inTroff), std::string::npos);
            }
        }
        EXPECT_GT(taken, 2u);
        // And nothing else: an option the table does not give the command is refused by it.
        for (const char* stranger : {"--no-such-option", "--format=json --all"}) {
            // The second stranger is two options: a command may take one of them but has to refuse
            // the other. A new command that takes both would need a different pair.
            const auto refused = runCli(std::string(command) + " " + stranger + " x");
            EXPECT_EQ(refused.status, 2) << stranger;
            EXPECT_NE(refused.err.find("unknown option"), std::string::npos) << refused.err;
        }
    }
}

TEST(CliOptions, ValuesInlineOrAfterAndMissingOnes) {
    const cli::ParseOutcome both =
        cli::parseArguments(cli::kScanCommand, {"disk.img", "--format=json", "--name", "*.jpg", "-q", "-"});
    ASSERT_TRUE(both.problem.empty()) << both.problem;
    EXPECT_EQ(both.arguments.value("--format"), "json");
    EXPECT_EQ(both.arguments.value("--name"), "*.jpg");
    EXPECT_TRUE(both.arguments.has("--quiet"));
    // A lone dash counts as a positional argument, and positionals keep their order with options
    // in between.
    EXPECT_EQ(both.arguments.positional, (std::vector<std::string>{"disk.img", "-"}));
    EXPECT_EQ(cli::parseArguments(cli::kScanCommand, {"--name"}).problem, "--name needs a value");
    // An option that takes no value is refused when given one with =, and the problem quotes the
    // whole argument.
    EXPECT_EQ(cli::parseArguments(cli::kScanCommand, {"--paths=yes"}).problem, "unknown option --paths=yes");
    EXPECT_EQ(cli::parseArguments(cli::kVerifyCommand, {"--all"}).problem, "unknown option --all");
}
