// SPDX-License-Identifier: Apache-2.0
#include "cli/help.h"

#include <string>

namespace vandrel::cli {
namespace {

#define VOLUME_HELP                                                                                                    \
    "VOLUME is a block device, an image file, or PATH@N for partition N of a disk or disk image\n"                     \
    "(e.g. disk.img@2); PATH@sSECTOR opens a volume that starts at that sector of PATH (512-byte\n"                    \
    "sectors), for a disk whose partition table is gone: disk.img@s2048. When PATH exists, anything\n"                \
    "else after its last @ (@0, @s-1, more than 15 digits) is a usage error.\n"

#define EXIT_HELP                                                                                                      \
    "Exit codes: 0 done (every file complete); 1 failed (reading the volume or writing the output, or\n"               \
    "the request cannot be met); 2 usage; 3 a file was written incomplete, or the scan could not read\n"               \
    "or examine some File Records (the log says how many); 4 not NTFS, or a structure needed to go on\n"               \
    "(boot sector, MFT, the file's record) is damaged or unsupported; 130 interrupted (Ctrl-C).\n"

#define SELECTION_HELP                                                                                                 \
    "  --name GLOB            names matching GLOB (* any run, ? one character; case and accents\n"                     \
    "                         ignored): --name '*.jpg'\n"                                                              \
    "  --path GLOB            directory paths matching GLOB, as printed: --path '/docs/*'\n"                           \
    "  --min-size SIZE        at least SIZE bytes (k, M, G: powers of 1024): --min-size 10k\n"                         \
    "  --max-size SIZE        at most SIZE bytes: --max-size 2G\n"                                                     \
    "  --changed-after DATE   changed at or after DATE (YYYY-MM-DD[THH:MM[:SS]], UTC): --changed-after 2024-01-01\n"   \
    "  --changed-before DATE  changed before DATE: --changed-before 2024-02-01\n"                                      \
    "  --created-after DATE, --created-before DATE   the same for the creation time\n"                                 \
    "  --record N[,M...]      only these MFT record numbers: --record 64,70\n"

const char kOverview[] =
    "usage:\n"
    "  vandrel-cli volumes [PATH...]                  the volumes to examine, and what each holds\n"
    "  vandrel-cli info VOLUME [--format text|json]   the volume's geometry\n"
    "  vandrel-cli scan VOLUME [OPTIONS]              list the deleted files\n"
    "  vandrel-cli recover VOLUME TARGET -o FILE|-    recover one file\n"
    "  vandrel-cli recover VOLUME --all -d DIR        recover every listed file\n"
    "  vandrel-cli verify DIR                         re-check what --all wrote\n"
    "  vandrel-cli help COMMAND                       every option of a command, with examples\n"
    "  vandrel-cli --version\n" VOLUME_HELP "Nothing is ever written to the examined volume, its image or a device.\n"
    "-h, --help (any command): that command's options; -q, --quiet (any command): only warnings and errors.\n"
    "--debug-dir DIR (any command): where --debug writes its dumps (default: the current directory;\n"
    "refused when on the examined volume).\n" EXIT_HELP;

const char kVolumes[] =
    "usage: vandrel-cli volumes [PATH...] [--format tsv|json]\n"
    "Prints one line per volume, tab-separated: its name (as VOLUME), size in bytes, size in human\n"
    "units, the file system found (NTFS, FAT, exFAT, ext, unknown, or unreadable with the reason on\n"
    "standard error) and the NTFS label. The volumes of each PATH (an image or a device, or its\n"
    "partitions) come first, then the partitions of the machine's fixed disks.\n"
    "  vandrel-cli volumes evidence.img\n"
    "  --format json          one JSON object per volume: volume, size, size_text, file_system, label\n"
    "  -q, --quiet            taken, as by every command (only errors are logged here)\n";

const char kInfo[] =
    "usage: vandrel-cli info VOLUME [--format text|json]\n"
    "The volume's geometry as a scan logs it: label, serial, size, bytes per sector and cluster,\n"
    "record size, the MFT's location, size and record count.\n"
    "  --format json          one JSON object of those fields: vandrel-cli info disk.img@2 --format json\n"
    "  -q, --quiet            taken, as by every command (only errors are logged here)\n" VOLUME_HELP;

const char kScan[] =
    "usage: vandrel-cli scan VOLUME [OPTIONS]\n"
    "Lists the deleted files whose File Record still holds their name and data, one line each on\n"
    "standard output; the log goes to standard error.\n"
    "  --paths                rebuild each file's directory path: vandrel-cli scan disk.img --paths\n"
    "  --format tsv|json|body tsv (default): a header line, then tab-separated fields, with a tab,\n"
    "                         line break, carriage return and backslash in a value written \\t, \\n, \\r\n"
    "                         and \\\\ (other control characters \\xHH, \\e, \\u0085, and the characters that\n"
    "                         reorder text on screen, U+202A-U+202E, U+2066-U+2069, U+200E, U+200F and\n"
    "                         U+061C, as \\u202e); json: one JSON object\n"
    "                         per line (JSON Lines); body: The Sleuth Kit's bodyfile for mactime:\n"
    "                         vandrel-cli scan disk.img --paths --format body > body; mactime -b body\n"
    "  --local-time           times in local time with their offset instead of UTC\n" SELECTION_HELP
    "  --sort KEY             offset, name, path, size or changed (default: the scan's order): --sort size\n"
    "  --warnings             log each File Record that could not be read or fixed up\n"
    "  --debug                also log the figures read, and write the boot sector and the MFT's first\n"
    "                         record to the debug directory (--debug-dir DIR)\n"
    "  -q, --quiet            only warnings and errors on standard error, and no progress line\n"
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

const char kRecover[] =
    "usage: vandrel-cli recover VOLUME TARGET -o FILE|- [--receipt FILE] [--debug]\n"
    "       vandrel-cli recover VOLUME --all -d DIR [--paths] [FILTERS] [--quiet]\n"
    "TARGET is a record location as listed ($C0004000), 0x and hex digits, or an MFT record number;\n"
    "TARGET:STREAM recovers a named data stream of the file (listed as name:stream).\n"
    "  -o FILE                write the file there; -o - writes it to standard output:\n"
    "                         vandrel-cli recover disk.img 70 -o letter.txt\n"
    "  --receipt FILE         add a JSON line saying what was written, its SHA-256 and what is missing\n"
    "  --all -d DIR           every listed file into DIR, with DIR/recovery-receipt.jsonl:\n"
    "                         vandrel-cli recover disk.img --all -d out --paths --name '*.jpg'\n"
    "  --paths                (--all) rebuild the directories under DIR\n" SELECTION_HELP
    "  --debug                log the figures read, and write dumps to the debug directory\n"
    "  -q, --quiet            only warnings and errors, and no progress line\n"
    "Ctrl-C during --all stops after the file being written; the receipt names every file written.\n" VOLUME_HELP
        EXIT_HELP;

const char kVerify[] = "usage: vandrel-cli verify DIR [--quiet]\n"
                       "Re-hashes every file DIR/recovery-receipt.jsonl names and prints a line for each that changed\n"
                       "or is missing; exits 1 when there is one.\n"
                       "  vandrel-cli verify out\n"
                       "  -q, --quiet            no count of the files checked unless one changed or is missing\n";

#undef VOLUME_HELP
#undef EXIT_HELP
#undef SELECTION_HELP

} // namespace

const char* overviewHelp() {
    return kOverview;
}

const char* commandHelp(const std::string& command) {
    if (command == "volumes")
        return kVolumes;
    if (command == "info")
        return kInfo;
    if (command == "scan")
        return kScan;
    if (command == "recover")
        return kRecover;
    if (command == "verify")
        return kVerify;
    return nullptr;
}

} // namespace vandrel::cli
