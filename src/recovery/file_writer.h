// SPDX-License-Identifier: Apache-2.0
// Writing a recovered file out: its contents streamed from the volume in large reads, every byte
// accounted for (read, sparse or missing), under a temporary name until the file is whole, and
// never onto the examined volume.
#pragma once

#include "recovery/recovery_engine.h"

#include <functional>
#include <string>
#include <vector>

namespace vandrel::recovery {

class Directory;
class OutputGuard;

// Overwritten: every byte written, but some from clusters given to other data since the deletion.
// Unverified: every byte read, but whether its clusters were reused could not be told.
enum class RecoveryStatus { Complete, Incomplete, Overwritten, Unverified, Failed };
const char* statusText(RecoveryStatus status); // "complete", "incomplete", "overwritten", "unverified", "failed"

// What a write made of a file: every byte of it read, sparse or missing.
struct WriteResult {
    RecoveryStatus status = RecoveryStatus::Failed;
    std::string reason;         // why it is incomplete or failed
    std::string output;         // the name it was written under (last component), empty if none
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t sparseBytes = 0;
    std::vector<ntfs::StreamExtent> missing;
    std::vector<ntfs::StreamExtent> overwritten;
    std::string sha256;         // of the written file, when asked for
    bool ok() const { return status != RecoveryStatus::Failed; }
};

struct WriteOptions {
    bool replaceExisting = true; // false: nothing is replaced; a taken name moves to the next alternative
    // Without replacing: the name to try after `attempt` (2, 3, ...) names were found taken.
    std::function<std::string(int attempt)> alternativeName;
    bool hash = false;
    bool setModificationTime = false; // to the record's change time, when it has one
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Appended to the warning and error lines, so that a batch says which file they are about.
    std::string context;
    // A batch's own guard, which remembers what it learnt; without one, each write makes its own.
    const OutputGuard* guard = nullptr;
};

// Every file the examined volume is read from: what the state's volume lists, or what its name
// names when no volume is open.
std::vector<std::string> examinedFiles(const scan::VolumeState& state);

// Writes the contents to `path` (never onto the examined volume; see output_file.h), under a
// temporary name first, and logs the outcome: the bytes written, then success, an incomplete
// file with its missing ranges, or the error that stopped the write.
WriteResult writeRecoveredFile(const RecoveredFile& file, const std::string& path, const scan::VolumeState& state,
                               platform::Reporter& reporter,
                               const WriteOptions& options = {});

// The same into an open directory, under `name` (one component, already made safe).
WriteResult writeRecoveredFileAt(const RecoveredFile& file, const Directory& dir, const std::string& name,
                                 const std::string& shownPath, const scan::VolumeState& state,
                                 platform::Reporter& reporter,
                                 const WriteOptions& options = {});

// The contents to an open descriptor (standard output), in order, zeros for holes.
WriteResult writeRecoveredStream(const RecoveredFile& file, int fd, const scan::VolumeState& state,
                                 platform::Reporter& reporter,
                                 const WriteOptions& options = {});

} // namespace vandrel::recovery
