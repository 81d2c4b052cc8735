// SPDX-License-Identifier: Apache-2.0
#include "app/log_pane.h"

#include <QScrollBar>
#include <QTextCursor>

namespace vandrel::app {

// Aside, and a value outside the enumeration, leave the switch and get the gray below it.
LogColour colourOf(platform::Severity severity) {
    switch (severity) {
    case platform::Severity::Info: return LogColour::clBlack;
    case platform::Severity::Success: return LogColour::clGreen;
    case platform::Severity::Detail: return LogColour::clBlue;
    case platform::Severity::Warning: return LogColour::clMaroon;
    case platform::Severity::Error: return LogColour::clRed;
    case platform::Severity::Aside: break;
    }
    return LogColour::clGray;
}

static QColor qtColour(LogColour colour) {
    // Red is the lowest byte, so clMaroon, 0x000080, gives red 128, and clBlue, 0xFF0000, gives
    // blue 255.
    auto v = static_cast<std::uint32_t>(colour); // 0x00BBGGRR
    return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

LogPane::LogPane(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setUndoRedoEnabled(false);
    // The log's colours are chosen for a white page: under a dark desktop theme it stays one.
    QPalette page = palette();
    page.setColor(QPalette::Base, Qt::white);
    page.setColor(QPalette::Text, Qt::black);
    setPalette(page);
}

void LogPane::appendLine(const LogLine& line) {
    // Stored before lineAppended is emitted, so that a slot reading lines() finds the new line
    // there.
    m_lines.push_back(line);
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setForeground(Qt::black);
    // An empty document already has one block; inserting another would leave a blank first line.
    if (!document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line.stamp + " | ", format);
    format.setForeground(qtColour(line.colour));
    cursor.insertText(line.message, format);
    // The caret after the end, and the newest line in view.
    setTextCursor(cursor);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    emit lineAppended();
}

static QByteArray rtfEscape(const QString& text) {
    QByteArray out;
    for (QChar c : text) {
        ushort u = c.unicode();
        if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u >= 0x20 && u < 0x80) {
            out += static_cast<char>(u);
        } else {
            // RTF's \uN takes a signed 16-bit number, then one fallback character.
            out += "\\u" + QByteArray::number(static_cast<short>(u)) + "?";
        }
    }
    return out;
}

namespace {
// The order is the numbering: entry i is \cf i+1 in rtfLine, and rtfHeader writes the table in the
// same order.
const LogColour kRtfColours[] = {LogColour::clBlack, LogColour::clGreen,  LogColour::clBlue,
                                 LogColour::clRed,   LogColour::clMaroon, LogColour::clGray};
} // namespace

QByteArray rtfHeader() {
    // The bare semicolon is colour 0, the reader's default, so the listed colours start at 1. The
    // outermost brace stays open until kRtfEnd.
    QByteArray rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Tahoma;}}{\\colortbl;";
    for (LogColour c : kRtfColours) {
        QColor q = qtColour(c);
        rtf += "\\red" + QByteArray::number(q.red()) + "\\green" + QByteArray::number(q.green()) + "\\blue" +
               QByteArray::number(q.blue()) + ";";
    }
    return rtf + "}\\f0\\fs18\n";
}

QByteArray rtfLine(const LogLine& line) {
    // A colour not in the table stays black. clMaroon, at i = 4, gives \cf5.
    int index = 1;
    for (int i = 0; i < 6; ++i)
        if (kRtfColours[i] == line.colour)
            index = i + 1;
    // The space after each \cf number ends the control word and is not shown.
    return "\\cf1 " + rtfEscape(line.stamp + " | ") + "\\cf" + QByteArray::number(index) + " " +
           rtfEscape(line.message) + "\\par\n";
}

// Gives the same bytes as the pieces joined, so a file written whole can later grow by rtfLine
// over its kRtfEnd.
QByteArray logAsRtf(const std::vector<LogLine>& lines) {
    QByteArray rtf = rtfHeader();
    for (const LogLine& line : lines)
        rtf += rtfLine(line);
    return rtf + kRtfEnd;
}

} // namespace vandrel::app
