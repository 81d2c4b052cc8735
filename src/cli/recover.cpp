// SPDX-License-Identifier: Apache-2.0
// vandrel-cli recover: one file by its location or record number, or every listed file; and
// vandrel-cli verify, which checks the files a recovery wrote against its receipt.
#include "cli/cli_reporter.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "cli/row_filter.h"
#include "cli/saved_scans.h"
#include "image/shadow_copies.h"
#include "image/source.h"
#include "ntfs/format.h"
#include "platform/date_time.h"
#include "platform/system.h"
#include "platform/text.h"
#include "recovery/batch.h"
#include "recovery/file_writer.h"
#include "recovery/output_file.h"
#include "recovery/output_names.h"
#include "recovery/receipt.h"
#include "recovery/recovery_engine.h"
#include "scan/deleted_file_finder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel::cli {
namespace {

// Carries out recover and verify: parsed arguments become calls on the scan and recovery code, and
// the results become messages and exit codes. cmdRecover checks which options go together, then
// passes one target to recoverOne or an AllRequest to recoverAll. Both run a scan first, because
// it fills the VolumeState that target lookup, receipts and writing depend on. recoverAll works in
// a fixed order: output guard, directories, scan, receipt, then one batch for the volume and one
// for each shadow copy with matching rows. Verification needs no volume, only the directory a
// recovery wrote.
int usageError(const std::string& problem) {
    std::fprintf(stderr, "vandrel-cli: %s\n(see vandrel-cli --help)\n", platform::escapeControls(problem).c_str());
    return kExitUsage;
}

// Failed leaves the switch and shares the last return with a value outside the enumeration. There
// is no default label, so a compiler that warns about unhandled enumerators can point here when a
// status is added.
int exitCodeOf(recovery::RecoveryStatus status) {
    switch (status) {
    case recovery::RecoveryStatus::Complete: return kExitOk;
    case recovery::RecoveryStatus::Incomplete:
    case recovery::RecoveryStatus::Overwritten:
    case recovery::RecoveryStatus::Unverified: return kExitIncomplete;
    case recovery::RecoveryStatus::Failed: break;
    }
    return kExitFailed;
}

// A reporter that shows only what matters in a batch, errors and warnings, each followed by the
// file it is about.
class BatchReporter : public CliReporter {
public:
    BatchReporter() : CliReporter(false) {}
    // The context goes after the message, so the error reads first and the file it concerns
    // follows. Lower severities are dropped.
    void Log(const std::string& message, platform::Severity severity) override {
        if (severity == platform::Severity::Error || severity == platform::Severity::Warning)
            CliReporter::Log(message + context, severity);
    }
    void tell(platform::Severity, const std::string&) override {}
    // Set by recoverAll's beforeFile just before a file is attempted and kept until the next one,
    // so a message logged meanwhile names the right file. It is empty until the first file.
    std::string context;
};

// Progress of a long copy on a terminal; nothing when stderr is not one.
class CopyProgress {
public:
    // The name is escaped once here, as it is printed again on each update and may hold control
    // characters. Whether stderr is a terminal is also settled once, for the object's lifetime.
    explicit CopyProgress(const std::string& name)
        : m_name(platform::escapeControls(name)), m_terminal(platform::standardErrorIsTerminal()) {}
    // Erases the progress line, but only if one was drawn: a redirected stderr gets no escape
    // sequence.
    ~CopyProgress() {
        if (m_shown)
            std::fputs("\r\033[K", stderr);
    }
    // The returned function holds this object's address, so the object must stay alive and in
    // place for as long as the copy may call it. Without a terminal the function is empty.
    std::function<void(std::uint64_t, std::uint64_t)> callback() {
        if (!m_terminal)
            return {};
        return [this](std::uint64_t done, std::uint64_t total) {
            // The shift by 20 bits rounds down to whole MiB: 5,767,168 bytes, which is 5.5 MiB,
            // show as 5.
            std::fprintf(stderr, "\r\033[KRecovering %s : %llu of %llu MiB", m_name.c_str(),
                         static_cast<unsigned long long>(done >> 20), static_cast<unsigned long long>(total >> 20));
            std::fflush(stderr);
            m_shown = true;
        };
    }

private:
    std::string m_name;
    bool m_terminal;
    bool m_shown = false;
};

// The geometry and MFT map of the volume, as a scan leaves them, without listing anything; 0, or
// the exit code of why not.
int prepareVolume(const std::string& volume, scan::VolumeState& state, platform::VolumeOpener& opener, bool debug) {
    struct Quiet : CliReporter {
        using CliReporter::CliReporter;
        void Log(const std::string& message, platform::Severity severity) override {
            if (severity == platform::Severity::Error || severity == platform::Severity::Warning)
                CliReporter::Log(message, severity);
        }
    } quiet(debug);
    scan::ScanLosses losses;
    if (scan::ScanBtnClick({volume, false, true, {}, {}}, quiet, state, opener, &losses) == scan::ScanOutcome::Completed)
        return kExitOk;
    // The caller takes 0 for success, so the code for an unfinished scan has to be nonzero;
    // otherwise recoverOne would go on with a state that was not filled.
    return exitCodeFor(losses.failure);
}

// The receipt file, its errors on stderr.
class ReceiptWriter {
public:
    bool open(const std::vector<std::string>& examined, const recovery::Directory& dir, const std::string& name,
              const std::string& shown) {
        return succeeded(m_file.open(examined, dir, name, shown));
    }
    // recoverOne calls this even without --receipt, when m_file was never opened, and counts on
    // ReceiptFile::add reporting no problem then. A false return means the entry was not recorded
    // and the caller should end as failed.
    bool add(const recovery::ReceiptEntry& entry) { return succeeded(m_file.add(entry)); }

private:
    // The recovery calls return a problem or nothing; this prints the problem and turns the answer
    // round, so true means success.
    static bool succeeded(const std::optional<std::string>& problem) {
        if (problem)
            std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(*problem).c_str());
        return !problem;
    }
    recovery::ReceiptFile m_file;
};

// Fills the state, turns the target into a byte location, opens the receipt if one is asked for,
// and only then recovers and writes. A bad target or a receipt that cannot be opened thus ends the
// run before any output is written.
int recoverOne(const std::string& volume, const std::string& target, const std::string& output,
               const std::string& receiptPath, bool debug, platform::VolumeOpener& opener) {
    if (debug) {
        if (auto problem = prepareDebugDirectory(volume)) {
            std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(*problem).c_str());
            return kExitFailed;
        }
    }
    scan::VolumeState state;
    if (int failed = prepareVolume(volume, state, opener, debug))
        return failed;
    // RECORD:STREAM names one of the file's named data streams.
    std::size_t colon = target.find(':');
    const std::string stream = colon == std::string::npos ? std::string() : target.substr(colon + 1);
    // The first colon divides the target: "1234:notes" gives "1234" and the stream "notes", and
    // "5:a:b" gives the stream "a:b". Without a colon, npos makes this the whole target and the
    // stream stays empty.
    const std::string where = target.substr(0, colon);
    if (colon != std::string::npos && stream.empty())
        return usageError("TARGET:STREAM needs a stream name after the colon");
    std::optional<std::uint64_t> location;
    // The prefix decides the meaning: "$30000" is a location, while a bare "30000" is a record
    // number looked up in the MFT map. Text that does not parse leaves location empty in both
    // cases and falls through to the usage error below.
    if (where.starts_with("$") || where.starts_with("0x") || where.starts_with("0X")) {
        location = ntfs::parseLocationText(where);
    } else if (auto record = ntfs::parseLocationText(where)) {
        // The volume is there to ask because prepareVolume returned 0. A number beyond the map is
        // well-formed, so it gets its own message and kExitFailed, not a usage error.
        location = state.volume->mftMap().recordLocation(*record);
        if (!location) {
            std::fprintf(stderr, "vandrel-cli: record %s lies outside the MFT of %s\n", where.c_str(),
                         platform::escapeControls(volume).c_str());
            return kExitFailed;
        }
    }
    if (!location)
        return usageError("TARGET must be $HEX, 0xHEX or a record number (with :STREAM for a named stream), not \"" +
                          target + "\"");

    ReceiptWriter receipt;
    if (!receiptPath.empty()) {
        auto [directory, name] = recovery::splitOutputPath(receiptPath);
        auto dir = recovery::Directory::open(directory);
        if (!dir) {
            std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(dir.error().message).c_str());
            return kExitFailed;
        }
        // The list of examined files comes from the state, so the receipt can be opened only after
        // prepareVolume has filled it.
        if (!receipt.open(recovery::examinedFiles(state), *dir, name, receiptPath))
            return kExitFailed;
    }

    CliReporter reporter(debug);
    recovery::RecoverOptions recoverOptions;
    recoverOptions.stream = stream;
    // A shadow copy's files are history: one in use there is recovered as it was.
    recoverOptions.inUseToo = platform::parseVolumeName(volume).shadowCopy != 0;
    auto file = recovery::recoverRecord(*location, state, reporter, recoverOptions);
    if (!file) {
        // A failed recovery is also entered in the receipt, with the reason, no file and no output
        // name. Whether that entry could be added changes nothing here, since the exit code
        // already tells of the failure.
        recovery::WriteResult none;
        none.reason = "the record could not be recovered (" + std::string(platform::errorKindText(file.error().kind)) +
                      ": " + file.error().message + ")";
        receipt.add(recovery::makeReceiptEntry(*location, nullptr, state.pathRoot(), none, ""));
        return exitCodeFor(file.error());
    }
    CopyProgress progress(file->name);
    recovery::WriteOptions options;
    // The hash is asked for only when there is a receipt to go with it.
    options.hash = !receiptPath.empty();
    options.setModificationTime = true;
    options.progress = progress.callback();
    // With "-" the contents go to standard output. Progress and errors go to stderr, so they do
    // not mix with the recovered bytes.
    recovery::WriteResult result =
        output == "-" ? recovery::writeRecoveredStream(*file, STDOUT_FILENO, state, reporter, options)
                      : recovery::writeRecoveredFile(*file, output, state, reporter, options);
    // The output is named only if the write succeeded, so the receipt does not point to a file
    // that was not written. A lost entry ends the run as failed even when the file itself is
    // complete.
    if (!receipt.add(
            recovery::makeReceiptEntry(*location, &*file, state.pathRoot(), result, result.ok() ? output : "")))
        return kExitFailed;
    return exitCodeOf(result.status);
}

// With load set, the other scan choices stay false: cmdRecover refuses --deep, --carve and
// --shadows beside --load.
struct AllRequest {
    std::string volume, directory;
    bool paths = false, shadows = false, deep = false, carve = false;
    std::optional<std::string> load; // a saved scan's rows instead of a scan
};

// Once DIR has been made, each early return up to the opening of the receipt calls leaveNothing,
// which removes the directories made for this run. A new early return in that stretch must do the
// same. After the receipt is open, results are counted in the summary and the exit code is chosen
// at the end.
int recoverAll(const AllRequest& all, const RowSelection& selection, bool quiet, platform::VolumeOpener& opener) {
    const std::string& volume = all.volume;
    const std::string& directory = all.directory;
    const bool paths = all.paths, shadows = all.shadows;
    // The saved scan is read and held to the volume before anything is made.
    std::optional<list::SavedScan> saved;
    if (all.load) {
        auto loaded = list::loadScan(*all.load);
        if (!loaded) {
            std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(loaded.error().message).c_str());
            // An Io error means the file could not be read and counts as a failure; any other kind
            // is reported as a damaged saved scan.
            return loaded.error().kind == platform::ErrorKind::Io ? kExitFailed : kExitDamaged;
        }
        saved = std::move(*loaded);
    }
    catchInterrupts();
    // Every file the volume is read from, as the opened volume lists them; the scan reads it
    // through the same handle.
    auto opened = opener.open(volume);
    // If the volume did not open, the guard falls back on the files found from its path. That
    // failure is not reported here: the scan below uses the same opener and its outcome gives the
    // exit code.
    const recovery::OutputGuard guard(opened ? (*opened)->backingFiles()
                                             : image::sourceFiles(platform::parseVolumeName(volume).path));
    // Refused before anything is made: DIR's nearest existing ancestor tells where it would be.
    if (auto refused = guard.pathRefusal(directory)) {
        std::fprintf(stderr, "vandrel-cli: nothing written to %s: %s\n", platform::escapeControls(directory).c_str(),
                     platform::escapeControls(*refused).c_str());
        return kExitFailed;
    }
    // What is missing of DIR is made inside what exists, one directory at a time, each opened as
    // it is made: only those are handed to the user under sudo, through what is held open.
    recovery::MadeDirectories made;
    auto root = recovery::Directory::makePath(directory, made);
    if (!root) {
        std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(root.error().message).c_str());
        return kExitFailed;
    }
    made.giveToInvokingUser();
    // Nothing was written: what was made for it goes again.
    auto leaveNothing = [&] {
        *root = recovery::Directory();
        // The handle on DIR is let go first, so the directory is not held open while it is
        // removed. This may run only while root still belongs to this function, that is, before
        // the first batch takes it.
        made.remove();
    };
    // DIR itself, now that it exists (it may have been a link to elsewhere).
    if (auto refused = guard.refusal(*root, recovery::kReceiptName)) {
        std::fprintf(stderr, "vandrel-cli: nothing written to %s: %s\n", platform::escapeControls(directory).c_str(),
                     platform::escapeControls(*refused).c_str());
        leaveNothing();
        return kExitFailed;
    }
    scan::VolumeState state;
    std::vector<scan::FoundFile> found;
    std::size_t knownOnly = 0;
    scan::ScanLosses losses; // files in records the scan could not read are not written either
    bool savedShort = false; // the saved scan's rows are not all its volume held
    {
        CliReporter scanReporter(false);
        // Saved rows are sent through this same function, so the filters treat them like scanned
        // ones. Change journal rows are counted before the filters are asked, so the count covers
        // them whether or not they match.
        scanReporter.onRow = [&](const scan::FoundFile& f) {
            // A file only the change journal names has no contents to write: the scan lists it.
            if (f.kind == scan::RowKind::Known)
                ++knownOnly;
            else if (selection.matches(f, state.PathRoot.empty() ? volume : state.PathRoot))
                found.push_back(f);
        };
        scanReporter.setQuiet(quiet);
        scan::ScanRequest request{volume, paths, false, {}, {}};
        request.deep = all.deep || (saved && saved->deep);
        request.carve = all.carve;
        request.stopAfterSizing = saved.has_value(); // the saved rows stand for the scan: only the volume is opened
        scan::ScanOutcome outcome = scan::ScanBtnClick(request, scanReporter, state, opener, &losses);
        // For a saved scan an opened volume is what counts, not how the shortened scan ended. If
        // no volume was opened, this block is skipped and the outcome checks below return.
        if (saved && state.volume) {
            if (auto why = list::notTheSavedVolume(*saved, state.volume->volume())) {
                std::fprintf(stderr, "vandrel-cli: nothing written: %s is not the volume %s was saved from: %s\n",
                             platform::escapeControls(volume).c_str(), platform::escapeControls(*all.load).c_str(),
                             platform::escapeControls(*why).c_str());
                leaveNothing();
                return kExitFailed;
            }
            // The rows' paths begin with the name the volume was scanned under.
            state.PathRoot = saved->pathRoot.empty() ? saved->volumeName : saved->pathRoot;
            // PathRoot has to be set before this loop, because onRow hands it to the filters for
            // each row.
            for (const scan::FoundFile& f : saved->rows)
                scanReporter.onRow(f);
            outcome = scan::ScanOutcome::Completed;
            // Losses of the shortened scan say nothing about the saved rows. What the saved scan
            // itself missed is carried by savedShort into the exit code.
            losses = {};
            savedShort = saved->stopped || saved->incomplete;
            if (saved->stopped || saved->incomplete)
                std::fprintf(stderr, "vandrel-cli: %s holds a scan that %s: files it did not reach are not here\n",
                             platform::escapeControls(*all.load).c_str(),
                             saved->stopped ? "was stopped before its end" : "could not examine everything");
        }
        if (outcome == scan::ScanOutcome::Stopped) {
            std::fprintf(stderr, "vandrel-cli: interrupted during the scan: nothing written\n");
            leaveNothing();
            return kExitInterrupted;
        }
        if (outcome != scan::ScanOutcome::Completed) {
            leaveNothing();
            return exitCodeFor(losses.failure);
        }
    }

    ReceiptWriter receipt;
    // This has to come after the scan, which fills the state, and before the first batch, which
    // takes root away.
    if (!receipt.open(recovery::examinedFiles(state), *root, recovery::kReceiptName, directory + "/" + recovery::kReceiptName)) {
        leaveNothing();
        return kExitFailed;
    }
    BatchReporter reporter;
    reporter.setQuiet(quiet);
    if (knownOnly && !quiet)
        std::fprintf(stderr,
                     "vandrel-cli: %zu deleted files named only by the change journal are not recovered: no File "
                     "Record says where their contents were\n",
                     knownOnly);
    recovery::BatchSummary summary;
    std::size_t listed = 0;
    // One batch per volume: the volume's own files into DIR, a shadow copy's into DIR/vssN.
    auto recoverBatch = [&](const std::vector<scan::FoundFile>& rows, recovery::Directory into, const std::string& shown,
                            scan::VolumeState& from, bool inUseToo) {
        // Rows are counted as listed before any is tried. The gap to attempted then shows what was
        // not reached: 10 listed and 4 attempted are reported as 6 of 10.
        listed += rows.size();
        recovery::BatchOptions options;
        options.paths = paths;
        options.inUseToo = inUseToo;
        // Runs before each file. Returning false ends the batch between two files, which leaves
        // attempted below the number of rows.
        options.beforeFile = [&](const scan::FoundFile& f, std::size_t i, std::uint64_t bytesBefore, std::uint64_t total) {
            if (interrupted())
                return false;
            reporter.advance("Recovering file " + std::to_string(i + 1) + " of " + std::to_string(rows.size()),
                             bytesBefore, total);
            reporter.context = " (file " + recovery::volumeRelativePath(f.path, from.pathRoot(), f.name) + ", record " +
                               std::to_string(f.recordIndex) + ")";
            return true;
        };
        // Outputs are named from the receipt's directory: a shadow copy's lie in its own.
        const std::string under = shown.size() > directory.size() ? shown.substr(directory.size() + 1) + "/" : "";
        // With DIR "out" and a batch shown as "out/vss3", under is "vss3/", so "a.txt" is entered
        // as "vss3/a.txt". For DIR itself under is empty. An entry without an output stays without
        // one.
        options.receipt = [&](recovery::ReceiptEntry entry) {
            if (!entry.output.empty())
                entry.output = under + entry.output;
            return receipt.add(entry);
        };
        const recovery::BatchSummary done = recovery::recoverFiles(rows, std::move(into), shown, from, reporter, options);
        summary.written += done.written;
        summary.incomplete += done.incomplete;
        summary.failed += done.failed;
        summary.attempted += done.attempted;
        summary.receiptLost = summary.receiptLost || done.receiptLost;
        // False when the batch stopped early or the receipt was lost; the caller then starts no
        // further batch.
        return done.attempted == rows.size() && !done.receiptLost;
    };
    std::vector<std::string> shortCopies; // shadow copies not read whole
    // Root is moved into the batch here, so leaveNothing must not be called from this point on.
    bool whole = recoverBatch(found, std::move(*root), directory, state, false);
    if (whole && shadows) {
        std::shared_ptr<ntfs::NtfsVolume> current = state.volume;
        for (const image::ShadowCopy& copy : opened ? image::shadowCopiesOf(*opened) : std::vector<image::ShadowCopy>{}) {
            // A volume "disk.img" with copy 2 becomes "disk.img:vss2", the name under which the
            // copy is scanned and its rows are filtered.
            const std::string number = std::to_string(copy.number), name = volume + ":vss" + number;
            std::vector<scan::FoundFile> rows;
            scan::VolumeState shadowState;
            scan::ScanLosses shadowLosses;
            CliReporter scanReporter(false);
            scanReporter.setQuiet(quiet);
            scanReporter.onRow = [&](const scan::FoundFile& f) {
                if (selection.matches(f, name))
                    rows.push_back(f);
            };
            const scan::ScanOutcome outcome = scan::ScanBtnClick(
                {name, paths, false, {}, scan::goneFrom(current, "in shadow copy " + number + " (made " +
                                                                     platform::fileTimeToIso8601(copy.created) + ")")},
                scanReporter, shadowState, opener, &shadowLosses);
            // Rows gathered from this copy are dropped without being listed, so the counts do not
            // show the stop; the interrupted() test at the end does.
            if (outcome == scan::ScanOutcome::Stopped)
                break;
            // A shadow copy that cannot be read leaves the recovery short of what it held.
            if (outcome != scan::ScanOutcome::Completed || shadowLosses.incomplete())
                shortCopies.push_back(number);
            // Checked before the directory is made, so a copy with nothing to recover leaves no
            // empty vssN. A copy read only in part still has the rows it gave recovered.
            if (rows.empty())
                continue;
            // DIR is opened anew because its first handle went to the volume's own batch.
            auto parent = recovery::Directory::open(directory);
            auto into = parent ? recovery::Directory::openOrMake(*parent, "vss" + number)
                               : platform::Result<recovery::Directory>(parent.error());
            if (!into) {
                std::fprintf(stderr, "vandrel-cli: the files of shadow copy %s are not written: %s\n", number.c_str(),
                             platform::escapeControls(into.error().message).c_str());
                // These rows count as attempted as well as failed; otherwise the end would take
                // them for files left out by an interruption.
                summary.failed += rows.size();
                listed += rows.size();
                summary.attempted += rows.size();
                continue;
            }
            if (!recoverBatch(rows, std::move(*into), directory + "/vss" + number, shadowState, true))
                break;
        }
    }
    if (summary.receiptLost)
        return kExitFailed;
    reporter.scanEnded(false); // clears the progress line
    std::printf("%zu written, %zu incomplete, %zu failed\n", summary.written, summary.incomplete, summary.failed);
    // The first test finds a batch that ended early, the second a stop during a shadow copy's
    // scan. An interruption outranks failed and incomplete files in the exit code.
    if (summary.attempted < listed || interrupted()) {
        std::printf("interrupted: %zu of %zu files not attempted\n", listed - summary.attempted, listed);
        return kExitInterrupted;
    }
    if (losses.any())
        std::printf("%llu File Records could not be read or examined: the files they held are not here\n",
                    static_cast<unsigned long long>(losses.unreadableRecords + losses.damagedRecords +
                                                    losses.unscannedRecords));
    for (const std::string& number : shortCopies)
        std::printf("shadow copy %s could not be read whole: files it held may not be here\n", number.c_str());
    if (summary.failed > 0)
        return kExitFailed;
    // Failures have been dealt with above, so this separates short from whole. Ten complete files
    // still end as kExitIncomplete if one shadow copy could not be read whole.
    return summary.incomplete > 0 || losses.incomplete() || !shortCopies.empty() || savedShort ? kExitIncomplete
                                                                                                : kExitOk;
}

} // namespace

// Both forms share the parsing, the filters and the unlock keys; --all then decides which set of
// argument rules applies. Wrong combinations are refused before a volume is resolved.
int cmdRecover(const std::vector<std::string>& args) {
    ParseOutcome parsed = parseArguments(kRecoverCommand, args);
    if (!parsed.problem.empty())
        return usageError(parsed.problem);
    const ParsedArguments& given = parsed.arguments;
    RowSelection selection;
    // Each option is offered to the selection. No answer and an empty text both let the loop go
    // on; only a text that says something is a usage error.
    for (const auto& [option, value] : given.options)
        if (auto problem = takeSelectionOption(option->name, value, selection); problem && !problem->empty())
            return usageError(*problem);
    const std::vector<std::string>& positional = given.positional;
    // An option that was not given reads as an empty string, so the checks below treat "-o" with
    // an empty value like no "-o".
    const std::string output = given.value("-o").value_or(""), directory = given.value("-d").value_or(""),
                      receipt = given.value("--receipt").value_or("");
    const bool all = given.has("--all"), paths = given.has("--paths"), debug = given.has("--debug"),
               quiet = given.has("--quiet");
    image::UnlockKeys keys;
    if (auto problem = takeUnlockKeys(given, keys))
        return usageError(*problem);
    image::SystemVolumeOpener opener;
    opener.setKeys(std::move(keys));
    if (all) {
        const std::optional<std::string> load = given.value("--load");
        // The volume may be left out only with --load, which knows its name. -o and --receipt are
        // refused because --all writes its files and its receipt into DIR.
        if (positional.size() > 1 || (positional.empty() && !load) || directory.empty() || !output.empty() ||
            !receipt.empty())
            return usageError("recover VOLUME --all -d DIR [--paths], or recover [VOLUME] --load FILE --all -d DIR");
        if (load && (given.has("--deep") || given.has("--carve") || given.has("--shadows")))
            return usageError("--load recovers the rows of a saved scan: --deep, --carve and --shadows go with a scan");
        AllRequest request;
        if (positional.empty()) {
            // The volume the scan was saved from, under the name it was given then.
            auto saved = list::loadScan(*load);
            if (!saved) {
                std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(saved.error().message).c_str());
                return saved.error().kind == platform::ErrorKind::Io ? kExitFailed : kExitDamaged;
            }
            // Only the name is used here. recoverAll loads the file again for its rows and
            // compares the volume opened under this name with the saved one.
            request.volume = saved->volumeName;
        } else {
            // Starts as failed, so a refusal that sets no code of its own still ends as
            // kExitFailed.
            int failure = kExitFailed;
            auto volume = resolveVolumeArgument(positional[0], failure, opener);
            if (!volume)
                return failure;
            request.volume = *volume;
        }
        request.directory = directory;
        request.paths = paths;
        request.shadows = given.has("--shadows");
        request.deep = given.has("--deep");
        request.carve = given.has("--carve");
        request.load = load;
        return recoverAll(request, selection, quiet, opener);
    }
    // The option table accepts these for recover, but they act only with --all. Refusing them
    // keeps a user from believing that a filter was applied to the single target.
    if (selection.filters() || selection.order != RowOrder::Scan || given.has("--shadows") || given.has("--deep") ||
        given.has("--carve") || given.has("--load"))
        return usageError("the file filters, --sort, --shadows, --deep, --carve and --load choose among the files of --all");
    if (positional.size() != 2 || output.empty() || !directory.empty())
        return usageError("recover VOLUME TARGET -o FILE|- [--receipt FILE]");
    int failure = kExitFailed;
    auto volume = resolveVolumeArgument(positional[0], failure, opener);
    return volume ? recoverOne(*volume, positional[1], output, receipt, debug, opener) : failure;
}

int cmdVerify(const std::vector<std::string>& args) {
    ParseOutcome parsed = parseArguments(kVerifyCommand, args);
    if (!parsed.problem.empty())
        return usageError(parsed.problem);
    const std::vector<std::string>& positional = parsed.arguments.positional;
    const bool quiet = parsed.arguments.has("--quiet");
    if (positional.size() != 1)
        return usageError("verify DIR");
    auto report = recovery::verifyDirectory(positional[0]);
    if (!report) {
        std::fprintf(stderr, "vandrel-cli: %s\n", platform::escapeControls(report.error().message).c_str());
        return kExitFailed;
    }
    // Problems go to standard output as tab-separated lines and the count goes to stderr, so the
    // list can be piped on its own. An entry without a record number shows "?".
    for (const auto& p : report->problems)
        std::printf("%s\t%s\trecord %s\n", p.problem.c_str(), platform::escapeControls(p.entry.output, true).c_str(),
                    p.entry.record ? std::to_string(*p.entry.record).c_str() : "?");
    // --quiet drops the count only when nothing is wrong.
    if (!quiet || !report->problems.empty())
        std::fprintf(stderr, "%zu files checked, %zu changed or missing\n", report->checked, report->problems.size());
    return report->problems.empty() ? kExitOk : kExitFailed;
}

} // namespace vandrel::cli
