// SPDX-License-Identifier: Apache-2.0
#include "recovery/output_file.h"

#include "image/source.h"
#include "platform/volume.h"

#include <filesystem>
#include <utility>

namespace vandrel::recovery {

Directory::~Directory() {
    close();
}

// A default Directory supplies the system's "no handle" value (null on Windows, -1 elsewhere), so
// the moved-from object no longer refers to the handle.
Directory::Directory(Directory&& other) noexcept
    : m_handle(std::exchange(other.m_handle, Directory().m_handle)), m_path(std::move(other.m_path)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    // Moving an object onto itself would otherwise close the very handle it is to keep.
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, Directory().m_handle);
        m_path = std::move(other.m_path);
    }
    return *this;
}

OutputGuard::OutputGuard(const std::string& examinedVolume)
    : OutputGuard(image::sourceFiles(platform::parseVolumeName(examinedVolume).path)) {}

std::optional<std::string> OutputGuard::pathRefusal(const std::string& directory) const {
    // (Paths are UTF-8 on every system; Windows' narrow paths are not.)
    std::error_code ec;
    std::filesystem::path existing = std::filesystem::absolute(std::filesystem::u8path(directory), ec);
    // Climbs to the nearest directory that exists: for "/mnt/a/b" with only "/mnt" there, it stops
    // at "/mnt". The second condition ends the climb at the root.
    while (!std::filesystem::is_directory(existing, ec) && existing.has_relative_path())
        existing = existing.parent_path();
    const std::u8string text = existing.u8string();
    auto opened = Directory::open(std::string(text.begin(), text.end()));
    return opened ? directoryRefusal(*opened) : std::nullopt;
}


StagedFile::StagedFile(const Directory& dir, int fd, std::string tempName, std::string finalName)
    : m_dir(&dir), m_fd(fd), m_tempName(std::move(tempName)), m_finalName(std::move(finalName)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : m_dir(other.m_dir), m_fd(other.m_fd), m_tempName(std::move(other.m_tempName)),
      m_finalName(std::move(other.m_finalName)), m_committed(other.m_committed) {
    // The moved-from object counts as committed and has no descriptor, so the temporary file has a
    // single owner.
    other.m_dir = nullptr;
    other.m_fd = -1;
    other.m_committed = true;
}

std::pair<std::string, std::string> splitOutputPath(const std::string& path) {
#ifdef _WIN32
    // "C:name" is "name" in drive C's current directory; "C:\name" and "C:/name" in its root.
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    std::size_t slash = path.find_last_of("/\\");
    if (drive && (slash == std::string::npos || slash <= 2)) {
        // "C:\name" keeps its slash and gives "C:\" and "name"; "C:name" gives "C:" and "name".
        std::size_t cut = slash == 2 ? 3 : 2;
        return {path.substr(0, cut), path.substr(cut)};
    }
#else
    std::size_t slash = path.rfind('/');
#endif
    if (slash == std::string::npos)
        return {".", path};
    // "/name" must give "/": the general case below would leave the directory empty.
    if (slash == 0)
        return {path.substr(0, 1), path.substr(1)};
    // "dir/" gives "dir" and an empty name, which writeRecoveredFile() turns down.
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace vandrel::recovery
