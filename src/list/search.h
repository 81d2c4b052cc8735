// SPDX-License-Identifier: Apache-2.0
// The name search and the offset search over the found-files rows, and the text folding both
// use. They report through ListUi: log lines as asides, progress, messages, the question, the
// lock of the window, the row to select and the control to focus.
#pragma once

#include "list/found_rows.h"
#include "platform/reporting.h"

#include <string>
#include <string_view>

namespace vandrel::list {

// Trims characters of code 32 and below at both ends, folds the accented letters of the table
// to plain capitals, turns every character outside "-", digits, letters, "\" and "_" into one
// space, and capitalises a-z. UTF-8 in; one output character per input character.
std::string NormalizeSearchText(std::string_view text);

// Whether `text` matches the shell-style `pattern` ("*" any run, "?" one character), each
// character compared as the search folds it (case and the accents of the table ignored); the
// characters the search turns into spaces are compared as they are.
bool matchesFolded(std::string_view pattern, std::string_view text);

enum class FocusTarget { FileNameSearchBtn, OffsetSearchBtn };

class ListUi : public platform::Reporter {
public:
    virtual void ChangeUIEnableStatus(bool enabled, bool hideGrid) = 0;
    virtual bool UIBusy() = 0;
    // Makes the row current, selected whole and scrolled into view.
    virtual void selectRow(std::size_t row) = 0;
    virtual void focus(FocusTarget target) = 0;
    virtual std::string fileNameEditText() = 0;
    virtual std::string offsetEditText() = 0;
};

// hasSender is false only for the search's own restart from line 1.
void ScannedFiles_FileNameSearchBtnClick(FoundRows& rows, ListUi& ui, bool hasSender);
void ScannedFiles_OffsetSearchBtnClick(FoundRows& rows, ListUi& ui);

// Key presses in the two edits: Enter (13) runs the search; true when the key was used.
bool ScannedFiles_FileNameEditKeyPress(FoundRows& rows, ListUi& ui, char key);
bool ScannedFiles_OffsetEditKeyPress(FoundRows& rows, ListUi& ui, char key);

} // namespace vandrel::list
