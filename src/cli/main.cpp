// SPDX-License-Identifier: Apache-2.0
// vandrel-cli: the window's scan and recovery from a terminal or a script.
#include "cli/cli_reporter.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/row_filter.h"
#include "cli/row_output.h"
#include "cli/saved_scans.h"
#include "image/media_hash.h"
#include "image/shadow_copies.h"
#include "image/source.h"
#include "list/found_rows.h"
#include "scan/deleted_file_finder.h"
#include "ntfs/boot_sector.h"
#include "ntfs/volume_label.h"
#include "ntfs/volume_search.h"
#include "platform/date_time.h"
#include "platform/file_systems.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/version.h"
#include "platform/volume_list.h"
#include "recovery/output_file.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vandrel::cli {
namespace {

// Runs the command line: main takes off the debug directory, answers requests for help and passes
// the remaining arguments to one command. The volumes, info and scan commands here parse their
// options, give any unlock keys to a SystemVolumeOpener, and only then open volumes through it.
// Scans report through a CliReporter, whose callbacks collect or print what is found. Results go
// to standard output and problems to standard error, with text from arguments or volumes escaped
// on the way. A rejected argument ends in usage(), which prints the overview and gives exit code
// 2.
int usage(const std::string& problem) {
    // The problem often quotes an argument, which may hold anything.
    if (!problem.empty())
        std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(problem).c_str());
    std::fputs(overviewHelp(), stderr);
    return kExitUsage;
}

// Each disk or image read whole for NTFS boot sectors: the volumes a lost or wrong partition
// table no longer names.
int searchVolumes(const std::vector<std::string>& paths, bool json, bool quiet, image::SystemVolumeOpener& opener) {
    // Unlike the plain listing, a search does not fall back on the machine's fixed disks: reading
    // a whole disk has to be asked for by name.
    if (paths.empty())
        return usage("--search needs a DISK or IMAGE to read");
    // Set before the reading starts, since the callback below stops the search by polling
    // interrupted().
    catchInterrupts();
    int status = kExitOk;
    for (const std::string& path : paths) {
        auto disk = opener.open(path);
        if (!disk) {
            std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(disk.error().message).c_str());
            // One path that cannot be opened does not end the run: the others are still searched,
            // and the failure shows in the exit code.
            status = kExitFailed;
            continue;
        }
        const std::uint64_t total = (*disk)->size();
        const bool terminal = !quiet && platform::standardErrorIsTerminal();
        (*disk)->adviseSequential();
        std::uint64_t shown = 0;
        // The callback reports progress and decides whether to go on: returning false stops the
        // search. The line is redrawn after every 256 MiB (256 << 20 = 268,435,456 bytes) and once
        // more at the end; shifting by 20 turns bytes into MiB.
        ntfs::VolumeSearch search = ntfs::searchVolumes(**disk, [&](std::uint64_t searched) {
            if (terminal && (searched - shown >= (256u << 20) || searched == total)) {
                shown = searched;
                std::fprintf(stderr, "\rSearching %s : %llu of %llu MiB", platform::escapeControls(path).c_str(),
                             static_cast<unsigned long long>(searched >> 20),
                             static_cast<unsigned long long>(total >> 20));
            }
            return !interrupted();
        });
        if (terminal)
            std::fprintf(stderr, "\r\033[K");
        for (const ntfs::FoundVolume& v : search.volumes) {
            // The name can be given back to any command as a VOLUME. The start is in bytes and the
            // name counts sectors: with 512-byte sectors, 1,048,576 becomes "@s2048".
            const std::string name = path + "@s" + std::to_string(v.start / platform::kVolumeNameSectorBytes);
            const std::string found = v.primary && v.backup ? "boot sector and backup"
                                      : v.primary           ? "boot sector"
                                                            : "backup boot sector";
            // The partition number is preferred; without one, the text still tells a volume that
            // lies inside some partition from one that the table does not cover at all.
            std::string table = v.partition ? "partition " + std::to_string(*v.partition)
                                : v.coveredByTable ? "inside a partition"
                                                   : "not in the partition table";
            if (v.inBackupGpt)
                table += "; in the backup GPT";
            std::string label = "Unknown";
            // The label is read by opening the volume under its new name, and that is tried only
            // where the boot sector itself was found. A volume known by its backup alone stays
            // "Unknown".
            if (v.primary)
                label = ntfs::summarizeVolume(name, &opener).label;
            // The JSON form keeps partition, in_table and in_backup_gpt as separate keys, while
            // the tab-separated form joins them into its last column.
            if (json)
                std::printf("{\"volume\":%s,\"size\":%llu,\"size_text\":\"%s\",\"file_system\":\"NTFS\",\"label\":%s,"
                            "\"found\":\"%s\",\"partition\":%s,\"in_table\":%s,\"in_backup_gpt\":%s}\n",
                            jsonString(name).c_str(), static_cast<unsigned long long>(v.size),
                            platform::humanSize(v.size).c_str(), jsonString(label).c_str(), found.c_str(),
                            v.partition ? std::to_string(*v.partition).c_str() : "null",
                            v.coveredByTable ? "true" : "false", v.inBackupGpt ? "true" : "false");
            else
                std::printf("%s\t%llu\t%s\tNTFS\t%s\t%s\t%s\n", platform::escapeControls(name, true).c_str(),
                            static_cast<unsigned long long>(v.size), platform::humanSize(v.size).c_str(),
                            platform::escapeControls(label, true).c_str(), found.c_str(), table.c_str());
        }
        // The rows of this disk are out before the messages below and before the next disk, which
        // may take long.
        std::fflush(stdout);
        if (search.unreadableBytes) {
            std::fprintf(stderr, "vandrel-cli: %s: %llu bytes could not be read: volumes there may be missing\n",
                         platform::escapeControls(path).c_str(), static_cast<unsigned long long>(search.unreadableBytes));
            // The higher code is kept, so 3 replaces both 0 and an earlier 1.
            status = std::max(status, kExitIncomplete);
        }
        if (search.capped)
            std::fprintf(stderr, "vandrel-cli: %s holds more NTFS boot sectors than are matched: some volumes may "
                                 "be missing\n",
                         platform::escapeControls(path).c_str());
        // Checked last, so the volumes found before the interrupt have already been printed; the
        // remaining paths are not searched.
        if (search.stopped) {
            std::fprintf(stderr, "vandrel-cli: interrupted after %llu of %llu bytes of %s\n",
                         static_cast<unsigned long long>(search.searchedBytes), static_cast<unsigned long long>(total),
                         platform::escapeControls(path).c_str());
            return kExitInterrupted;
        }
    }
    return status;
}

int cmdVolumes(const std::vector<std::string>& args) {
    ParseOutcome parsed = parseArguments(kVolumesCommand, args);
    if (!parsed.problem.empty())
        return usage(parsed.problem);
    // Nothing here logs but errors: --quiet is taken, as by every command, and changes nothing.
    const std::string format = parsed.arguments.value("--format").value_or("tsv");
    if (format != "tsv" && format != "json")
        return usage("--format is tsv or json");
    const bool json = format == "json";
    image::UnlockKeys keys;
    if (auto problem = takeUnlockKeys(parsed.arguments, keys))
        return usage(*problem);
    image::SystemVolumeOpener opener;
    // The keys have to be with the opener before the first volume is opened, and they are moved,
    // so `keys` is not to be used after this.
    opener.setKeys(std::move(keys));
    if (parsed.arguments.has("--search"))
        return searchVolumes(parsed.arguments.positional, json, parsed.arguments.has("--quiet"), opener);
    // All names are gathered before any is summarised: first the volumes inside each given path,
    // with their shadow copies, then the fixed disks' volumes.
    std::vector<std::string> names;
    for (const std::string& path : parsed.arguments.positional)
        for (const image::VolumeEntry& entry :
             image::withShadowCopies(image::listVolumesIn(path, ntfs::holdsNtfs, opener), ntfs::holdsNtfs, opener))
            names.push_back(entry.name);
    for (const std::string& device : platform::listFixedBlockVolumes())
        names.push_back(device);
    int status = kExitOk;
    for (const std::string& name : names) {
        const ntfs::VolumeSummary summary = ntfs::summarizeVolume(name, &opener);
        const std::uint64_t size = summary.size;
        const std::string& system = summary.fileSystem;
        const std::string& label = summary.label;
        // An error does not suppress the row: the message goes to standard error, the exit code
        // becomes 1, and the volume is still listed with what the summary holds.
        if (!summary.error.empty()) {
            std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(summary.error).c_str());
            status = kExitFailed;
        }
        if (json)
            std::printf("{\"volume\":%s,\"size\":%llu,\"size_text\":\"%s\",\"file_system\":\"%s\",\"label\":%s,"
                        "\"evidence\":%s}\n",
                        jsonString(name).c_str(), static_cast<unsigned long long>(size),
                        platform::humanSize(size).c_str(), system.c_str(), jsonString(label).c_str(),
                        jsonString(summary.evidence).c_str());
        else
            std::printf("%s\t%llu\t%s\t%s\t%s\t%s\n", platform::escapeControls(name, true).c_str(),
                        static_cast<unsigned long long>(size), platform::humanSize(size).c_str(), system.c_str(),
                        platform::escapeControls(label, true).c_str(),
                        platform::escapeControls(summary.evidence, true).c_str());
    }
    return status;
}

// Collects the geometry lines and the drive labels' captions in the order the scan gives them;
// errors go to stderr as usual.
class InfoReporter : public CliReporter {
public:
    InfoReporter() : CliReporter(false) {
        // The callback holds `this`, so an InfoReporter must stay where it was made: a copy would
        // go on adding to the lines of the original.
        onLabel = [this](scan::DriveLabel label, const std::string& caption) {
            // The location and record-count labels repeat log lines; the others add to them.
            if (label != scan::DriveLabel::Drive_MFTLocationLbl && label != scan::DriveLabel::Drive_MFTRecordsCountLbl)
                lines.push_back(caption);
        };
    }
    // Bypasses the debug and quiet filters of the base class, so Detail messages are collected as
    // well.
    void Log(const std::string& message, platform::Severity severity) override {
        if (severity == platform::Severity::Error)
            CliReporter::Log(message, severity);
        else
            lines.push_back(message);
    }
    std::vector<std::string> lines;
};

// What the evidence is, as lines for the text form and one JSON object.
struct EvidenceReport {
    std::vector<std::string> lines;
    std::string json;
};

// `volume`: what the scan read (a partition, a decrypted volume) and says what it is; `media`:
// the whole disk it lies on.
EvidenceReport describeEvidence(const platform::Volume& volume, const platform::Volume& media) {
    // The description comes from the volume, but the size and sector size from the media: for a
    // partition, "Media Size" is that of the whole disk.
    const platform::SourceDescription d = volume.describe();
    EvidenceReport report;
    report.lines.push_back("Evidence : " + d.format);
    report.lines.push_back("Media Size : " + std::to_string(media.size()) + " Bytes (" +
                           platform::humanSize(media.size()) + "), " + std::to_string(media.sectorSize()) +
                           " Bytes per Sector");
    const std::vector<std::string> files = volume.backingFiles();
    // The text list and the JSON array are built side by side; a separator goes in only once
    // something is there, so one file gives no comma and an empty list gives "[]".
    std::string fileList, jsonFiles;
    for (const std::string& f : files) {
        fileList += (fileList.empty() ? "" : ", ") + f;
        jsonFiles += (jsonFiles.empty() ? "" : ",") + jsonString(f);
    }
    report.lines.push_back("Evidence Files : " + fileList);
    std::string jsonDetails;
    for (const auto& [label, value] : d.details) {
        report.lines.push_back(label + " : " + value);
        jsonDetails += (jsonDetails.empty() ? "" : ",") + jsonString(label) + ":" + jsonString(value);
    }
    // The text form leaves out a hash that was not stored, while the JSON object keeps both keys
    // with an empty string.
    if (!d.storedMd5.empty())
        report.lines.push_back("Stored MD5 : " + d.storedMd5);
    if (!d.storedSha1.empty())
        report.lines.push_back("Stored SHA-1 : " + d.storedSha1);
    report.json = "{\"format\":" + jsonString(d.format) + ",\"media_size\":" + std::to_string(media.size()) +
                  ",\"sector_size\":" + std::to_string(media.sectorSize()) + ",\"files\":[" + jsonFiles +
                  "],\"details\":{" + jsonDetails + "},\"stored_md5\":" + jsonString(d.storedMd5) +
                  ",\"stored_sha1\":" + jsonString(d.storedSha1) + "}";
    return report;
}

// The media read whole and its hashes held against the stored ones: exit 0 when every stored
// hash matches (or none was stored and every byte was read), 1 when one differs or some bytes
// could not be read.
struct VerifyReport {
    image::MediaHash hash;
    std::vector<std::string> lines;
    std::string json;
    int status = kExitOk;
};

VerifyReport verifyEvidence(platform::Volume& media) {
    VerifyReport report;
    // Used only for the progress line and for polling the interrupt; the results are returned as
    // lines for the caller to print.
    CliReporter progress(false);
    const std::uint64_t size = media.size();
    report.hash = image::hashMedia(media, [&](std::uint64_t done) {
        progress.advance("Verifying the media", done, size);
        return !progress.stopRequested();
    });
    // Draws an empty line over the last progress line; the destructor then clears it.
    progress.progress("");
    // A stopped run returns with status still 0 and no lines, so the caller has to test
    // hash.stopped before it uses anything else.
    if (report.hash.stopped)
        return report;
    const platform::SourceDescription d = media.describe();
    std::string verdict;
    // Adds the lines for one hash and updates the verdict, in which a difference sticks: MD5
    // matching and SHA-1 differing goes from "match" to "differ", and MD5 differing with SHA-1
    // matching stays "differ". Without a stored hash only the computed one is listed.
    auto hold = [&](const char* name, const std::string& computed, const std::string& stored) {
        report.lines.push_back(std::string("Computed ") + name + " : " + computed);
        if (stored.empty())
            return;
        // Compared as plain strings, so both sides must write the digits in the same form, letter
        // case included.
        const bool same = stored == computed;
        report.lines.push_back(std::string(name) + (same ? " matches the stored hash" : " DIFFERS from the stored hash " + stored));
        if (!same)
            report.status = kExitFailed;
        verdict = verdict.empty() || verdict == "match" ? (same ? "match" : "differ") : verdict;
    };
    hold("MD5", report.hash.md5, d.storedMd5);
    hold("SHA-1", report.hash.sha1, d.storedSha1);
    // Comes after both comparisons so that it overrides them: the hashes were taken with zeros in
    // place of the lost bytes and do not speak for the media. firstUnreadable is dereferenced on
    // the strength of the count being above zero.
    if (report.hash.unreadableBytes > 0) {
        report.lines.push_back("Unreadable : " + std::to_string(report.hash.unreadableBytes) +
                               " Bytes could not be read (the first at offset " +
                               std::to_string(*report.hash.firstUnreadable) + "), hashed as zeros");
        report.status = kExitFailed;
        verdict = "unreadable";
    }
    if (verdict.empty())
        verdict = "no stored hash";
    report.json = "{\"md5\":" + jsonString(report.hash.md5) + ",\"sha1\":" + jsonString(report.hash.sha1) +
                  ",\"unreadable_bytes\":" + std::to_string(report.hash.unreadableBytes) +
                  ",\"result\":" + jsonString(verdict) + "}";
    return report;
}

int cmdInfo(const std::vector<std::string>& args) {
    ParseOutcome parsed = parseArguments(kInfoCommand, args);
    if (!parsed.problem.empty())
        return usage(parsed.problem);
    // info logs only errors: --quiet changes nothing.
    const std::string format = parsed.arguments.value("--format").value_or("text");
    if (format != "text" && format != "json")
        return usage("--format is text or json");
    const bool json = format == "json";
    const std::vector<std::string>& positional = parsed.arguments.positional;
    if (positional.size() != 1)
        return usage("info takes one VOLUME");
    image::UnlockKeys keys;
    if (auto problem = takeUnlockKeys(parsed.arguments, keys))
        return usage(*problem);
    int failure = kExitFailed;
    image::SystemVolumeOpener opener;
    opener.setKeys(std::move(keys));
    auto volume = resolveVolumeArgument(positional[0], failure, opener);
    if (!volume)
        return failure;
    InfoReporter reporter;
    scan::VolumeState state;
    scan::ScanLosses losses;
    // Goes through the same entry point as a scan, with the third field true where cmdScan passes
    // false. Afterwards `state` holds the opened volume, from which the geometry is read below.
    scan::ScanOutcome outcome = scan::ScanBtnClick({*volume, false, true, {}, {}}, reporter, state, opener, &losses);
    // Without a recorded failure this gives 1; a damaged or non-NTFS volume gives 4, and a wait
    // ended by EINTR gives 130.
    if (outcome != scan::ScanOutcome::Completed)
        return exitCodeFor(losses.failure);
    // The path part alone names the whole disk: for disk.img@2 this is the source of disk.img,
    // which the evidence lines and --verify are about.
    auto media = opener.source(platform::parseVolumeName(*volume).path);
    if (!media) {
        std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(media.error().message).c_str());
        return exitCodeFor(media.error());
    }
    const EvidenceReport evidence = describeEvidence(state.volume->volume(), **media);
    std::optional<VerifyReport> verified;
    if (parsed.arguments.has("--verify")) {
        // Installed only for the long read. Until here Ctrl-C has its default effect and simply
        // ends the command.
        catchInterrupts();
        verified = verifyEvidence(**media);
        if (verified->hash.stopped)
            return kExitInterrupted;
    }
    if (json) {
        const ntfs::NtfsVolume& v = *state.volume;
        const ntfs::Geometry& g = v.geometry();
        auto number = [](std::uint64_t n) { return std::to_string(n); };
        // The strings made in the argument list live until printf returns, so their c_str()
        // pointers are good for the call. The optional verify part brings its own leading comma
        // and comes before the closing brace.
        std::printf("{\"volume\":%s,\"label\":%s,\"serial\":%s,\"size\":%s,\"bytes_per_sector\":%s,"
                    "\"sectors_per_cluster\":%s,\"bytes_per_cluster\":%s,\"bytes_per_record\":%s,"
                    "\"mft_location\":%s,\"mft_clusters\":%s,\"mft_bytes\":%s,\"records\":%s,\"evidence\":%s%s}\n",
                    jsonString(*volume).c_str(),
                    jsonString(ntfs::volumeLabelFrom(v.volume(), v.mftMap(), g.BytesPerSector)).c_str(),
                    jsonString(ntfs::serialText(g.serial)).c_str(),
                    number(ntfs::volumeSizeBytes(g)).c_str(), number(g.BytesPerSector).c_str(),
                    number(g.SectorsPerCluster).c_str(), number(g.BytesPerCluster).c_str(),
                    number(g.BytesPerFileRecord).c_str(), number(static_cast<std::uint64_t>(g.MFTLocation)).c_str(),
                    number(static_cast<std::uint64_t>(v.mftSize().clusters)).c_str(),
                    number(static_cast<std::uint64_t>(v.mftSize().bytes)).c_str(),
                    number(static_cast<std::uint64_t>(v.recordsCount())).c_str(), evidence.json.c_str(),
                    verified ? (",\"verify\":" + verified->json).c_str() : "");
        return verified ? verified->status : kExitOk;
    }
    for (const std::string& line : reporter.lines)
        std::printf("%s\n", platform::escapeControls(line).c_str());
    for (const std::string& line : evidence.lines)
        std::printf("%s\n", platform::escapeControls(line).c_str());
    if (verified)
        for (const std::string& line : verified->lines)
            std::printf("%s\n", platform::escapeControls(line).c_str());
    // Printing the report does not settle the exit code: a hash that differs, or bytes that could
    // not be read, still give 1.
    return verified ? verified->status : kExitOk;
}

// The rows of a saved scan, as the scan printed them. Given a volume, it must be the one scanned.
int listSavedScan(const std::string& file, const std::string* volumeArg, RowOutput output,
                  const RowSelection& selection, image::SystemVolumeOpener& opener) {
    auto saved = list::loadScan(file);
    if (!saved) {
        std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(saved.error().message).c_str());
        // A file that could not be read is an I/O failure (1); one that was read but not
        // understood counts as damaged (4).
        return saved.error().kind == platform::ErrorKind::Io ? kExitFailed : kExitDamaged;
    }
    // `output` is this function's own copy, so the names kept in the file can replace its own:
    // rows then show the volume and path root of the original scan.
    output.volume = saved->volumeName;
    output.pathRoot = saved->pathRoot;
    // The volume is opened only to be compared with the saved one. The rows still come from the
    // file, and nothing is printed when the two differ.
    if (volumeArg) {
        int failure = kExitFailed;
        auto volume = resolveVolumeArgument(*volumeArg, failure, opener);
        if (!volume)
            return failure;
        auto opened = opener.open(*volume);
        if (!opened) {
            std::fprintf(stderr, "vandrel-cli: %s: %s\n", platform::escapeControls(*volume).c_str(),
                         platform::escapeControls(opened.error().message).c_str());
            return kExitFailed;
        }
        if (auto why = list::notTheSavedVolume(*saved, **opened)) {
            std::fprintf(stderr, "vandrel-cli: %s is not the volume %s was saved from: %s\n",
                         platform::escapeControls(*volume).c_str(), platform::escapeControls(file).c_str(),
                         platform::escapeControls(*why).c_str());
            return kExitFailed;
        }
    }
    std::vector<scan::FoundFile> rows;
    // Matching rows are moved out of saved->rows, which is not read again; the flags used at the
    // end are separate members.
    for (scan::FoundFile& f : saved->rows)
        if (selection.matches(f, output.root()))
            rows.push_back(std::move(f));
    orderRows(rows, selection.order, output.root());
    std::string text = rowHeader(output);
    if (!text.empty())
        text += '\n';
    for (const scan::FoundFile& f : rows)
        text += rowLine(f, output) + '\n';
    // Written by length, so a zero byte in a row would not cut the output short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (saved->stopped || saved->incomplete)
        std::fprintf(stderr, "vandrel-cli: %s holds a scan that %s\n", platform::escapeControls(file).c_str(),
                     saved->stopped ? "was stopped before its end" : "could not examine everything");
    // The rows are printed in full, but 3 tells a script that the scan behind them did not cover
    // everything.
    return saved->stopped || saved->incomplete ? kExitIncomplete : kExitOk;
}

int cmdScan(const std::vector<std::string>& args) {
    ParseOutcome parsed = parseArguments(kScanCommand, args);
    if (!parsed.problem.empty())
        return usage(parsed.problem);
    const ParsedArguments& given = parsed.arguments;
    RowOutput output;
    RowSelection selection;
    // Every option given is offered to the row selection, and only a non-empty string counts as a
    // complaint; an empty one is passed over like none.
    for (const auto& [option, value] : given.options)
        if (auto problem = takeSelectionOption(option->name, value, selection); problem && !problem->empty())
            return usage(*problem);
    output.localTime = given.has("--local-time");
    const bool paths = given.has("--paths"), warnings = given.has("--warnings"), debug = given.has("--debug"),
               quiet = given.has("--quiet");
    const std::string format = given.value("--format").value_or("tsv");
    const std::optional<std::string> load = given.value("--load"), save = given.value("--save");
    if (given.positional.size() > 1)
        return usage("scan takes one VOLUME");
    // Only --load can do without a VOLUME. With both, the volume is checked against the saved
    // scan.
    if (given.positional.empty() && !load)
        return usage("scan needs a VOLUME");
    if (load && (save || given.has("--deep") || given.has("--carve") || given.has("--shadows") || paths))
        return usage("--load lists a saved scan as it was: --save, --deep, --carve, --shadows and --paths go with a scan");
    if (format == "tsv")
        output.format = RowFormat::Tsv;
    else if (format == "json")
        output.format = RowFormat::Json;
    else if (format == "body")
        output.format = RowFormat::Body;
    else
        return usage("--format is tsv, json or body");
    image::UnlockKeys keys;
    if (auto problem = takeUnlockKeys(given, keys))
        return usage(*problem);
    int failure = kExitFailed;
    image::SystemVolumeOpener opener;
    opener.setKeys(std::move(keys));
    // Everything below concerns a new scan: a saved one needs no debug directory, interrupt
    // handler or reporter.
    if (load)
        return listSavedScan(*load, given.positional.empty() ? nullptr : &given.positional.front(), output, selection,
                             opener);
    auto volume = resolveVolumeArgument(given.positional.front(), failure, opener);
    if (!volume)
        return failure;
    // The saved scan is output like any other: never onto the examined volume, refused before a
    // long scan is made for it.
    if (save) {
        const recovery::OutputGuard guard(*volume);
        const std::filesystem::path target(*save);
        // For out/scan.bin the parent is "out"; a bare scan.bin has none and lies in the current
        // directory.
        const std::string parent = target.has_parent_path() ? target.parent_path().string() : ".";
        // When the directory opens, the file name is checked inside it. When it does not, only the
        // path is checked for lying on the volume, and the failed opening is not reported here.
        auto dir = recovery::Directory::open(parent);
        // The file is replaced by a rename: the examined image itself, or a link to it, must not be.
        if (auto refused = dir ? guard.refusal(*dir, target.filename().string()) : guard.pathRefusal(parent)) {
            std::fprintf(stderr, "vandrel-cli: the scan would not be saved to %s: %s\n",
                         platform::escapeControls(*save).c_str(), platform::escapeControls(*refused).c_str());
            return kExitFailed;
        }
    }

    CliReporter reporter(debug);
    reporter.setWarnings(warnings);
    reporter.setQuiet(quiet);
    if (debug) {
        // Has to succeed before the scan starts: without the prepared directory, writeDebugFile
        // stores nothing and returns ENOTSUP.
        if (auto problem = prepareDebugDirectory(*volume)) {
            std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(*problem).c_str());
            return kExitFailed;
        }
    }
    output.volume = *volume;
    // From here on Ctrl-C asks the scan to stop instead of ending the process, so the rows found
    // so far can still be printed and saved.
    catchInterrupts();
    bool header = false;
    auto printHeader = [&] {
        // Called both by the label callback and by each row, whichever comes first; the flag is
        // set even when the format has no header line, so the work is done once.
        if (header)
            return;
        header = true;
        std::string line = rowHeader(output);
        if (!line.empty())
            std::printf("%s\n", line.c_str());
    };
    // Takes its own copy to add the newline, and writes by length so that a zero byte in a name
    // does not cut the row.
    auto print = [](std::string line) {
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    };
    // Rows go out as they are found, unless they are to be sorted first.
    std::vector<scan::FoundFile> kept;
    std::vector<scan::FoundFile> saved; // every row of the volume's own scan, when it is to be saved
    reporter.onRow = [&](const scan::FoundFile& f) {
        // Collected before the selection is applied: the saved file gets every row, not just those
        // printed. During the shadow scans output.volume carries a ":vss" suffix, so their rows
        // stay out.
        if (save && output.volume == *volume)
            saved.push_back(f);
        if (!selection.matches(f, output.volume))
            return;
        // Sorting needs the whole list, so rows are held back until flushKept; in scan order each
        // is printed as it comes.
        if (selection.order != RowOrder::Scan) {
            kept.push_back(f);
            return;
        }
        printHeader();
        print(rowLine(f, output));
    };
    // The header comes first even when nothing is found.
    reporter.onLabel = [&](scan::DriveLabel label, const std::string&) {
        if (label == scan::DriveLabel::Drive_MFTRecordsCountLbl)
            printHeader();
    };
    // Outlives the scan on purpose: its volume is needed for saving the scan and for comparing the
    // shadow copies.
    scan::VolumeState state;
    scan::ScanLosses losses;
    scan::ScanRequest request{*volume, paths, false, {}, {}};
    request.deep = given.has("--deep");
    request.carve = given.has("--carve");
    scan::ScanOutcome outcome = scan::ScanBtnClick(request, reporter, state, opener, &losses);
    // A stopped scan is worth keeping too: what it found took as long to find.
    bool saveFailed = false;
    // Saving comes before the sorted rows are printed and before the shadow scans. `saved` is
    // moved away here, and a failure is only remembered, so that the rows are still printed.
    if (save && state.volume && (outcome == scan::ScanOutcome::Completed || outcome == scan::ScanOutcome::Stopped))
        saveFailed = !saveScanFile(*save,
                                   list::savedScanOf(request, state.volume->volume(), std::move(saved),
                                               outcome == scan::ScanOutcome::Stopped, losses.incomplete()),
                                   quiet);
    // Sorted rows go out volume by volume: each names the volume it was found on.
    auto flushKept = [&] {
        // Relies on output.volume still naming the volume the rows were found on, so it must run
        // before that name changes.
        orderRows(kept, selection.order, output.volume);
        for (const scan::FoundFile& f : kept)
            print(rowLine(f, output));
        kept.clear();
        std::fflush(stdout);
    };
    // Comes before the outcome is looked at, so a stopped or failed scan still prints the sorted
    // rows it had. In scan order nothing was kept, and this only flushes standard output.
    flushKept();
    if (outcome == scan::ScanOutcome::Stopped)
        return kExitInterrupted;
    if (outcome != scan::ScanOutcome::Completed)
        return exitCodeFor(losses.failure);
    // Ends the command before the shadow copies are scanned.
    if (saveFailed)
        return kExitFailed;
    bool incomplete = losses.incomplete();
    if (given.has("--shadows")) {
        const std::string today = *volume;
        // The present volume is handed to goneFrom for each copy, and the shared pointer keeps it
        // alive through all the shadow scans.
        std::shared_ptr<ntfs::NtfsVolume> current = state.volume;
        auto opened = opener.open(today);
        for (const image::ShadowCopy& copy : opened ? image::shadowCopiesOf(*opened) : std::vector<image::ShadowCopy>{}) {
            // Copy 3 of disk.img@2 becomes "disk.img@2:vss3", the form in which a shadow copy can
            // also be named on the command line.
            const std::string name = today + ":vss" + std::to_string(copy.number);
            const std::string where = "in shadow copy " + std::to_string(copy.number) + " (made " +
                                      platform::fileTimeToIso8601(copy.created) + ")";
            auto goneFromToday = scan::goneFrom(current, where);
            // Set before the scan starts, because the row callback reads it through a reference
            // for the selection, for the printed line and for keeping these rows out of the saved
            // scan.
            output.volume = name;
            scan::VolumeState shadowState;
            scan::ScanLosses shadowLosses;
            const scan::ScanOutcome shadow = scan::ScanBtnClick({name, paths, false, {}, goneFromToday}, reporter,
                                                                shadowState, opener, &shadowLosses);
            // The rows of this copy go out while output.volume still names it, and before an
            // interrupt returns.
            flushKept();
            if (shadow == scan::ScanOutcome::Stopped)
                return kExitInterrupted;
            // A shadow copy that cannot be read leaves the list short of what it held.
            incomplete = incomplete || shadow != scan::ScanOutcome::Completed || shadowLosses.incomplete();
        }
    }
    return incomplete ? kExitIncomplete : kExitOk;
}

} // namespace

std::optional<std::string> takeUnlockKeys(const ParsedArguments& given, image::UnlockKeys& keys) {
    auto firstLineOf = [](const std::string& option, const std::string& path, std::string& into) -> std::optional<std::string> {
        // "-" reads standard input, which is left open: if both file options use it, the first
        // takes one line and the second the next.
        std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
        if (!file)
            return option + ": cannot read " + path + ": " + std::strerror(errno);
        char line[1024] = {};
        // At most 1023 bytes of the line are taken. The file is opened in binary mode, so a CR LF
        // ending arrives as it is and both characters are stripped below.
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        if (file != stdin)
            std::fclose(file);
        into = read ? line : "";
        while (!into.empty() && (into.back() == '\n' || into.back() == '\r'))
            into.pop_back();
        std::memset(line, 0, sizeof line);
        // An empty file and an empty first line end up the same here, and are a problem rather
        // than an empty key.
        if (into.empty())
            return option + ": " + path + " holds no key on its first line";
        return std::nullopt;
    };
    // Later sources overwrite earlier ones: the recovery password file wins over
    // --recovery-password, and a typed password wins over --password-file.
    if (auto value = given.value("--recovery-password"))
        keys.recoveryPassword = *value;
    if (auto path = given.value("--recovery-password-file"))
        if (auto problem = firstLineOf("--recovery-password-file", *path, keys.recoveryPassword))
            return problem;
    if (auto path = given.value("--password-file"))
        if (auto problem = firstLineOf("--password-file", *path, keys.password))
            return problem;
    if (given.has("--password")) {
        auto typed = platform::readHiddenLine("BitLocker password: ");
        if (!typed)
            return std::string("--password: there is no terminal to ask at (use --password-file)");
        keys.password = *typed;
    }
    // Only the path is passed on; the startup key file is not read here.
    if (auto path = given.value("--startup-key"))
        keys.startupKeyFile = *path;
    return std::nullopt;
}

std::optional<std::string> resolveVolumeArgument(const std::string& name, int& status,
                                                 image::SystemVolumeOpener& opener) {
    platform::VolumeName parsed = platform::parseVolumeName(name);
    if (!parsed.problem.empty()) {
        status = usage(parsed.problem);
        return std::nullopt;
    }
    // Stays at 1 even when a name is returned, so callers may look at `status` only when they get
    // nothing.
    status = kExitFailed;
    // A name that already picks a partition or a start sector is taken as given, without listing
    // what the image holds.
    if (parsed.partition != 0 || parsed.startSector)
        return name;
    std::vector<image::VolumeEntry> inside = image::listVolumesIn(name, ntfs::holdsNtfs, opener);
    // A single entry is returned whether or not it was recognised as NTFS, which leaves the
    // verdict to the scan. With several, say three partitions of which one is NTFS, the one
    // recognised is chosen; none or two lead to the list below.
    if (inside.size() == 1)
        return inside.front().name;
    std::vector<image::VolumeEntry> ntfs;
    for (const image::VolumeEntry& e : inside)
        if (e.recognised)
            ntfs.push_back(e);
    if (ntfs.size() == 1)
        return ntfs.front().name;
    // Reached with no recognised entry or with several, and the message says which. The names
    // listed can be used as they stand for the next try.
    std::fprintf(stderr, "vandrel-cli: %s holds %s NTFS partition; name one of its volumes:\n",
                 platform::escapeControls(name).c_str(), ntfs.empty() ? "no" : "more than one");
    for (const image::VolumeEntry& e : inside)
        std::fprintf(stderr, "  %s\t%s\n", platform::escapeControls(e.name).c_str(), e.recognised ? "NTFS" : "not NTFS");
    return std::nullopt;
}

} // namespace vandrel::cli

int main(int argc, char** argv) {
    using namespace vandrel::cli;
    // Takes the locale from the environment in place of the default "C" one, before the arguments
    // are handled.
    std::setlocale(LC_ALL, "");
    const std::vector<std::string> argument = vandrel::platform::startProgram(argc, argv);
    const std::size_t count = argument.size();
    if (count < 2)
        return usage("");
    std::string command = argument[1];
    std::vector<std::string> args;
    // --debug-dir is taken out here, whatever the command, so the commands' parsers do not see it.
    // Both spellings work: the next argument, or the text after the 12 characters of
    // "--debug-dir=". As the last argument, without a value, it stays in the list for the
    // command's parser to judge.
    for (std::size_t i = 2; i < count; ++i) {
        std::string a = argument[i];
        if (a == "--debug-dir" && i + 1 < count)
            setDebugDirectory(argument[++i]);
        else if (a.starts_with("--debug-dir="))
            setDebugDirectory(a.substr(12));
        else
            args.push_back(a);
    }
    // Looked for before anything is parsed, so a command's page can be had even when its other
    // arguments are wrong or missing.
    bool wantsHelp = false;
    for (const std::string& a : args)
        wantsHelp = wantsHelp || a == "--help" || a == "-h";
    // "help scan" prints the page of scan, and an unknown name is a usage error. "help" alone or
    // "help -h" goes on to the overview near the end.
    if (command == "help" && !args.empty() && args[0] != "-h" && args[0] != "--help") {
        const char* page = commandHelp(args[0]);
        if (!page)
            return usage("no command " + args[0]);
        std::fputs(page, stdout);
        return kExitOk;
    }
    // A command without a page falls through: "help --help" reaches the overview, while an unknown
    // command ends in the usage error.
    if (wantsHelp && commandHelp(command)) {
        std::fputs(commandHelp(command), stdout);
        return kExitOk;
    }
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
    // Asked for, the overview goes to standard output with exit code 0; usage() sends the same
    // text to standard error with 2.
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(overviewHelp(), stdout);
        return kExitOk;
    }
    return usage("unknown command " + command);
}
