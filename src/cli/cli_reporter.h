// SPDX-License-Identifier: Apache-2.0
// The CLI's side of the reporting interfaces: log lines to stderr as the log pane shows them,
// boxes as plain lines, questions answered without asking, a progress line on a terminal.
#pragma once

#include "scan/scan_engine.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace vandrel::cli {

// Where --debug writes its dumps: --debug-dir, or the current directory. Made when missing,
// then held open for the dumps; the reason when it cannot be written to, or lies on the
// examined volume.
void setDebugDirectory(const std::string& directory);
std::optional<std::string> prepareDebugDirectory(const std::string& examinedVolume);

class CliReporter : public scan::ScanReporter {
public:
    explicit CliReporter(bool debug);
    ~CliReporter() override;

    void Log(const std::string& message, platform::Severity severity) override;
    void tell(platform::Severity severity, const std::string& text) override;
    // Nobody to ask: the answer is no.
    bool ask(const std::string& question) override;
    void progress(const std::string& status) override;
    // The status, then how far, how fast and how long still, redrawn at most ten times a second.
    void advance(const std::string& status, std::uint64_t done, std::uint64_t total) override;
    bool stopRequested() override;

    void scanEnded(bool listedAny) override;
    void setLabel(scan::DriveLabel label, const std::string& caption) override;
    bool showWarnings() override { return m_warnings; }
    bool debugMode() override { return m_debug; }
    std::string debugDirectory() override;
    // Into the directory prepareDebugDirectory checked and holds; nothing without it.
    platform::WriteOutcome writeDebugFile(const std::string& fileName, std::span<const std::uint8_t> bytes) override;
    void addRow(const scan::FoundFile& file) override;

    void setWarnings(bool on) { m_warnings = on; }
    // Only warnings and errors, and no progress line.
    void setQuiet(bool on) { m_quiet = on; }
    std::function<void(const scan::FoundFile&)> onRow;
    std::function<void(scan::DriveLabel, const std::string&)> onLabel;
    bool sawError() const { return m_sawError; }

private:
    void clearProgress();
    bool m_debug;
    bool m_warnings = false;
    bool m_quiet = false;
    bool m_terminal;
    bool m_progressShown = false;
    bool m_sawError = false;
    std::chrono::steady_clock::time_point m_started, m_drawn;
    std::uint64_t m_doneAtStart = 0;
    bool m_counting = false;
};

} // namespace vandrel::cli
