// SPDX-License-Identifier: Apache-2.0
#include "platform/files.h"
#include "platform/win32.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vandrel::platform {

WriteOutcome writeWholeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    WriteOutcome outcome;
    HANDLE file = CreateFileW(windows::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        outcome.error = windows::errnoOf(GetLastError());
        return outcome;
    }
    while (outcome.bytesWritten < bytes.size()) {
        const auto count = static_cast<DWORD>(std::min<std::uint64_t>(bytes.size() - outcome.bytesWritten, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + outcome.bytesWritten, count, &written, nullptr) || written == 0) {
            outcome.error = windows::errnoOf(GetLastError());
            break;
        }
        outcome.bytesWritten += written;
    }
    if (!CloseHandle(file) && outcome.error == 0)
        outcome.error = windows::errnoOf(GetLastError());
    return outcome;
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
    return (local && *local ? windows::narrow(local) : std::string(".")) + "\\vandrel\\";
}

} // namespace vandrel::platform
