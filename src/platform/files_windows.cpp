// SPDX-License-Identifier: Apache-2.0
#include "platform/files.h"
#include "platform/win32.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vandrel::platform {

// Serves the platform/files.h calls on Windows: incoming paths are widened before they reach the
// file system, and the state directory is narrowed on its way out.
void closeDescriptor(int fd) {
    _close(fd);
}

bool forceDirectories(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path directory(windows::widen(path));
    std::filesystem::create_directories(directory, ec);
    return std::filesystem::is_directory(directory, ec);
}

int directoryWriteError(const std::string& path) {
    return _waccess(windows::widen(path).c_str(), 2) == 0 ? 0 : errno;
}

std::string userStateDirectory() {
    // The user's local application data, as Windows programs keep theirs.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    // An unset and an empty variable are treated alike: both give ".\vandrel\" under the current
    // directory.
    return (local && *local ? windows::narrow(local) : std::string(".")) + "\\vandrel\\";
}

} // namespace vandrel::platform
