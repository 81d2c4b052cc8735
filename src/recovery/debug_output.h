// SPDX-License-Identifier: Apache-2.0
// The program's own small files (debug dumps, the window's log): written by the rules recovered
// files follow. Made new under a temporary name in a held directory and renamed into place, so a
// link, a FIFO or the examined image under the name is never opened; what the guard refuses
// (the examined volume, a device, a filesystem mounted from the evidence) is not written at all.
#pragma once

#include "platform/result.h"
#include "recovery/output_file.h"

#include <cstdint>
#include <span>
#include <string>

namespace vandrel::recovery {

// Which file a write made, to know it again by. The file is held open meanwhile: a file deleted
// and freed could pass its inode number on to another.
class FileIdentity {
public:
    FileIdentity() = default;
    FileIdentity(int heldFd, std::uint64_t device, std::uint64_t inode)
        : m_fd(heldFd), m_device(device), m_inode(inode) {}
    ~FileIdentity();
    FileIdentity(FileIdentity&& other) noexcept;
    FileIdentity& operator=(FileIdentity&& other) noexcept;
    FileIdentity(const FileIdentity&) = delete;
    FileIdentity& operator=(const FileIdentity&) = delete;

    bool is(std::uint64_t device, std::uint64_t inode) const {
        return m_fd >= 0 && device == m_device && inode == m_inode;
    }

private:
    int m_fd = -1;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

struct SmallFileWritten {
    std::uint64_t bytes = 0;
    FileIdentity identity;
};

// Writes `bytes` as the whole file `name` in `dir`, replacing an earlier file of that name (only
// the name: a file linked there keeps its contents). Fails, writing nothing, where the guard
// refuses the name; the error's message says why.
platform::Result<SmallFileWritten> writeSmallFile(const OutputGuard& guard, const Directory& dir,
                                                  const std::string& name, std::span<const std::uint8_t> bytes);

// The file `name` in `dir` opened for reading and writing, only while it is still the file a
// writeSmallFile made (`made`): a regular file with no other link. Nothing else is opened, so
// a link, a FIFO or a device put there meanwhile is never followed, blocked on or grown.
// A descriptor to close, or the errno value of why not.
platform::Result<int> reopenSmallFile(const Directory& dir, const std::string& name, const FileIdentity& made);

} // namespace vandrel::recovery
