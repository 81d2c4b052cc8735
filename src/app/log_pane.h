// SPDX-License-Identifier: Apache-2.0
// The activity log: time-stamped lines in six colours, and the rich-text copy that debug mode
// keeps in LOG.RTF.
#pragma once

#include "platform/reporting.h"

#include <QString>
#include <QTextEdit>
#include <vector>

namespace vandrel::app {

struct LogLine {
    QString stamp;
    QString message;
    platform::LogColour colour;
};

// An RTF document of the lines: the stamp and " | " in black, the message in its colour.
QByteArray logAsRtf(const std::vector<LogLine>& lines);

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
