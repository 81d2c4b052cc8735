// SPDX-License-Identifier: Apache-2.0
// The directories the program's own files go to (recovered files, debug dumps). The examined
// volume is never written: it is only ever opened through platform/volume.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vandrel::platform {

struct WriteOutcome {
    std::uint64_t bytesWritten = 0;
    int error = 0; // errno of the failing create or write, 0 on success
    bool ok() const { return error == 0; }
};

// Closes a descriptor of the C runtime (POSIX's, or the one Windows' C runtime hands out).
void closeDescriptor(int fd);

// Creates the directory and any missing parents; false when it does not exist afterwards.
bool forceDirectories(const std::string& path);

// 0 when the process may write in the directory, else the errno that says why not.
int directoryWriteError(const std::string& path);

// Where the program keeps what it writes for the user: $XDG_STATE_HOME/vandrel/, else
// ~/.local/state/vandrel/ (with a trailing "/").
std::string userStateDirectory();

} // namespace vandrel::platform
