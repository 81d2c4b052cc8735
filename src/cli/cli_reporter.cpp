// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_reporter.h"

#include "cli/interrupt.h"

#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "recovery/debug_output.h"
#include "recovery/output_file.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace vandrel::cli {

// Carries what a scan says to standard error and, through the optional callbacks onRow and
// onLabel, hands its rows and labels to the command that runs it. Log and tell print whole lines,
// while progress redraws one line in place on a terminal; m_progressShown records that such a line
// is up, so that clearProgress can wipe it before other text is written. Debug dumps go through
// file-level state shared by all reporters: setDebugDirectory, then prepareDebugDirectory, must
// have run before writeDebugFile can store anything.
CliReporter::CliReporter(bool debug) : m_debug(debug), m_terminal(platform::standardErrorIsTerminal()) {}

CliReporter::~CliReporter() {
    clearProgress();
}

void CliReporter::clearProgress() {
    // Only progress() sets the flag, and it returns early without a terminal, so the escape
    // sequence never lands in a redirected log.
    if (m_progressShown) {
        std::fputs("\r\033[K", stderr);
        m_progressShown = false;
    }
}

void CliReporter::Log(const std::string& message, platform::Severity severity) {
    if (severity == platform::Severity::Error)
        m_sawError = true;
    // Quiet wins over debug: with both on, a Detail message passes the first test and is still
    // dropped by the second.
    bool trouble = severity == platform::Severity::Error || severity == platform::Severity::Warning;
    if ((severity == platform::Severity::Detail && !m_debug) || (m_quiet && !trouble))
        return;
    clearProgress();
    // Names from the volume reach the log: none may drive the terminal.
    std::fprintf(stderr, "%s | %s\n", platform::formatGeneral(platform::nowLocal()).c_str(),
                 platform::escapeControls(message).c_str());
}

// Folds line breaks into single spaces: "a\r\n\r\nb" gives "a b", since a break adds nothing after
// a space. Leading breaks vanish and trailing spaces are trimmed.
static std::string oneLine(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
            continue;
        }
        out += text[i];
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The window's box captions, so that a line reads as the box would.
static const char* caption(platform::Severity severity) {
    switch (severity) {
    case platform::Severity::Error: return "Error";
    case platform::Severity::Warning: return "Warning";
    default: return "Information";
    }
}

void CliReporter::tell(platform::Severity severity, const std::string& text) {
    if (severity == platform::Severity::Error)
        m_sawError = true;
    if (m_quiet && severity != platform::Severity::Error && severity != platform::Severity::Warning)
        return;
    clearProgress();
    std::fprintf(stderr, "[%s] %s\n", caption(severity), platform::escapeControls(oneLine(text)).c_str());
}

bool CliReporter::ask(const std::string&) {
    return false;
}

void CliReporter::progress(const std::string& status) {
    if (!m_terminal || m_quiet)
        return;
    // A line wider than the terminal would wrap, and the next redraw would not cover it.
    std::string line = platform::escapeControls(status);
    // The length is counted in bytes, so at 80 columns a line of 80 bytes or more is cut to a
    // prefix of at most 79. A width of 0 or 1 leaves it whole.
    const int columns = platform::standardErrorColumns();
    if (columns > 1 && line.size() >= static_cast<std::size_t>(columns))
        line = platform::utf8Prefix(line, static_cast<std::size_t>(columns) - 1u);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    m_progressShown = true;
}

void CliReporter::advance(const std::string& status, std::uint64_t done, std::uint64_t total) {
    if (!m_terminal || m_quiet)
        return;
    auto now = std::chrono::steady_clock::now();
    // The first call after construction or scanEnded fixes the baseline for the rate. Later calls
    // within 100 ms of the last drawing are skipped, unless a log line has wiped the progress
    // line: then it is redrawn at once.
    if (!m_counting) {
        m_counting = true;
        m_started = now;
        m_doneAtStart = done;
    } else if (m_progressShown && now - m_drawn < std::chrono::milliseconds(100)) {
        return;
    }
    m_drawn = now;
    std::string line = status;
    if (total > 0 && done <= total) {
        line += "  -  " + std::to_string(done * 100 / total) + " %";
        double seconds = std::chrono::duration<double>(now - m_started).count();
        // From 500 done at the start to 1500 of 4000 after 2 seconds: 37 %, 500/s, 2500 left, so
        // "0:05 left". Requiring progress since the start also keeps the rate above zero for the
        // division.
        if (seconds >= 1 && done > m_doneAtStart) {
            double rate = static_cast<double>(done - m_doneAtStart) / seconds;
            auto left = static_cast<std::uint64_t>(static_cast<double>(total - done) / rate);
            char text[96];
            std::snprintf(text, sizeof text, ", %.0f/s, %llu:%02llu left", rate,
                          static_cast<unsigned long long>(left / 60), static_cast<unsigned long long>(left % 60));
            line += text;
        }
    }
    progress(line);
}

bool CliReporter::stopRequested() {
    return interrupted();
}

void CliReporter::scanEnded(bool) {
    // The next advance() takes a fresh baseline, so a second scan with this reporter is not timed
    // from the first.
    m_counting = false;
    clearProgress();
}

void CliReporter::setLabel(scan::DriveLabel label, const std::string& caption) {
    if (onLabel)
        onLabel(label, caption);
}

namespace {
std::string g_debugDirectory;
// The debug directory as it was checked, held open while the command runs so that the dumps go
// where the check was made, and the guard that checked it.
struct DebugTarget {
    recovery::Directory directory;
    std::unique_ptr<recovery::OutputGuard> guard;
};
std::optional<DebugTarget> g_debugTarget;
} // namespace

void setDebugDirectory(const std::string& directory) {
    g_debugDirectory = directory;
}

std::optional<std::string> prepareDebugDirectory(const std::string& examinedVolume) {
    // Dropped first, so that a refusal below leaves no target from an earlier call.
    g_debugTarget.reset();
    std::string directory = g_debugDirectory.empty() ? "." : g_debugDirectory;
    auto guard = std::make_unique<recovery::OutputGuard>(examinedVolume);
    // The working directory (the default) may well be on the volume being examined: checked
    // before anything is made.
    if (auto refused = guard->pathRefusal(directory))
        return "nothing written to the debug directory " + directory + ": " + *refused;
    if (!platform::forceDirectories(directory))
        return "cannot make the debug directory " + directory + ": " + std::strerror(errno);
    if (int error = platform::directoryWriteError(directory))
        return "cannot write debug dumps to " + directory + ": " + std::strerror(error);
    auto held = recovery::Directory::open(directory);
    if (!held)
        return "cannot write debug dumps to " + directory + ": " + held.error().message;
    // Again, now that it is held: the path may have led elsewhere meanwhile.
    if (auto refused = guard->directoryRefusal(*held))
        return "nothing written to the debug directory " + directory + ": " + *refused;
    // Set only after every check has passed; the guard is kept because each later write is checked
    // with it again.
    g_debugTarget = DebugTarget{std::move(*held), std::move(guard)};
    return std::nullopt;
}

platform::WriteOutcome CliReporter::writeDebugFile(const std::string& fileName, std::span<const std::uint8_t> bytes) {
    if (!g_debugTarget)
        return platform::WriteOutcome{0, ENOTSUP};
    auto written = recovery::writeSmallFile(*g_debugTarget->guard, g_debugTarget->directory, fileName, bytes);
    // The failure is logged as a warning, which quiet mode lets through. An error without a code
    // becomes EIO, because 0 in the outcome stands for success.
    if (!written) {
        Log("Warning : " + written.error().message, platform::Severity::Warning);
        return platform::WriteOutcome{0, written.error().code != 0 ? written.error().code : EIO};
    }
    return platform::WriteOutcome{written->bytes, 0};
}

std::string CliReporter::debugDirectory() {
    if (g_debugDirectory.empty())
        return "";
    // "dumps" becomes "dumps/", ready to have a file name appended; a path that already ends in a
    // slash is unchanged.
    return g_debugDirectory.ends_with('/') ? g_debugDirectory : g_debugDirectory + "/";
}

void CliReporter::addRow(const scan::FoundFile& file) {
    if (onRow)
        onRow(file);
}

} // namespace vandrel::cli
