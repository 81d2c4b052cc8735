// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <algorithm>
#include <array>

namespace vandrel::cli {
namespace {

// One static table of option rows drives the argument parser, the --help text, the man page
// section and the bash completion script, so a row added there reaches all four. Each row carries
// a mask of the commands that take it, and every function picks its rows by testing one command's
// bit against that mask. Parsing keeps pointers to the matched rows beside their values, and
// lookups then go by the row's main name. The generators build strings only and share no changing
// state, so they can be called in any order.
constexpr unsigned kListing = kScanCommand | kRecoverCommand; // the file filters

// In the order each command's help lists them.
const OptionSpec kOptions[] = {
    {kVolumesCommand, "--format", "", ValueKind::Choice, "json", "tsv json", "",
     "one JSON object per volume: volume, size, size_text, file_system, label,\n"
     "evidence"},
    {kInfoCommand, "--format", "", ValueKind::Choice, "json", "text json", "",
     "one JSON object of those fields: vandrel-cli info disk.img@2 --format json"},
    {kInfoCommand, "--verify", "", ValueKind::None, "", "", "",
     "read the whole disk and hold its MD5 and SHA-1 against the hashes its\n"
     "container stored when it was acquired (E01); exit 1 when they differ"},
    {kVolumesCommand, "--search", "", ValueKind::None, "", "", "",
     "read each DISK or IMAGE given whole for NTFS boot sectors (a volume's first\n"
     "sector, or the backup in its last) and list the volumes they name, also where\n"
     "the partition table is gone: IMAGE@sSTART, size, label, which boot sector was\n"
     "found, and the partition of the current table that begins there:\n"
     "vandrel-cli volumes disk.img --search"},
    {kVolumesCommand | kInfoCommand, "--quiet", "-q", ValueKind::None, "", "", "",
     "taken, as by every command (only errors are logged here)"},
    {kRecoverCommand, "-o", "", ValueKind::File, "FILE", "", "",
     "write the file there; -o - writes it to standard output:\n"
     "vandrel-cli recover disk.img 70 -o letter.txt"},
    {kRecoverCommand, "--receipt", "", ValueKind::File, "FILE", "", "",
     "add a JSON line saying what was written, its SHA-256 and what is missing"},
    {kRecoverCommand, "--all", "", ValueKind::None, "", "", "--all -d DIR",
     "every listed file into DIR, with DIR/recovery-receipt.jsonl:\n"
     "vandrel-cli recover disk.img --all -d out --paths --name '*.jpg'"},
    {kRecoverCommand, "-d", "", ValueKind::Directory, "DIR", "", "-", "(--all) the directory to write into"},
    {kRecoverCommand, "--paths", "", ValueKind::None, "", "", "", "(--all) rebuild the directories under DIR"},
    {kRecoverCommand, "--shadows", "", ValueKind::None, "", "", "",
     "(--all) also recover, from each shadow copy of the volume, the files it holds\n"
     "that the volume no longer has, into DIR/vss1, DIR/vss2..."},
    {kScanCommand, "--paths", "", ValueKind::None, "", "", "",
     "rebuild each file's directory path: vandrel-cli scan disk.img --paths"},
    {kScanCommand, "--format", "", ValueKind::Choice, "tsv|json|body", "tsv json body", "",
     "tsv (default): a header line, then tab-separated fields, with a tab,\n"
     "line break, carriage return and backslash in a value written \\t, \\n, \\r\n"
     "and \\\\ (other control characters \\xHH, \\e, \\u0085, and the characters that\n"
     "reorder text on screen, U+202A-U+202E, U+2066-U+2069, U+200E, U+200F and\n"
     "U+061C, as \\u202e); json: one JSON object\n"
     "per line (JSON Lines); body: The Sleuth Kit's bodyfile for mactime:\n"
     "vandrel-cli scan disk.img --paths --format body > body; mactime -b body"},
    {kScanCommand, "--local-time", "", ValueKind::None, "", "", "",
     "times in local time with their offset instead of UTC"},
    {kListing, "--name", "", ValueKind::Word, "GLOB", "", "",
     "names matching GLOB (* any run, ? one character; case and accents\n"
     "ignored): --name '*.jpg'"},
    {kListing, "--path", "", ValueKind::Word, "GLOB", "", "",
     "directory paths matching GLOB, as printed: --path '/docs/*'"},
    {kListing, "--min-size", "", ValueKind::Word, "SIZE", "", "",
     "at least SIZE bytes (k, M, G: powers of 1024): --min-size 10k"},
    {kListing, "--max-size", "", ValueKind::Word, "SIZE", "", "", "at most SIZE bytes: --max-size 2G"},
    {kListing, "--changed-after", "", ValueKind::Word, "DATE", "", "",
     "changed at or after DATE (YYYY-MM-DD[THH:MM[:SS]], UTC): --changed-after 2024-01-01"},
    {kListing, "--changed-before", "", ValueKind::Word, "DATE", "", "",
     "changed before DATE: --changed-before 2024-02-01"},
    {kListing, "--created-after", "", ValueKind::Word, "DATE", "", "--created-after DATE, --created-before DATE",
     "the same for the creation time"},
    {kListing, "--created-before", "", ValueKind::Word, "DATE", "", "-", "created before DATE"},
    {kListing, "--record", "", ValueKind::Word, "N[,M...]", "", "",
     "only these MFT record numbers: --record 64,70"},
    {kListing, "--sort", "", ValueKind::Choice, "KEY", "offset name path size changed", "",
     "offset, name, path, size or changed (default: the scan's order): --sort size"},
    {kScanCommand, "--shadows", "", ValueKind::None, "", "", "",
     "also list, from each shadow copy of the volume, the files it holds that the\n"
     "volume no longer has (deleted since, or their record reused): their rows name\n"
     "the shadow copy (VOLUME:vss1) and recover from it"},
    {kScanCommand | kRecoverCommand, "--deep", "", ValueKind::None, "", "", "",
     "also sweep the whole volume for File Records outside its MFT (an MFT the\n"
     "volume had before a format, a damaged MFT's records): their files are listed\n"
     "as kind \"lost\", in use or deleted then; with recover, --all only"},
    {kScanCommand | kRecoverCommand, "--carve", "", ValueKind::None, "", "", "",
     "also carve the free clusters no File Record claims (implies --deep): files\n"
     "known by their contents alone (JPEG, PNG, PDF, ZIP and Office files, MP3,\n"
     "MP4, SQLite... see the README), listed as kind \"carved\" and named\n"
     "carved-OFFSET.ext; --all writes them into DIR/carved/EXT/"},
    {kScanCommand, "--save", "", ValueKind::File, "FILE", "", "",
     "also save every row, the options and the volume's identity into FILE (an\n"
     "SQLite file, e.g. case.vandrel), to be listed or recovered from later with\n"
     "--load; a stopped scan saves what it found"},
    {kScanCommand | kRecoverCommand, "--load", "", ValueKind::File, "FILE", "", "",
     "take the rows of a scan saved with --save instead of scanning again (VOLUME\n"
     "may then be left out: the saved one is used); recover checks that the volume\n"
     "is the one scanned: vandrel-cli recover --load case.vandrel --all -d out"},
    {kScanCommand, "--warnings", "", ValueKind::None, "", "", "",
     "log each File Record that could not be read or fixed up"},
    {kScanCommand, "--debug", "", ValueKind::None, "", "", "",
     "also log the figures read, and write the boot sector and the MFT's first\n"
     "record to the debug directory (--debug-dir DIR)"},
    {kRecoverCommand, "--debug", "", ValueKind::None, "", "", "",
     "log the figures read, and write dumps to the debug directory"},
    {kScanCommand, "--quiet", "-q", ValueKind::None, "", "", "",
     "only warnings and errors on standard error, and no progress line"},
    {kRecoverCommand, "--quiet", "-q", ValueKind::None, "", "", "", "only warnings and errors, and no progress line"},
    {kVerifyCommand, "--quiet", "-q", ValueKind::None, "", "", "",
     "no count of the files checked unless one changed or is missing"},
    // What unlocks a BitLocker volume; never logged, never written anywhere.
    {kVolumesCommand | kInfoCommand | kScanCommand | kRecoverCommand, "--recovery-password", "", ValueKind::Word,
     "KEY", "", "",
     "unlock a BitLocker volume with its 48-digit recovery password\n"
     "(seen by other users in the process list: --recovery-password-file is safer)"},
    {kVolumesCommand | kInfoCommand | kScanCommand | kRecoverCommand, "--recovery-password-file", "",
     ValueKind::File, "FILE", "", "", "the recovery password, as the first line of FILE"},
    {kVolumesCommand | kInfoCommand | kScanCommand | kRecoverCommand, "--password", "", ValueKind::None, "", "", "",
     "unlock a BitLocker volume with its password, typed at the terminal (not echoed)"},
    {kVolumesCommand | kInfoCommand | kScanCommand | kRecoverCommand, "--password-file", "", ValueKind::File, "FILE",
     "", "", "the password, as the first line of FILE"},
    {kVolumesCommand | kInfoCommand | kScanCommand | kRecoverCommand, "--startup-key", "", ValueKind::File,
     "FILE.BEK", "", "", "unlock a BitLocker volume with its startup key file"},
    // Taken by every command before its own options (the overview names them).
    {kEveryCommand, "--debug-dir", "", ValueKind::Directory, "DIR", "", "-",
     "where --debug writes its dumps (default: the current directory); refused, before\n"
     "anything is written, when it lies on the examined volume"},
    {kEveryCommand, "--help", "-h", ValueKind::None, "", "", "-", "the command's options, with examples"},
};

// The position of a name decides its bit in commandBit: volumes is 1, info 2, scan 4, recover 8,
// verify 16. The masks in the option rows must use the same bits, so reordering or inserting a
// name here without changing the command constants would attach options to the wrong commands.
constexpr std::array<const char*, 5> kCommandNames = {"volumes", "info", "scan", "recover", "verify"};

// A label replaces the whole column, as "--all -d DIR" does for --all. Otherwise the column is
// built from alias, name and placeholder, giving "-q, --quiet" or "--min-size SIZE".
std::string leftColumn(const OptionSpec& o) {
    // The label "-" marks a row left out of the per-command lists and is not text to print. Such a
    // row still gets a column built from its name, because manOptions prints the rows common to
    // every command, which carry that label.
    if (*o.label && std::string_view(o.label) != "-")
        return o.label;
    std::string text = *o.alias ? std::string(o.alias) + ", " + o.name : std::string(o.name);
    if (*o.placeholder)
        text += std::string(" ") + o.placeholder;
    return text;
}

// Each line of the option's text, the first beside the left column.
std::vector<std::string> helpLines(const OptionSpec& o) {
    std::vector<std::string> out;
    std::string_view text = o.help;
    // The bound is <= so that text ending in a line break yields a last empty line and empty text
    // yields one empty line; callers can thus rely on at least one line. For "a\nb" (size 3) the
    // lines start at 0 and 2, then the position becomes 4 and the loop ends.
    for (std::size_t at = 0; at <= text.size();) {
        // find gives npos on the last line; min turns that into the text's size, which also keeps
        // end + 1 from wrapping round to 0 and looping forever.
        std::size_t end = std::min(text.find('\n', at), text.size());
        out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Text for troff: backslashes escaped, hyphens as minus signs, no line taken for a request.
std::string troff(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Each character is replaced once, in a single pass, so the backslash brought in by an
        // escaped hyphen is not itself escaped again.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

std::string troffLine(std::string_view text) {
    std::string line = troff(text);
    // A leading dot or apostrophe would make troff read the line as a request. The zero-width \&
    // moves it off the first position, and it goes in after the escaping, which would otherwise
    // turn its backslash into \e and print it.
    if (!line.empty() && (line[0] == '.' || line[0] == '\''))
        line.insert(0, "\\&");
    return line;
}

// True when the masks share a bit. A command of 0, which commandBit returns for an unknown name,
// matches no row.
bool takes(const OptionSpec& o, unsigned command) {
    return (o.commands & command) != 0;
}

} // namespace

// The span refers to a static array, so it and pointers to its rows stay valid for the whole run.
std::span<const OptionSpec> optionTable() {
    return kOptions;
}

std::span<const char* const> commandNames() {
    return kCommandNames;
}

// Returns a single bit for an exact, case-sensitive match and 0 for anything else, so callers can
// tell an unknown command by the 0.
unsigned commandBit(std::string_view command) {
    for (std::size_t i = 0; i < kCommandNames.size(); ++i)
        if (command == kCommandNames[i])
            return 1u << i;
    return 0;
}

// Looks for the row's main name, not for what was typed: -q is found by asking for "--quiet",
// while asking for "-q" finds nothing. An option whose only spelling is short, such as -o, is
// asked for by that.
bool ParsedArguments::has(std::string_view name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return name == o.first->name; });
}

// The last occurrence wins, so "--name a --name b" gives "b". No value at all means the option was
// not given; an option that takes no value gives an empty string when present, as does "--name=".
std::optional<std::string> ParsedArguments::value(std::string_view name) const {
    std::optional<std::string> last;
    for (const auto& [spec, value] : options)
        if (name == spec->name)
            last = value;
    return last;
}

// Walks the arguments once, sorting them into positional ones and options. It stops at the first
// problem, when the result still holds whatever was parsed before it, so callers must look at the
// problem before using the arguments. Values are stored as text: a Choice value is not compared
// with its choices here.
ParseOutcome parseArguments(unsigned command, const std::vector<std::string>& args) {
    ParseOutcome out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is too short to be an option and counts as positional, as does an empty
        // argument.
        if (arg.size() < 2 || arg[0] != '-') {
            out.arguments.positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // Only long options may carry their value after an equals sign, and the split is at the
        // first one: "--path=/a=b" gives the value "/a=b". With a single dash, "-o=x" stays whole
        // and matches no option.
        if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        const OptionSpec* spec = nullptr;
        // The same name may stand in several rows with different help or value kinds, such as
        // --format for volumes, info and scan, so the command is tested along with the name. Rows
        // sharing a name must have separate masks; if two matched, the later would win.
        for (const OptionSpec& o : kOptions)
            if (takes(o, command) && (name == o.name || (*o.alias && name == o.alias)))
                spec = &o;
        // A value attached to an option that takes none is refused with the same message, so
        // "--quiet=1" is reported as an unknown option.
        if (!spec || (inlineValue && spec->value == ValueKind::None)) {
            out.problem = "unknown option " + arg;
            return out;
        }
        std::string value;
        if (spec->value != ValueKind::None) {
            // Tests whether a value was attached, not whether it has text, so "--name=" passes an
            // empty value on and does not swallow the next argument.
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, which is what lets "-o -"
                // mean standard output. Advancing i keeps it from being parsed again as an option
                // or positional argument.
                value = args[++i];
            } else {
                out.problem = std::string(spec->name) + " needs a value";
                return out;
            }
        }
        out.arguments.options.emplace_back(spec, std::move(value));
    }
    return out;
}

// Lists one command's own options in two columns. Rows common to every command are skipped, and so
// are rows labelled "-", such as --created-before, which the label of --created-after already
// shows.
std::string optionHelp(unsigned command) {
    constexpr std::size_t kColumn = 23; // the text begins two columns further
    std::string out;
    for (const OptionSpec& o : kOptions) {
        if (!takes(o, command) || o.commands == kEveryCommand || std::string_view(o.label) == "-")
            continue;
        std::string left = leftColumn(o);
        // Pads short columns to 23 characters: "--format json" has 13 and gets 10 spaces. One that
        // fills the column, like "--recovery-password KEY" with exactly 23, gets three spaces
        // instead, so its first text line starts further right than the others. The test also
        // keeps the unsigned subtraction from wrapping.
        left += left.size() < kColumn ? std::string(kColumn - left.size(), ' ') : std::string("   ");
        bool first = true;
        for (const std::string& line : helpLines(o)) {
            // Further lines are indented by 25 spaces, the two leading ones plus the column, to
            // line up with the text of an option that fits its column.
            out += first ? "  " + left + line + "\n" : std::string(kColumn + 2, ' ') + line + "\n";
            first = false;
        }
    }
    return out;
}

// Writes a subsection for each command and a last one for the rows common to all of them, which
// are held back from the command sections so that they appear once.
std::string manOptions() {
    std::string out = ".SH OPTIONS\n";
    auto entry = [&](const OptionSpec& o) {
        // After .TP troff takes the next line as the tag and indents what follows, so the bold
        // option line has to come directly before its text. That line starts with a request
        // already, so plain troff escaping is enough for the name.
        out += ".TP\n.B " + troff(leftColumn(o)) + "\n";
        for (const std::string& line : helpLines(o))
            out += troffLine(line) + "\n";
    };
    for (const char* command : kCommandNames) {
        const unsigned bit = commandBit(command);
        out += ".SS " + std::string(command) + "\n";
        for (const OptionSpec& o : kOptions)
            if (takes(o, bit) && o.commands != kEveryCommand && std::string_view(o.label) != "-")
                entry(o);
    }
    out += ".SS every command\n";
    // The label is not tested here as it is above: these rows carry "-" and would vanish from the
    // page altogether.
    for (const OptionSpec& o : kOptions)
        if (o.commands == kEveryCommand)
            entry(o);
    return out;
}

// Builds a shell function that first completes the command word, then branches on the command.
// Within a branch, the word before the cursor decides whether a value is being typed; if not, the
// script offers option names for a word starting with a hyphen and file names otherwise.
std::string bashCompletion() {
    std::string commands;
    for (const char* command : kCommandNames)
        commands += std::string(commands.empty() ? "" : " ") + command;
    std::string out =
        "# SPDX-License-Identifier: Apache-2.0\n"
        "# bash completion for vandrel-cli, written from its table of options (vandrel-cli-docs --bash-completion)\n"
        "_vandrel_cli() {\n"
        "    local cur prev command options\n"
        "    cur=${COMP_WORDS[COMP_CWORD]}\n"
        "    prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    command=${COMP_WORDS[1]}\n"
        "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        "        COMPREPLY=($(compgen -W \"" + commands + " help --version --help\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case $command in\n";
    for (const char* command : kCommandNames) {
        const unsigned bit = commandBit(command);
        std::string names, cases;
        for (const OptionSpec& o : kOptions) {
            // Unlike the help, completion keeps rows labelled "-" and those common to every
            // command, since they can be typed like the rest.
            if (!takes(o, bit))
                continue;
            // Joined with "|", alias and name form one shell case pattern that matches either
            // spelling.
            std::string spellings = *o.alias ? std::string(o.alias) + "|" + o.name : std::string(o.name);
            // The names are collected before the switch, whose None case leaves the loop pass
            // early; options without a value must still be offered.
            names += std::string(names.empty() ? "" : " ") + (*o.alias ? std::string(o.alias) + " " : "") + o.name;
            std::string reply;
            switch (o.value) {
            case ValueKind::None:
                // This continues the loop over the rows, not just the switch: after an option
                // without a value the next word is completed normally, so it needs no case arm.
                continue;
            case ValueKind::Word:
                // The value is free text, so the function returns without suggestions; falling
                // through would offer file names.
                reply = "return ;;";
                break;
            case ValueKind::File:
                reply = "COMPREPLY=($(compgen -f -- \"$cur\")); return ;;";
                break;
            case ValueKind::Directory:
                reply = "COMPREPLY=($(compgen -d -- \"$cur\")); return ;;";
                break;
            case ValueKind::Choice:
                // compgen -W splits its list at spaces, which is why a row keeps its choices as
                // "tsv json body" apart from the placeholder shown to readers.
                reply = "COMPREPLY=($(compgen -W \"" + std::string(o.choices) + "\" -- \"$cur\")); return ;;";
                break;
            }
            cases += "                " + spellings + ") " + reply + "\n";
        }
        out += "        " + std::string(command) + ")\n";
        if (!cases.empty())
            out += "            case $prev in\n" + cases + "            esac\n";
        // Set after the inner case, whose arms return once they have handled a value. Only when
        // none matched is the option list needed by the common ending of the script.
        out += "            options=\"" + names + "\" ;;\n";
    }
    out += "        help) COMPREPLY=($(compgen -W \"" + commands + "\" -- \"$cur\")); return ;;\n"
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -o filenames -F _vandrel_cli vandrel-cli\n";
    return out;
}

} // namespace vandrel::cli
