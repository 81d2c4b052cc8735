// SPDX-License-Identifier: Apache-2.0
// The activity log: time-stamped lines in six colours, and the rich-text copy that debug mode
// keeps in LOG.RTF.
#pragma once

#include "platform/reporting.h"

#include <QString>
#include <QTextEdit>
#include <cstdint>
#include <vector>

namespace vandrel::app {

// The log's six colours, as 0x00BBGGRR values.
enum class LogColour : std::uint32_t {
    clBlack = 0x000000,
    clGreen = 0x008000,
    clBlue = 0xFF0000,
    clRed = 0x0000FF,
    clMaroon = 0x000080,
    clGray = 0x808080,
};

// Each severity the core reports has its colour.
LogColour colourOf(platform::Severity severity);

struct LogLine {
    QString stamp;
    QString message;
    LogColour colour;
};

// An RTF document of the lines: the stamp and " | " in black, the message in its colour.
QByteArray logAsRtf(const std::vector<LogLine>& lines);
// The same in pieces, for a file that grows a line at a time: the header, one line, and the end
// that each append rewrites.
QByteArray rtfHeader();
QByteArray rtfLine(const LogLine& line);
inline constexpr char kRtfEnd[] = "}\n";

class LogPane : public QTextEdit {
    Q_OBJECT
public:
    explicit LogPane(QWidget* parent);
    void appendLine(const LogLine& line);
    const std::vector<LogLine>& lines() const { return m_lines; }

signals:
    void lineAppended();

private:
    std::vector<LogLine> m_lines;
};

} // namespace vandrel::app
