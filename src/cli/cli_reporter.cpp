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

void CliReporter::Log(const std::string& message, platform::LogColour colour) {
    if (colour == platform::LogColour::clRed)
        m_sawError = true;
    if ((colour == platform::LogColour::clBlue && !m_debug) || m_quiet)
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

void CliReporter::showBox(platform::BoxIcon icon, const std::string& text) {
    if (icon == platform::BoxIcon::Error)
        m_sawError = true;
    if (m_quiet && icon != platform::BoxIcon::Error)
        return;
    clearProgress();
    std::fprintf(stderr, "[%s] %s\n", platform::boxCaption(icon), oneLine(text).c_str());
}

bool CliReporter::askYesNo(platform::BoxIcon, const std::string&) {
    return false;
}

void CliReporter::ChangeUIEnableStatus(bool enabled, bool) {
    if (enabled)
        clearProgress();
}

void CliReporter::setLabel(scan::DriveLabel label, const std::string& caption) {
    if (onLabel)
        onLabel(label, caption);
    if (label == scan::DriveLabel::LogLbl && m_terminal && !m_quiet) {
        std::fprintf(stderr, "\r\033[K%s", caption.c_str());
        std::fflush(stderr);
        m_progressShown = true;
    }
}

std::string CliReporter::debugDirectory() {
    return platform::executableDirectory() + "Debug/";
}

void CliReporter::addRow(const scan::FoundFile& file) {
    if (onRow)
        onRow(file);
}

} // namespace vandrel::cli
