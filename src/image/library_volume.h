// SPDX-License-Identifier: Apache-2.0
// A disk read through one of the field's container or decryption libraries (libewf, libvhdi,
// libvmdk, libqcow, libbde). Each call into such a library moves a file position or fills a
// cache, so every read here takes one lock: the scan's read-ahead thread and its parser may
// share the volume, and the library still sees one caller at a time.
#pragma once

#include "platform/volume.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vandrel::image {

// The libraries' errors are all intptr_t underneath: one way to turn one into text and free it.
using LibraryError = intptr_t;
using SprintError = int (*)(LibraryError*, char*, std::size_t);
using FreeError = void (*)(LibraryError**);
// The first line of the library's backtrace (the deepest cause), or `fallback` when it gave
// none; frees it.
std::string takeLibraryError(LibraryError*& error, SprintError sprint, FreeError free, const std::string& fallback);

// A path as the libraries take it: on Windows they make a `\\?\` path of a relative one, where only
// backslashes separate.
std::string libraryPath(std::string path);
// A file name a library gave back, spelled with the separators of `given` (the user's).
std::string spelledAsGiven(std::string name, const std::string& given);

// A GUID as Windows writes it: the first three fields little-endian.
std::string guidText(std::span<const std::uint8_t, 16> guid);

class LibraryVolume : public platform::Volume {
public:
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) final;
    std::uint64_t size() const final { return m_size; }
    int lastReadError() const final { return notedReadError(); }
    std::vector<std::string> backingFiles() const final { return m_files; }
    bool concurrentReads() const final { return true; }
    std::uint32_t sectorSize() const final { return m_sectorSize; }
    platform::SourceDescription describe() const override { return m_description; }

protected:
    // Reads [offset, offset + out.size()), inside the media, under the lock: the count read, or
    // -1 when the library failed.
    virtual ssize_t readLocked(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    // The first byte in [offset, offset + length) that the library read but knows to be bad (an
    // E01 chunk whose checksum failed), or none. Asked under the lock after every read.
    virtual std::optional<std::uint64_t> firstBadByte(std::uint64_t, std::uint64_t) { return std::nullopt; }

    std::uint64_t m_size = 0;
    std::uint32_t m_sectorSize = 512;
    // A read that fails is retried in pieces of this size, to give back what precedes the damage.
    std::uint32_t m_granule = 512;
    std::vector<std::string> m_files;
    platform::SourceDescription m_description;

private:
    std::mutex m_lock;
};

// `volume`, once its open(args...) succeeded; else why it did not.
template <class V, class... Args>
platform::Result<std::shared_ptr<platform::Volume>> openedVolume(std::shared_ptr<V> volume, Args&&... args) {
    auto opened = volume->open(std::forward<Args>(args)...);
    if (!opened)
        return opened.error();
    return std::shared_ptr<platform::Volume>(std::move(volume));
}

} // namespace vandrel::image
