// SPDX-License-Identifier: Apache-2.0
// A ScanReporter that remembers everything the core reports, for tests to read.
#pragma once

#include "list/found_rows.h"
#include "scan/scan_engine.h"

#include <map>
#include <string>
#include <vector>

namespace vandrel::testing {

class RecordingReporter : public scan::ScanReporter {
public:
    struct Line {
        std::string text;
        platform::LogColour colour;
    };
    struct Box {
        platform::BoxIcon icon;
        std::string text;
    };
    std::vector<Line> lines;
    std::vector<Box> boxes;
    std::map<scan::DriveLabel, std::string> labels;
    std::vector<std::pair<bool, bool>> enableCalls;
    std::vector<scan::FoundFile> files;
    std::vector<list::Row> rows;
    bool headerFixed = false;
    bool warnings = false;
    bool debug = false;
    bool answerYes = false;
    std::string debugDir;
    int progressPoints = 0;

    void Log(const std::string& message, platform::LogColour colour) override { lines.push_back({message, colour}); }
    void showBox(platform::BoxIcon icon, const std::string& text) override { boxes.push_back({icon, text}); }
    bool askYesNo(platform::BoxIcon icon, const std::string& text) override {
        boxes.push_back({icon, text});
        return answerYes;
    }
    void ChangeUIEnableStatus(bool enabled, bool hideGrid) override { enableCalls.emplace_back(enabled, hideGrid); }
    void setLabel(scan::DriveLabel label, const std::string& caption) override { labels[label] = caption; }
    void processMessages() override { ++progressPoints; }
    bool showWarnings() override { return warnings; }
    bool debugMode() override { return debug; }
    std::string debugDirectory() override { return debugDir; }
    void clearRows() override {
        files.clear();
        rows.clear();
    }
    void resetSortToOffset() override {}
    void addRow(const scan::FoundFile& file) override {
        files.push_back(file);
        rows.push_back(list::makeRow(file));
    }
    void setHeaderFixed() override { headerFixed = true; }

    std::vector<std::string> texts(bool withBlue = true) const {
        std::vector<std::string> out;
        for (const Line& l : lines)
            if (withBlue || l.colour != platform::LogColour::clBlue)
                out.push_back(l.text);
        return out;
    }
    bool loggedStarting(const std::string& prefix, platform::LogColour colour) const {
        for (const Line& l : lines)
            if (l.text.starts_with(prefix) && l.colour == colour)
                return true;
        return false;
    }
    bool logged(const std::string& text, platform::LogColour colour) const {
        for (const Line& l : lines)
            if (l.text == text && l.colour == colour)
                return true;
        return false;
    }
};

} // namespace vandrel::testing
