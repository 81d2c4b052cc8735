// SPDX-License-Identifier: Apache-2.0
// A ScanReporter that remembers everything the core reports, for tests to read.
#pragma once

#include "list/found_rows.h"
#include "scan/scan_engine.h"

#include <map>
#include <string>
#include <vector>

namespace vandrel::testing {

// Takes the place of a user interface while the scan core runs: what the core reports is stored in
// public members for a test to read, and its questions are answered from values the test sets
// beforehand. Messages, boxes and progress lines pile up over the reporter's life, while the file
// list starts afresh with each listing. The query methods at the end search the stored messages.
class RecordingReporter : public scan::ScanReporter {
public:
    struct Line {
        std::string text;
        platform::Severity severity;
    };
    struct Box {
        platform::Severity severity;
        std::string text;
    };
    std::vector<Line> lines;
    std::vector<Box> boxes;
    // Holds the latest caption of each label; earlier ones are overwritten.
    std::map<scan::DriveLabel, std::string> labels;
    int started = 0, ended = 0;
    std::vector<std::string> progressLines;
    std::vector<scan::FoundFile> files;
    std::vector<list::Row> rows;
    bool headerFixed = false;
    bool warnings = false;
    bool debug = false;
    bool answerYes = false;
    std::string debugDir;

    void Log(const std::string& message, platform::Severity severity) override { lines.push_back({message, severity}); }
    void tell(platform::Severity severity, const std::string& text) override { boxes.push_back({severity, text}); }
    bool ask(const std::string& question) override {
        // A question is kept among the boxes as Info, so a test finds it in order with the told
        // messages. The answer is no unless answerYes was set.
        boxes.push_back({platform::Severity::Info, question});
        return answerYes;
    }
    void progress(const std::string& status) override { progressLines.push_back(status); }
    void scanStarted() override { ++started; }
    void scanEnded(bool listedAny) override {
        ++ended;
        headerFixed = listedAny;
    }
    void setLabel(scan::DriveLabel label, const std::string& caption) override { labels[label] = caption; }
    bool showWarnings() override { return warnings; }
    bool debugMode() override { return debug; }
    std::string debugDirectory() override { return debugDir; }
    void listingStarted() override {
        // Both lists are emptied together because addRow fills them in step: files[i] and rows[i]
        // describe the same file.
        files.clear();
        rows.clear();
    }
    void addRow(const scan::FoundFile& file) override {
        files.push_back(file);
        rows.push_back(list::makeRow(file));
    }

    std::vector<std::string> texts(bool withBlue = true) const {
        std::vector<std::string> out;
        // Passing false leaves out the Detail lines; the rest keep the order in which they were
        // logged.
        for (const Line& l : lines)
            if (withBlue || l.severity != platform::Severity::Detail)
                out.push_back(l.text);
        return out;
    }
    bool loggedStarting(const std::string& prefix, platform::Severity severity) const {
        // Text and severity have to match on the same line; the right text at another severity
        // does not count.
        for (const Line& l : lines)
            if (l.text.starts_with(prefix) && l.severity == severity)
                return true;
        return false;
    }
    bool logged(const std::string& text, platform::Severity severity) const {
        for (const Line& l : lines)
            if (l.text == text && l.severity == severity)
                return true;
        return false;
    }
};

} // namespace vandrel::testing
