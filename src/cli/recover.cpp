// vandrel-cli recover: one file by its location or record number, or every listed file.
#include "cli/cli_reporter.h"
#include "cli/commands.h"
#include "ntfs/format.h"
#include "platform/date_time.h"
#include "recovery/output_names.h"
#include "recovery/recovery_engine.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>

namespace vandrel::cli {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usageError(const std::string& problem) {
    std::fprintf(stderr, "vandrel-cli: %s\n(see vandrel-cli --help)\n", problem.c_str());
    return kExitUsage;
}

// A reporter that shows only what matters in a batch: errors and warnings.
class BatchReporter : public CliReporter {
public:
    BatchReporter() : CliReporter(false) {}
    void Log(const std::string& message, LogColour colour) override {
        if (colour == LogColour::clRed || colour == LogColour::clMaroon)
            CliReporter::Log(message, colour);
    }
    void showBox(BoxIcon, const std::string&) override {}
};

// The geometry and MFT map of the volume, as a scan leaves them, without listing anything.
bool prepareVolume(const std::string& volume, VolumeState& state, VolumeOpener& opener, bool debug) {
    struct Quiet : CliReporter {
        using CliReporter::CliReporter;
        void Log(const std::string& message, LogColour colour) override {
            if (colour == LogColour::clRed)
                CliReporter::Log(message, colour);
        }
    } quiet(debug);
    return ScanBtnClick({volume, false, true}, quiet, state, opener) == ScanOutcome::Completed;
}

void setModificationTime(const std::string& path, std::uint64_t fileTime) {
    UnixTime unix = fileTimeToUnix(fileTime);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix.seconds);
    times[1].tv_nsec = unix.nanoseconds;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int recoverOne(const std::string& volume, const std::string& target, const std::string& output, bool debug) {
    VolumeState state;
    SystemVolumeOpener opener;
    if (!prepareVolume(volume, state, opener, debug))
        return kExitFailed;
    std::optional<std::uint64_t> location;
    if (target.starts_with("$") || target.starts_with("0x") || target.starts_with("0X")) {
        location = parseLocationText(target);
    } else if (auto record = parseLocationText(target)) {
        location = state.mftMap.recordLocation(*record);
        if (!location) {
            std::fprintf(stderr, "vandrel-cli: record %s lies outside the MFT of %s\n", target.c_str(), volume.c_str());
            return kExitFailed;
        }
    }
    if (!location)
        return usageError("TARGET must be $HEX, 0xHEX or a record number, not \"" + target + "\"");

    CliReporter reporter(debug);
    auto file = recovery::recoverRecord(*location, state, opener, reporter);
    if (!file)
        return kExitFailed;
    WriteOutcome written = recovery::writeRecoveredFile(*file, output, reporter);
    return written.ok() && file->complete() ? kExitOk : kExitFailed;
}

int recoverAll(const std::string& volume, const std::string& directory, bool paths) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (!fs::is_directory(directory, ec)) {
        std::fprintf(stderr, "vandrel-cli: cannot create the directory %s\n", directory.c_str());
        return kExitFailed;
    }
    VolumeState state;
    SystemVolumeOpener opener;
    std::vector<FoundFile> found;
    {
        CliReporter scanReporter(false);
        scanReporter.onRow = [&](const FoundFile& f, const list::Row&) { found.push_back(f); };
        if (ScanBtnClick({volume, paths, false}, scanReporter, state, opener) != ScanOutcome::Completed)
            return kExitFailed;
    }

    BatchReporter reporter;
    std::set<std::string> used;
    std::size_t written = 0, incomplete = 0, failed = 0;
    for (const FoundFile& f : found) {
        auto file = recovery::recoverRecord(f.location, state, opener, reporter, {.keepPathCache = true});
        if (!file) {
            ++failed;
            continue;
        }
        fs::path dir = directory;
        if (paths)
            for (const std::string& part : recovery::directoryParts(f.path, state.SelectedDrive))
                dir /= part;
        fs::create_directories(dir, ec);
        std::string base = recovery::safeFileName(file->name);
        fs::path target = dir / base;
        for (int n = 2; used.count(target.string()) || fs::exists(target, ec); ++n)
            target = dir / recovery::numberedName(base, n);
        used.insert(target.string());
        WriteOutcome outcome = recovery::writeRecoveredFile(*file, target.string(), reporter);
        if (!outcome.ok()) {
            ++failed;
            continue;
        }
        if (file->hasTimes)
            setModificationTime(target.string(), file->changeFileTime);
        if (file->complete())
            ++written;
        else
            ++incomplete;
    }
    std::printf("%zu written, %zu incomplete, %zu failed\n", written, incomplete, failed);
    return failed == 0 ? kExitOk : kExitFailed;
}

} // namespace

int cmdRecover(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string output, directory;
    bool all = false, paths = false, debug = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o" && i + 1 < args.size())
            output = args[++i];
        else if (a == "-d" && i + 1 < args.size())
            directory = args[++i];
        else if (a == "--all")
            all = true;
        else if (a == "--paths")
            paths = true;
        else if (a == "--debug")
            debug = true;
        else if (a.starts_with("-") && a.size() > 1)
            return usageError("unknown option " + a);
        else
            positional.push_back(a);
    }
    if (all) {
        if (positional.size() != 1 || directory.empty() || !output.empty())
            return usageError("recover VOLUME --all -d DIR [--paths]");
        auto volume = resolveVolumeArgument(positional[0]);
        return volume ? recoverAll(*volume, directory, paths) : kExitFailed;
    }
    if (positional.size() != 2 || output.empty() || !directory.empty())
        return usageError("recover VOLUME TARGET -o FILE");
    auto volume = resolveVolumeArgument(positional[0]);
    return volume ? recoverOne(*volume, positional[1], output, debug) : kExitFailed;
}

} // namespace vandrel::cli
