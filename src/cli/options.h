// SPDX-License-Identifier: Apache-2.0
// Every option of every command, in one table: the commands parse their arguments with it, and
// each command's help, the man page's option list and the bash completion are written from it,
// so that none of them can name an option another does not know.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel::cli {

enum Command : unsigned {
    kVolumesCommand = 1u << 0,
    kInfoCommand = 1u << 1,
    kScanCommand = 1u << 2,
    kRecoverCommand = 1u << 3,
    kVerifyCommand = 1u << 4,
    kEveryCommand = (1u << 5) - 1,
};

// What follows an option: nothing, a word of the user's, a file, a directory, or one of a few.
enum class ValueKind { None, Word, File, Directory, Choice };

struct OptionSpec {
    unsigned commands;       // which commands take it
    const char* name;        // "--format"
    const char* alias;       // "-q", or empty
    ValueKind value;
    const char* placeholder; // in the help: "FILE", "GLOB", "tsv|json|body"; empty for a flag
    const char* choices;     // ValueKind::Choice: the values, blank-separated
    // The help's left column when it is not "ALIAS, NAME PLACEHOLDER"; "-" leaves the option out
    // of the help (another row names it).
    const char* label;
    // The help's text; each line after the first is indented under the first.
    const char* help;
};

std::span<const OptionSpec> optionTable();
// The command's bit, for "volumes", "info", "scan", "recover", "verify"; 0 for anything else.
unsigned commandBit(std::string_view command);
// The names of the commands, in the order the help gives them.
std::span<const char* const> commandNames();

// A command's arguments, taken apart by the table: each option with its value (empty for a
// flag), in order, and the other arguments.
struct ParsedArguments {
    std::vector<std::pair<const OptionSpec*, std::string>> options;
    std::vector<std::string> positional;

    bool has(std::string_view name) const;
    // The last value given to the option, when it was given.
    std::optional<std::string> value(std::string_view name) const;
};

// "--name VALUE", "--name=VALUE", flags and aliases; "-" alone is an argument. The problem, for a
// usage error, when an option is unknown to the command or lacks its value.
struct ParseOutcome {
    ParsedArguments arguments;
    std::string problem; // empty when parsed
};
ParseOutcome parseArguments(unsigned command, const std::vector<std::string>& args);

// The command's option lines for its help page.
std::string optionHelp(unsigned command);
// The man page's OPTIONS section (troff), every command's options.
std::string manOptions();
// The bash completion script.
std::string bashCompletion();

} // namespace vandrel::cli
