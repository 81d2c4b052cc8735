// Recovering one listed file: read its record again, check it is still deleted, gather its
// times, name and path, and assemble its contents. Writing them out is a separate step, so the
// window can show its details dialog and save dialog in between. No UI here.
#pragma once

#include "ntfs/data_runs.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/reporting.h"
#include "platform/volume.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <string>

namespace vandrel::recovery {

struct RecoveredFile {
    std::uint64_t location = 0;
    std::string name;   // UTF-8, as on the volume (or "UntitledFile.xxx")
    std::string path;   // parent path + "\", empty without $FILE_NAME
    LocalDateTime creation, change;
    std::uint64_t changeFileTime = 0; // raw, 0 when the record had no $STANDARD_INFORMATION
    bool hasTimes = false;
    ContentBuffer content;
    std::vector<ntfs::StreamContents::Gap> unreadable;
    bool complete() const { return unreadable.empty(); }
    std::string extension() const;
};

struct RecoverOptions {
    // The recovery rebuilds the PathCache for its lookup; a batch that already holds the
    // scan's resolved paths keeps them instead.
    bool keepPathCache = false;
};

// Steps from the "Attempting to restore" line to the assembled contents, with their log lines
// and boxes. Nothing when the recovery ended with an error (already logged and shown).
std::optional<RecoveredFile> recoverRecord(std::uint64_t location, VolumeState& state, VolumeOpener& opener,
                                           Reporter& reporter, const RecoverOptions& options = {});

// Writes the contents to `path`, replacing any file there, and logs the outcome: the bytes
// written, then success, an incomplete file, or the error that stopped the write.
WriteOutcome writeRecoveredFile(const RecoveredFile& file, const std::string& path, Reporter& reporter);

} // namespace vandrel::recovery
