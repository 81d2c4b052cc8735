// SPDX-License-Identifier: Apache-2.0
// Where recovered bytes may go, and how they get there: never onto the examined volume, never
// through a link planted in the output directory, and never under the final name until the file
// is whole (or accepted as incomplete).
#pragma once

#include "platform/result.h"

#include <memory>
#include <optional>
#include <string>

namespace vandrel::recovery {

// Knows the examined volume (a volume name as opened, "PATH" or "PATH@N") and says where output
// must not go. Made once for a batch: what it learns of each filesystem is kept.
class OutputGuard {
public:
    explicit OutputGuard(const std::string& examinedVolume);
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    ~OutputGuard();

    // Why `name` in the open directory `dirFd` must not be written: it is the volume's image or
    // device (or a link to it), a device of any kind, a directory, or it lies on a filesystem
    // mounted from the examined device or image. Nothing when it is safe.
    std::optional<std::string> refusal(int dirFd, const std::string& name) const;
    // Only the directory's filesystem: enough where nothing existing will be replaced.
    std::optional<std::string> directoryRefusal(int dirFd) const;
    // The same for an already open descriptor (standard output); terminals and pipes are fine.
    std::optional<std::string> descriptorRefusal(int fd) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

std::optional<std::string> outputRefusal(const std::string& examinedVolume, int dirFd, const std::string& name);

// An open directory, closed with the object.
class Directory {
public:
    Directory() = default;
    explicit Directory(int fd) : m_fd(fd) {}
    ~Directory();
    Directory(Directory&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    int fd() const { return m_fd; }

    // Opens an existing directory by path (links in the path are the user's own choice).
    static platform::Result<Directory> open(const std::string& path);
    // Opens or makes the directory `name` inside `parent` without following a link there; fails
    // when the name is taken by anything but a real directory.
    static platform::Result<Directory> openOrMake(int parent, const std::string& name);

private:
    int m_fd = -1;
};

// A file written under a temporary name in its directory (or under none, where the system allows)
// and given its final name at the end; if it is dropped before that, the temporary file goes. The directory's descriptor stays the
// caller's and must stay open as long as the staged file lives.
class StagedFile {
public:
    static platform::Result<StagedFile> create(int dirFd, const std::string& finalName);
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int fd() const { return m_fd; }
    const std::string& finalName() const { return m_finalName; }
    // Gives the file its final name. Without `replace`, a name already taken fails with EEXIST
    // and the staged file stays, to be committed under another name.
    std::optional<platform::Error> commit(bool replace, const std::string& name);
    std::optional<platform::Error> commit(bool replace) { return commit(replace, m_finalName); }

private:
    StagedFile(int dirFd, int fd, std::string tempName, std::string finalName);
    int m_dirFd = -1; // the caller's
    int m_fd = -1;
    std::string m_tempName; // empty: an unnamed file, linked into place
    std::string m_finalName;
    bool m_committed = false;
};

// Splits "dir/name" into its directory ("." when none) and last component.
std::pair<std::string, std::string> splitOutputPath(const std::string& path);

} // namespace vandrel::recovery
