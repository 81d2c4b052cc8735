// SPDX-License-Identifier: Apache-2.0
// How the core talks to whoever drives it (the window or the CLI): coloured log lines and modal
// message boxes. The window shows boxes; the CLI logs them and answers questions itself.
#pragma once

#include <cstdint>
#include <string>

namespace vandrel::platform {

// The log's six colours, as 0x00BBGGRR values.
enum class LogColour : std::uint32_t {
    clBlack = 0x000000,
    clGreen = 0x008000,
    clBlue = 0xFF0000,
    clRed = 0x0000FF,
    clMaroon = 0x000080,
    clGray = 0x808080,
};

// The icon decides the caption: "Error", "Warning" or "Information".
enum class BoxIcon { Error, Warning, Information };
const char* boxCaption(BoxIcon icon);

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void Log(const std::string& message, LogColour colour) = 0;
    // A modal box with an OK button; returns once it is closed.
    virtual void showBox(BoxIcon icon, const std::string& text) = 0;
    // A modal Yes/No box; true for Yes.
    virtual bool askYesNo(BoxIcon icon, const std::string& text) = 0;
};

} // namespace vandrel::platform
