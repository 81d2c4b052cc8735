// SPDX-License-Identifier: Apache-2.0
// Where recovered bytes may go, and how they get there: never onto the examined volume, never
// through a link planted in the output directory, and never under the final name until the file
// is whole (or accepted as incomplete).
#pragma once

#include "platform/result.h"
#include "image/source.h"
#include "platform/volume.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::recovery {

class Directory;
class MadeDirectories;

// Called between making a directory and opening it, with its parent and name: the moment someone
// who owns the parent could put something else under the name. The tests race it there.
using AfterMake = std::function<void(const Directory& parent, const std::string& name)>;

// An open directory, closed with the object. Files are made in it by name, one component at a
// time, so that nothing renamed or linked above it can send them elsewhere.
class Directory {
public:
    Directory() = default;
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Opens an existing directory by path (links in the path are the user's own choice).
    static platform::Result<Directory> open(const std::string& path);
    // Opens or makes the directory `name` inside `parent` without following a link there; fails
    // with EEXIST when the name is taken by anything but a real directory. One it makes is the
    // invoking user's (under sudo) only once it is open and known to be the one made: a name
    // swapped for a link or another directory in between is refused.
    static platform::Result<Directory> openOrMake(const Directory& parent, const std::string& name,
                                                  const AfterMake& afterMake = {});
    // Opens the directory `path`, making what is missing of it one component at a time inside
    // the component before, held open (links in the existing part are the user's own choice;
    // none is followed in a part made here). What it made goes to `made`; when the path cannot
    // be had whole, what it made is taken away again and nothing is added to `made`.
    static platform::Result<Directory> makePath(const std::string& path, MadeDirectories& made,
                                                const AfterMake& afterMake = {});

    // The file `name` opened for reading and appending (at offset 0; every write goes to its end),
    // made when missing, never through a link, and only when it is a regular file with no other
    // name (a hard link would add lines to a file elsewhere); never blocks on a FIFO.
    platform::Result<int> openAppending(const std::string& name) const;
    // A regular file under the directory ("/" between components) opened for reading, following
    // no link on the way, never blocking on a FIFO and refusing "." and ".."; the error's code is
    // the errno value.
    platform::Result<int> openInside(const std::string& relative) const;
    // A directory made for the user under sudo becomes the user's.
    void giveToInvokingUser() const;

    platform::NativeHandle native() const { return m_handle; }
    // As the system reaches it: on Windows the full path its files are named by.
    const std::string& path() const { return m_path; }

private:
    Directory(platform::NativeHandle handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
    void close();

#ifdef _WIN32
    platform::NativeHandle m_handle = nullptr;
#else
    platform::NativeHandle m_handle = -1;
#endif
    std::string m_path;
};

// The directories a run made on the way to its output directory, each held open with its parent:
// handed to the user, or taken away again, through what is held and never by a path, which
// someone owning a parent could have pointed elsewhere meanwhile.
class MadeDirectories {
public:
    MadeDirectories() = default;
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;

    bool empty() const { return m_made.empty(); }
    std::size_t size() const { return m_made.size(); }
    // The directory made n-th, outermost first.
    const Directory& at(std::size_t n) const { return m_made[n].made; }
    // Under sudo or pkexec they become the user's.
    void giveToInvokingUser() const;
    // Removes them, innermost first, each only while it is empty and still under its name.
    void remove();

private:
    friend class Directory;
    struct Made {
        Directory parent;
        Directory made;
        std::string name; // in `parent`; on Windows the full path
    };
    std::vector<Made> m_made;
};

// Knows the examined volume (a volume name as opened, "PATH" or "PATH@N") and says where output
// must not go. Made once for a batch: what it learns of each filesystem is kept.
class OutputGuard {
public:
    // The volume by its name: every file its source is read from (see image::sourceFiles).
    explicit OutputGuard(const std::string& examinedVolume);
    // Every file the examined volume is read from, as an opened volume lists them.
    explicit OutputGuard(const std::vector<std::string>& examinedFiles);
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    ~OutputGuard();

    // Why `name` in `dir` must not be written: it is the volume's image or device (or a link to
    // it), a device of any kind, a directory, or it lies on a filesystem mounted from the
    // examined device or image. Nothing when it is safe.
    std::optional<std::string> refusal(const Directory& dir, const std::string& name) const;
    // Only the directory's filesystem: enough where nothing existing will be replaced.
    std::optional<std::string> directoryRefusal(const Directory& dir) const;
    // The same for an already open descriptor (standard output); terminals and pipes are fine.
    std::optional<std::string> descriptorRefusal(int fd) const;
    // The filesystem a directory that may not exist yet would be made on: that of its nearest
    // existing ancestor (or itself), checked before anything is made.
    std::optional<std::string> pathRefusal(const std::string& directory) const;

private:
#ifdef _WIN32
    void guard(const std::string& path);
#endif
    struct State;
    std::unique_ptr<State> m_state;
};


// A file written under a temporary name in its directory (or under none, where the system allows)
// and given its final name at the end; if it is dropped before that, the temporary file goes. The
// directory stays the caller's and must stay open as long as the staged file lives.
class StagedFile {
public:
    static platform::Result<StagedFile> create(const Directory& dir, const std::string& finalName);
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // A descriptor for write(), lseek() and ftruncate() (the C runtime's, on Windows).
    int fd() const { return m_fd; }
    const std::string& finalName() const { return m_finalName; }
    // The file will have holes (ranges skipped with lseek): Windows needs to be told, else it
    // writes them out as zeros. Nothing to do on POSIX systems.
    void expectHoles();
    // Sets the file's length (a file that ends in a hole); the errno value of a failure, else 0.
    int setLength(std::uint64_t length);
    // The last-modified time, as a FILETIME (100 ns since 1601); the access time is left alone.
    void setModificationTime(std::uint64_t fileTime);
    // Gives the file its final name. Without `replace`, a name already taken fails with EEXIST
    // and the staged file stays, to be committed under another name.
    std::optional<platform::Error> commit(bool replace, const std::string& name);
    std::optional<platform::Error> commit(bool replace) { return commit(replace, m_finalName); }

private:
    StagedFile(const Directory& dir, int fd, std::string tempName, std::string finalName);
    const Directory* m_dir = nullptr; // the caller's
    int m_fd = -1;
    std::string m_tempName; // empty: an unnamed file, linked into place
    std::string m_finalName;
    bool m_committed = false;
};

// Splits "dir/name" into its directory ("." when none) and last component; on Windows "\" and a
// drive ("C:name", "C:\name") divide them too.
std::pair<std::string, std::string> splitOutputPath(const std::string& path);

} // namespace vandrel::recovery
