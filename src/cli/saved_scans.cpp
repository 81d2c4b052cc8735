// SPDX-License-Identifier: Apache-2.0
#include "cli/saved_scans.h"

#include "platform/date_time.h"
#include "platform/text.h"
#include "platform/version.h"

#include <cstdio>

namespace vandrel::cli {

list::SavedScan savedScanOf(const scan::ScanRequest& request, platform::Volume& volume,
                            std::vector<scan::FoundFile> rows, bool stopped, bool incomplete) {
    list::SavedScan saved;
    saved.volumeName = request.drive;
    saved.pathRoot = request.pathRoot.empty() ? request.drive : request.pathRoot;
    if (auto identity = list::identityOf(volume))
        saved.identity = *identity;
    saved.deep = request.deep || request.carve;
    saved.carve = request.carve;
    saved.retrieveTree = request.retrieveTree;
    saved.stopped = stopped;
    saved.incomplete = incomplete;
    saved.savedAt = platform::fileTimeToIso8601(platform::fileTimeNow());
    saved.program = std::string("vandrel ") + platform::kVersion;
    saved.rows = std::move(rows);
    return saved;
}

std::optional<std::string> notTheSavedVolume(const list::SavedScan& saved, platform::Volume& volume) {
    auto identity = list::identityOf(volume);
    if (!identity)
        return "its boot sector cannot be read (" + identity.error().message + ")";
    std::string difference = saved.identity.differenceFrom(*identity);
    if (difference.empty())
        return std::nullopt;
    return difference;
}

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
