// SPDX-License-Identifier: Apache-2.0
// Recovering many files at once into one directory: each under its own name (or its rebuilt
// directories), none over another or over what the directory holds, each with its receipt entry.
#pragma once

#include "platform/volume.h"
#include "recovery/output_file.h"
#include "recovery/receipt.h"
#include "scan/found_file.h"
#include "scan/scan_engine.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vandrel::recovery {

// Why a file only the change journal names is not recovered.
inline constexpr const char* kKnownOnly =
    "known only from the change journal: no File Record says where its contents were, nothing to recover";

struct BatchOptions {
    bool paths = false; // under their rebuilt directories (unknown parts under "_unknown")
    // Before each file, with its place in the batch and the bytes of the files before it: false
    // stops the batch there (an interruption, a cancel).
    std::function<bool(const scan::FoundFile& file, std::size_t index, std::uint64_t bytesBefore,
                       std::uint64_t bytesTotal)>
        beforeFile;
    // Each file's receipt entry as soon as it is settled; false (it could not be kept) stops the batch.
    std::function<bool(const ReceiptEntry& entry)> receipt;
    // The files are a shadow copy's: one in use there is recovered as it was.
    bool inUseToo = false;
};

struct BatchSummary {
    std::size_t written = 0, incomplete = 0, failed = 0;
    std::size_t attempted = 0; // fewer than the files given when the batch was stopped
    bool receiptLost = false;
};

// The files as a scan listed them, into `root` (named `rootShown` in the log). The volume state
// is the scan's.
BatchSummary recoverFiles(const std::vector<scan::FoundFile>& found, Directory root, const std::string& rootShown,
                          scan::VolumeState& state, scan::ScanReporter& reporter,
                          const BatchOptions& options);

} // namespace vandrel::recovery
