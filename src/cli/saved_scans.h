// SPDX-License-Identifier: Apache-2.0
// The command line's side of saved scans: what goes into one, and whether a volume opened now
// is the one a saved scan was made of.
#pragma once

#include "list/saved_scan.h"
#include "platform/volume.h"
#include "scan/scan_engine.h"

#include <optional>
#include <string>
#include <vector>

namespace vandrel::cli {

// The scan as it ran on `volume` (the opened volume it read), with the rows it listed.
list::SavedScan savedScanOf(const scan::ScanRequest& request, platform::Volume& volume,
                            std::vector<scan::FoundFile> rows, bool stopped, bool incomplete);

// Why `volume` is not the volume `saved` was made of ("its size is ..."); nothing when it is.
std::optional<std::string> notTheSavedVolume(const list::SavedScan& saved, platform::Volume& volume);

// Saves, and says on standard error where or why not. False when it could not.
bool saveScanFile(const std::string& path, const list::SavedScan& saved, bool quiet);

} // namespace vandrel::cli
