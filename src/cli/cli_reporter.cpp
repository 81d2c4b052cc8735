// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_reporter.h"

#include "platform/date_time.h"
#include "platform/files.h"

#include <unistd.h>

namespace vandrel::cli {

CliReporter::CliReporter(bool debug) : m_debug(debug), m_terminal(::isatty(STDERR_FILENO) == 1) {}

CliReporter::~CliReporter() {
    clearProgress();
}

void CliReporter::clearProgress() {
    if (m_progressShown) {
        std::fputs("\r\033[K", stderr);
        m_progressShown = false;
    }
}

void CliReporter::Log(const std::string& message, platform::Severity severity) {
    if (severity == platform::Severity::Error)
        m_sawError = true;
    if ((severity == platform::Severity::Detail && !m_debug) || m_quiet)
        return;
    clearProgress();
    std::fprintf(stderr, "%s | %s\n", platform::formatGeneral(platform::nowLocal()).c_str(), message.c_str());
}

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
    if (m_quiet && severity != platform::Severity::Error)
        return;
    clearProgress();
    std::fprintf(stderr, "[%s] %s\n", caption(severity), oneLine(text).c_str());
}

bool CliReporter::ask(const std::string&) {
    return false;
}

void CliReporter::progress(const std::string& status) {
    if (!m_terminal || m_quiet)
        return;
    std::fprintf(stderr, "\r\033[K%s", status.c_str());
    std::fflush(stderr);
    m_progressShown = true;
}

void CliReporter::scanEnded(bool) {
    clearProgress();
}

void CliReporter::setLabel(scan::DriveLabel label, const std::string& caption) {
    if (onLabel)
        onLabel(label, caption);
}

std::string CliReporter::debugDirectory() {
    return platform::executableDirectory() + "Debug/";
}

void CliReporter::addRow(const scan::FoundFile& file) {
    if (onRow)
        onRow(file);
}

} // namespace vandrel::cli
