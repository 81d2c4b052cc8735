// SPDX-License-Identifier: Apache-2.0
#include "cli/help.h"

#include "cli/options.h"

#include <iterator>
#include <string>
#include <vector>

namespace vandrel::cli {
namespace {

// Holds the text of the help pages and joins each command's page from a fixed start, the options
// block that optionHelp makes, and a fixed end. The pages are assembled once, on the first call of
// commandHelp, and the pointers handed out stay valid for the rest of the run. Passages shared by
// several pages are macros, because adjacent string literals are joined at compile time; they are
// undefined again after the last page.
#define VOLUME_HELP                                                                                                    \
    "VOLUME is a block device, an image file, the first segment of a split image (disk.001, disk.aa:\n"            \
    "every segment read in order), or PATH@N for partition N of a disk or disk image\n"                               \
    "(e.g. disk.img@2); PATH@sSECTOR opens a volume that starts at that sector of PATH (512-byte\n"                    \
    "sectors), for a disk whose partition table is gone: disk.img@s2048. When PATH exists, anything\n"                \
    "else after its last @ (@0, @s-1, more than 15 digits) is a usage error. An E01 set, a VHD or\n"                \
    "VHDX, a VMDK or a QCOW2 is read as the disk it holds (recognised by its bytes): disk.E01@2.\n"                  \
    "A BitLocker volume is read decrypted with the key given (--recovery-password-file, --password,\n"              \
    "--startup-key); VOLUME:vssK is the K-th shadow copy of VOLUME (volumes lists them).\n"

// These numbers repeat the kExit constants of commands.h and interrupt.h by hand: a code changed
// there must be changed here too.
#define EXIT_HELP                                                                                                      \
    "Exit codes: 0 done (every file complete); 1 failed (reading the volume or writing the output, or\n"               \
    "the request cannot be met); 2 usage; 3 a file was written incomplete, or the scan could not read\n"               \
    "or examine some File Records (the log says how many); 4 not NTFS, or a structure needed to go on\n"               \
    "(boot sector, MFT, the file's record) is damaged or unsupported; 130 interrupted (Ctrl-C).\n"

// main prints this on standard output when help is asked for, and usage() prints it on standard
// error after a problem. It is a finished text: unlike the command pages, it takes nothing from
// the table of options, so a new command must be added here by hand.
const char kOverview[] =
    "usage:\n"
    "  vandrel-cli volumes [PATH...]                  the volumes to examine, and what each holds\n"
    "  vandrel-cli info VOLUME [--format text|json]   the volume's geometry\n"
    "  vandrel-cli scan VOLUME [OPTIONS]              list the deleted files\n"
    "  vandrel-cli recover VOLUME TARGET -o FILE|-    recover one file\n"
    "  vandrel-cli recover VOLUME --all -d DIR        recover every listed file\n"
    "  vandrel-cli scan --load FILE [OPTIONS]         list a scan saved with scan --save again\n"
    "  vandrel-cli recover --load FILE --all -d DIR   recover from a saved scan, on its own volume\n"
    "  vandrel-cli verify DIR                         re-check what --all wrote\n"
    "  vandrel-cli help COMMAND                       every option of a command, with examples\n"
    "  vandrel-cli --version\n" VOLUME_HELP "Nothing is ever written to the examined volume, its image or a device.\n"
    "-h, --help (any command): that command's options; -q, --quiet (any command): only warnings and errors.\n"
    "--debug-dir DIR (any command): where --debug writes its dumps (default: the current directory;\n"
    "refused when on the examined volume).\n" EXIT_HELP;

// The start of a page stops where the options begin, so its last line must end with a newline.
const char kVolumes[] =
    "usage: vandrel-cli volumes [PATH...] [--format tsv|json]\n"
    "Prints one line per volume, tab-separated: its name (as VOLUME), size in bytes, size in human\n"
    "units, the file system found (NTFS, FAT, exFAT, ext, unknown, or unreadable with the reason on\n"
    "standard error) and the NTFS label. The volumes of each PATH (an image or a device, or its\n"
    "partitions) come first, then the partitions of the machine's fixed disks.\n"
    "  vandrel-cli volumes evidence.img\n";

const char kInfo[] =
    "usage: vandrel-cli info VOLUME [--format text|json]\n"
    "The volume's geometry as a scan logs it: label, serial, size, bytes per sector and cluster,\n"
    "record size, the MFT's location, size and record count.\n";
// The array is a separate constant so that the options block can be set between it and kInfo.
const char kInfoEnd[] = VOLUME_HELP;

const char kScan[] =
    "usage: vandrel-cli scan VOLUME [OPTIONS]\n"
    "Lists the deleted files whose File Record still holds their name and data, one line each on\n"
    "standard output; the log goes to standard error.\n";
// The fields named here are those a row is printed with; the text is written by hand and has to
// follow when the row output changes.
const char kScanEnd[] =
    "Fields (tsv header and json keys): volume, record (MFT record number), sequence, location (byte\n"
    "offset of the record), name (name:stream for a named stream), stream, path (from the volume's root\n"
    "with /, \"*\" for parts that could not be found), path_confidence (exact, parent deleted, parent\n"
    "reused, unknown), size, allocated (bytes of its clusters; 0 when held in the record), created,\n"
    "changed, mft_changed, accessed ($STANDARD_INFORMATION times, ISO 8601), fn_created, fn_changed,\n"
    "fn_mft_changed, fn_accessed ($FILE_NAME times), attributes (hidden, system, compressed, ...),\n"
    "overwritten_percent, clusters, reused_clusters (its clusters allocated to other files since;\n"
    "empty or null when unknown), note. A time that is not there is empty (null in json).\n"
    "On a terminal, a progress line on standard error; Ctrl-C stops the scan, prints what was found\n"
    "and exits 130.\n" VOLUME_HELP EXIT_HELP;

// Only the start of the page: optionHelp adds the options after the TARGET forms, and kRecoverEnd
// follows them.
const char kRecover[] =
    "usage: vandrel-cli recover VOLUME TARGET -o FILE|- [--receipt FILE] [--debug]\n"
    "       vandrel-cli recover VOLUME --all -d DIR [--paths] [FILTERS] [--quiet]\n"
    "TARGET is a record location as listed ($C0004000), 0x and hex digits, or an MFT record number;\n"
    "TARGET:STREAM recovers a named data stream of the file (listed as name:stream).\n";
const char kRecoverEnd[] =
    "Ctrl-C during --all stops after the file being written; the receipt names every file written.\n" VOLUME_HELP
        EXIT_HELP;

const char kVerify[] = "usage: vandrel-cli verify DIR [--quiet]\n"
                       "Re-hashes every file DIR/recovery-receipt.jsonl names and prints a line for each that changed\n"
                       "or is missing; exits 1 when there is one.\n"
                       "  vandrel-cli verify out\n";

#undef VOLUME_HELP
#undef EXIT_HELP

} // namespace

const char* overviewHelp() {
    return kOverview;
}

// The name must match exactly. The result is null for anything without a page, "help" itself
// included, and main relies on that to tell a known command from an unknown one.
const char* commandHelp(const std::string& command) {
    struct Page {
        const char* name;
        const char* start;
        const char* end;
    };
    // The names are also given to commandBit to pick the options, so each must be the name the
    // command is parsed under. A new command needs a row here to have a page.
    static const Page kPages[] = {{"volumes", kVolumes, ""},
                                  {"info", kInfo, kInfoEnd},
                                  {"scan", kScan, kScanEnd},
                                  {"recover", kRecover, kRecoverEnd},
                                  {"verify", kVerify, ""}};
    // Each page's options come from the table the command parses with.
    static const std::vector<std::string> kWritten = [] {
        std::vector<std::string> pages;
        for (const Page& page : kPages)
            pages.push_back(std::string(page.start) + optionHelp(commandBit(page.name)) + page.end);
        return pages;
    }();
    // kWritten was filled in the order of kPages, so one index serves both.
    for (std::size_t i = 0; i < std::size(kPages); ++i)
        if (command == kPages[i].name)
            return kWritten[i].c_str();
    return nullptr;
}

} // namespace vandrel::cli
