// SPDX-License-Identifier: Apache-2.0
// How the core talks to whoever drives it (the window or the CLI): log lines by severity,
// messages the user must read, yes/no questions, and where long work stands. What each becomes
// on screen (colours, boxes, a terminal line) is the front end's business.
#pragma once

#include <cstdint>
#include <string>

namespace vandrel::platform {

enum class Severity : std::uint8_t {
    Info,    // what is being done, plain news
    Success, // a step that worked
    Detail,  // figures read on the way; worth showing only to someone debugging
    Warning, // something is wrong, and the work goes on
    Error,   // the work stopped
    Aside,   // the outcome of a look-up in the list, not of work on the volume
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void Log(const std::string& message, Severity severity) = 0;
    // A message the user must read before the work goes on. Lines are separated by "\r\n".
    virtual void tell(Severity severity, const std::string& text) = 0;
    // A yes/no question; true for yes. Asked only where either answer is safe.
    virtual bool ask(const std::string& question) = 0;
    // Where long work stands, as one line. Called often: also the front end's chance to keep
    // up with its own events.
    virtual void progress(const std::string& status) { (void)status; }
    // The same, for work that can be counted: `done` of `total` units (records, bytes).
    virtual void advance(const std::string& status, std::uint64_t done, std::uint64_t total) {
        (void)done;
        (void)total;
        progress(status);
    }
};

} // namespace vandrel::platform
