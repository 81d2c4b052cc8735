// SPDX-License-Identifier: Apache-2.0
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace vandrel::platform {

void closeDescriptor(int fd) {
    ::close(fd);
}

bool forceDirectories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

int directoryWriteError(const std::string& path) {
    return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

std::string userStateDirectory() {
    // The XDG base directories: an installed program's own directory is not the user's to write.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && home[0] == '/' ? home : ".") + "/.local/state";
    }
    return base + "/vandrel/";
}

} // namespace vandrel::platform
