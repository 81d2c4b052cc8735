// SPDX-License-Identifier: Apache-2.0
#include "cli/saved_scans.h"

#include "platform/text.h"

#include <cstdio>

namespace vandrel::cli {

// Writes a scan through list::saveScan and reports the outcome on stderr, escaping control
// characters in the message and path. `quiet` drops the row count line, but a failure is still
// printed.
bool saveScanFile(const std::string& path, const list::SavedScan& saved, bool quiet) {
    if (auto failed = list::saveScan(path, saved)) {
        std::fprintf(stderr, "vandrel-cli: the scan is not saved: %s\n", platform::escapeControls(failed->message).c_str());
        return false;
    }
    if (!quiet)
        std::fprintf(stderr, "vandrel-cli: %zu rows saved to %s\n", saved.rows.size(),
                     platform::escapeControls(path).c_str());
    return true;
}

} // namespace vandrel::cli
