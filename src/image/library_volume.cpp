// SPDX-License-Identifier: Apache-2.0
#include "image/library_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace vandrel::image {

// Holds what the library-backed volumes share: turning a library's error into one line of text,
// converting paths and GUIDs, and the read path. readAt clips a request to m_size, takes m_lock
// and passes it to the derived class's readLocked. A short or failed answer is asked for again in
// pieces, and firstBadByte can then shorten the result further. The noted read error is cleared as
// each read begins, so an earlier failure does not linger.
std::string takeLibraryError(LibraryError*& error, SprintError sprint, FreeError free, const std::string& fallback) {
    if (!error)
        return fallback;
    char text[2048] = {};
    std::string message;
    if (sprint(error, text, sizeof text) > 0) {
        message = text;
        message = message.substr(0, message.find('\n'));
        // "libewf_handle_open: unable to open file." says where in the library: the part after
        // the function's name says what.
        if (std::size_t colon = message.find(": "); colon != std::string::npos && message.starts_with("lib"))
            message = message.substr(colon + 2);
        while (!message.empty() && (message.back() == '.' || message.back() == ' ' || message.back() == '\r'))
            message.pop_back();
    }
    free(&error);
    error = nullptr;
    return message.empty() ? fallback : message;
}

std::string libraryPath(std::string path) {
#ifdef _WIN32
    // They take only "X:\..." and "\\..." for absolute: "/tmp/x" would be glued to the current
    // directory.
    std::error_code failed;
    std::filesystem::path whole = std::filesystem::absolute(std::filesystem::u8path(path), failed);
    if (!failed) {
        const std::u8string text = whole.make_preferred().u8string();
        path.assign(text.begin(), text.end());
    }
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

std::string spelledAsGiven(std::string name, const std::string& given) {
#ifdef _WIN32
    if (given.find('\\') == std::string::npos)
        std::replace(name.begin(), name.end(), '\\', '/');
#else
    (void)given;
#endif
    return name;
}

// Bytes 0-3, 4-5 and 6-7 are printed reversed, the last eight in order: 01 02 03 04 05 06 begins
// "04030201-0605". The 36 characters and the terminator fit in 40.
std::string guidText(std::span<const std::uint8_t, 16> g) {
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

std::size_t LibraryVolume::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    noteReadError(0);
    if (offset >= m_size)
        return 0;
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_size - offset)));
    std::lock_guard lock(m_lock);
    std::size_t done = 0;
    ssize_t got = readLocked(offset, out);
    if (got == static_cast<ssize_t>(out.size())) {
        done = out.size();
    } else {
        // Piece by piece up to the first that fails: what precedes the damage is still read.
        while (done < out.size()) {
            // Pieces end on multiples of m_granule counted from the volume's start. With 512, a
            // read at 700 first takes at most 324 bytes (512 - 188), then whole granules.
            const std::size_t take = std::min<std::size_t>(out.size() - done, m_granule - (offset + done) % m_granule);
            got = readLocked(offset + done, out.subspan(done, take));
            if (got > 0)
                done += static_cast<std::size_t>(got);
            if (got != static_cast<ssize_t>(take)) {
                noteReadError(EIO);
                break;
            }
        }
    }
    // Bytes the library delivered from the bad one onward are dropped: offset 1000 with a bad byte
    // at 3000 returns 2000.
    if (std::optional<std::uint64_t> bad = firstBadByte(offset, done)) {
        done = static_cast<std::size_t>(*bad - offset);
        noteReadError(EIO);
    }
    return done;
}

} // namespace vandrel::image
