// SPDX-License-Identifier: Apache-2.0
// vandrel-cli: the window's scan and recovery from a terminal or a script.
#include "cli/cli_reporter.h"
#include "cli/commands.h"
#include "list/found_rows.h"
#include "ntfs/boot_sector.h"
#include "ntfs/volume_label.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/version.h"
#include "platform/volume_list.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vandrel::cli {
namespace {


const char kUsage[] =
    "usage:\n"
    "  vandrel-cli volumes [PATH...]\n"
    "  vandrel-cli info VOLUME\n"
    "  vandrel-cli scan VOLUME [--paths] [--warnings] [--debug] [--format tsv|json]\n"
    "  vandrel-cli recover VOLUME TARGET -o FILE|- [--receipt FILE] [--debug]\n"
    "  vandrel-cli recover VOLUME --all -d DIR [--paths]\n"
    "  vandrel-cli verify DIR\n"
    "  vandrel-cli --version\n"
    "VOLUME is a block device, an image file, or PATH@N for partition N of a disk or disk image.\n"
    "TARGET is a record location as listed ($C0004000), 0x and hex digits, or an MFT record number;\n"
    "TARGET:STREAM recovers a named data stream of the file (listed as name:stream).\n"
    "scan adds four columns after the window's six: Stream, Overwritten (share of the file's clusters\n"
    "allocated to other files since), Path Confidence (exact, parent deleted, parent reused, unknown), Note.\n"
    "-o - writes the contents to standard output. --all writes DIR/recovery-receipt.jsonl; verify\n"
    "re-hashes the files it names. Nothing is ever written to the examined volume, its image or a device.\n"
    "Exit codes: 0 done (every file complete), 1 failed (reading the volume or writing the output, or\n"
    "the request cannot be met), 2 usage, 3 a file was written incomplete or the scan could not read\n"
    "or examine some File Records (the log says how many), 4 not NTFS, or a structure needed to go on\n"
    "(boot sector, MFT, the file's record) is damaged or unsupported.\n";

int usage(const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "vandrel-cli: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The six columns the window shows, then what a row holds beside them.
void printTsv(const list::Row& row, const list::RowDetails& details) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0)
            std::fputc('\t', stdout);
        std::fputs(row[i].c_str(), stdout);
    }
    for (const std::string* field : {&details.stream, &details.overwritten, &details.pathConfidence, &details.note}) {
        std::fputc('\t', stdout);
        std::fputs(field->c_str(), stdout);
    }
    std::fputc('\n', stdout);
}

void printTsvTitles() {
    printTsv(list::titleRow(), {"Stream", list::kOverwrittenTitle, "Path Confidence", "Note"});
}

int cmdVolumes(const std::vector<std::string>& args) {
    std::vector<std::string> names;
    for (const std::string& path : args)
        for (const platform::VolumeEntry& entry : platform::listVolumesIn(path, ntfs::holdsNtfs))
            names.push_back(entry.name);
    for (const std::string& device : platform::listFixedBlockVolumes())
        names.push_back(device);
    for (const std::string& name : names)
        std::printf("%s\t%s\n", name.c_str(), ntfs::GetVolumeName(name).c_str());
    return kExitOk;
}

// Collects the geometry lines and the drive labels in the order the scan gives them; errors go
// to stderr as usual.
class InfoReporter : public CliReporter {
public:
    InfoReporter() : CliReporter(false) {
        onLabel = [this](scan::DriveLabel label, const std::string& caption) {
            // The location and record-count labels repeat log lines; the others add to them.
            if (label != scan::DriveLabel::Drive_MFTLocationLbl && label != scan::DriveLabel::Drive_MFTRecordsCountLbl)
                lines.push_back(caption);
        };
    }
    void Log(const std::string& message, platform::Severity severity) override {
        if (severity == platform::Severity::Error)
            CliReporter::Log(message, severity);
        else
            lines.push_back(message);
    }
    std::vector<std::string> lines;
};

int cmdInfo(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return usage("info takes one VOLUME");
    auto volume = resolveVolumeArgument(args[0]);
    if (!volume)
        return kExitFailed;
    InfoReporter reporter;
    scan::VolumeState state;
    platform::SystemVolumeOpener opener;
    scan::ScanLosses losses;
    scan::ScanOutcome outcome = scan::ScanBtnClick({*volume, false, true}, reporter, state, opener, &losses);
    if (outcome != scan::ScanOutcome::Completed)
        return exitCodeFor(losses.failure);
    for (const std::string& line : reporter.lines)
        std::printf("%s\n", line.c_str());
    return kExitOk;
}

int cmdScan(const std::vector<std::string>& args) {
    std::string volumeArg;
    bool paths = false, warnings = false, debug = false;
    std::string format = "tsv";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--paths")
            paths = true;
        else if (a == "--warnings")
            warnings = true;
        else if (a == "--debug")
            debug = true;
        else if (a == "--format" && i + 1 < args.size())
            format = args[++i];
        else if (a.starts_with("--format="))
            format = a.substr(9);
        else if (a.starts_with("-"))
            return usage("unknown option " + a);
        else if (volumeArg.empty())
            volumeArg = a;
        else
            return usage("scan takes one VOLUME");
    }
    if (volumeArg.empty())
        return usage("scan needs a VOLUME");
    if (format != "tsv" && format != "json")
        return usage("--format is tsv or json");
    auto volume = resolveVolumeArgument(volumeArg);
    if (!volume)
        return kExitFailed;

    CliReporter reporter(debug);
    reporter.setWarnings(warnings);
    if (debug)
        platform::forceDirectories(reporter.debugDirectory());
    bool titles = false;
    if (format == "tsv") {
        reporter.onRow = [&](const scan::FoundFile& f) {
            if (!titles) {
                printTsvTitles();
                titles = true;
            }
            printTsv(list::makeRow(f), list::rowDetails(f));
        };
        reporter.onLabel = [&](scan::DriveLabel label, const std::string&) {
            // The titles come first even when nothing is found.
            if (label == scan::DriveLabel::Drive_MFTRecordsCountLbl && !titles) {
                printTsvTitles();
                titles = true;
            }
        };
    } else {
        reporter.onRow = [&](const scan::FoundFile& f) {
            std::string reuse = "null,\"clusters\":null,\"reused_clusters\":null";
            if (f.reuse)
                reuse = std::to_string(f.reuse->percent()) + ",\"clusters\":" + std::to_string(f.reuse->clusters) +
                        ",\"reused_clusters\":" + std::to_string(f.reuse->reused);
            std::printf("{\"record\":%llu,\"sequence\":%u,\"location\":%llu,\"name\":%s,\"stream\":%s,\"path\":%s,"
                        "\"path_confidence\":\"%s\",\"size\":%llu,\"created\":\"%s\",\"changed\":\"%s\","
                        "\"overwritten_percent\":%s,\"note\":%s}\n",
                        static_cast<unsigned long long>(f.recordIndex), static_cast<unsigned>(f.sequence),
                        static_cast<unsigned long long>(f.location), jsonString(f.name).c_str(),
                        jsonString(f.stream).c_str(), jsonString(f.path).c_str(),
                        scan::pathConfidenceText(f.pathConfidence), static_cast<unsigned long long>(f.size),
                        platform::fileTimeToIsoUtc(f.creationTime).c_str(),
                        platform::fileTimeToIsoUtc(f.changeTime).c_str(), reuse.c_str(), jsonString(f.note).c_str());
        };
    }
    scan::VolumeState state;
    platform::SystemVolumeOpener opener;
    scan::ScanLosses losses;
    scan::ScanOutcome outcome = scan::ScanBtnClick({*volume, paths, false}, reporter, state, opener, &losses);
    std::fflush(stdout);
    if (outcome != scan::ScanOutcome::Completed)
        return exitCodeFor(losses.failure);
    return losses.any() ? kExitIncomplete : kExitOk;
}

} // namespace

std::optional<std::string> resolveVolumeArgument(const std::string& name) {
    platform::VolumeName parsed = platform::parseVolumeName(name);
    if (parsed.partition != 0)
        return name;
    std::vector<platform::VolumeEntry> inside = platform::listVolumesIn(name, ntfs::holdsNtfs);
    if (inside.size() == 1)
        return inside.front().name;
    std::vector<platform::VolumeEntry> ntfs;
    for (const platform::VolumeEntry& e : inside)
        if (e.recognised)
            ntfs.push_back(e);
    if (ntfs.size() == 1)
        return ntfs.front().name;
    std::fprintf(stderr, "vandrel-cli: %s holds %s NTFS partition; name one of its volumes:\n", name.c_str(),
                 ntfs.empty() ? "no" : "more than one");
    for (const platform::VolumeEntry& e : inside)
        std::fprintf(stderr, "  %s\t%s\n", e.name.c_str(), e.recognised ? "NTFS" : "not NTFS");
    return std::nullopt;
}

} // namespace vandrel::cli

int main(int argc, char** argv) {
    using namespace vandrel::cli;
    std::setlocale(LC_ALL, "");
    if (argc < 2)
        return usage("");
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "volumes")
        return cmdVolumes(args);
    if (command == "info")
        return cmdInfo(args);
    if (command == "scan")
        return cmdScan(args);
    if (command == "recover")
        return cmdRecover(args);
    if (command == "verify")
        return cmdVerify(args);
    if (command == "--version") {
        std::printf("vandrel-cli %s\n", vandrel::platform::kVersion);
        return kExitOk;
    }
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    return usage("unknown command " + command);
}
