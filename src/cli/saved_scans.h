// SPDX-License-Identifier: Apache-2.0
// The command line's side of saved scans: saving one with a line on standard error.
#pragma once

#include "list/saved_scan.h"

#include <string>

namespace vandrel::cli {

// Saves, and says on standard error where or why not. False when it could not.
bool saveScanFile(const std::string& path, const list::SavedScan& saved, bool quiet);

} // namespace vandrel::cli
