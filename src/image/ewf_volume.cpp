// SPDX-License-Identifier: Apache-2.0
// EnCase E01 (and SMART S01) sets through libewf: segments found by libewf's own naming rules,
// chunks decompressed and checked by it. A chunk whose checksum fails is read as damage: the
// bytes before it come back, the chunk itself does not.
#include "image/containers.h"
#include "image/library_volume.h"

#include <libewf.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <filesystem>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {

// Reads an E01 set as one volume through libewf. EwfVolume::open lists the segments, opens them
// together, takes the sizes, checks that the end of the set is present, then collects the case
// details and stored hashes. Later reads go straight to libewf, while firstBadByte turns its
// growing list of checksum errors into byte ranges kept in m_bad. Those ranges are scaled by
// m_sectorSize, so the sector size must be set before the first call.
std::string ewfError(libewf_error_t*& error, const std::string& fallback) {
    return takeLibraryError(error, &libewf_error_backtrace_sprint,
                            &libewf_error_free, fallback);
}

class EwfVolume final : public LibraryVolume {
public:
    // Also runs after a failed open, when the handle may be null or initialised but not opened.
    ~EwfVolume() override {
        if (m_handle) {
            libewf_handle_close(m_handle, nullptr);
            libewf_handle_free(&m_handle, nullptr);
        }
    }

    // The order matters: sector size and media size come before the check of the last sector,
    // which depends on both.
    platform::Result<bool> open(const std::string& path) {
        libewf_error_t* error = nullptr;
        char** names = nullptr;
        int count = 0;
        // The converted path is for libewf only; messages and m_files keep the spelling the user
        // gave.
        const std::string native = libraryPath(path);
        if (libewf_glob(native.c_str(), native.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1)
            return Error{EIO, "cannot open " + path + ": " + ewfError(error, "its segment files cannot be listed"),
                         ErrorKind::Io};
        // Each segment named as the user named the first (the library's names are absolute on
        // Windows).
        for (int i = 0; i < count; ++i) {
            // Takes the folder from the given path and only the file name from libewf:
            // "case/disk.E01" and a listed "/data/case/disk.E02" give "case/disk.E02".
            const std::filesystem::path beside =
                std::filesystem::u8path(path).parent_path() / std::filesystem::u8path(names[i]).filename();
            // u8string holds char8_t in C++20, so the bytes are copied one by one into a
            // std::string.
            const std::u8string text = beside.u8string();
            m_files.push_back(spelledAsGiven(std::string(text.begin(), text.end()), path));
        }
        const bool opened = libewf_handle_initialize(&m_handle, &error) == 1 &&
                            libewf_handle_open(m_handle, names, count, LIBEWF_OPEN_READ, &error) == 1;
        // Freed on success and failure alike, before the return below; m_files already has its own
        // copies.
        libewf_glob_free(names, count, nullptr);
        if (!opened)
            return Error{EIO, "cannot open " + path + ": " + ewfError(error, "not a readable E01 image"),
                         ErrorKind::Corrupt};
        size64_t media = 0;
        std::uint32_t sectorBytes = 512;
        size32_t chunk = 0;
        if (libewf_handle_get_media_size(m_handle, &media, &error) != 1)
            return Error{EIO, "cannot open " + path + ": " + ewfError(error, "no media size"), ErrorKind::Corrupt};
        // A failure here or in the next call is ignored: the starting values, 512 and 0, go
        // through the range checks below.
        libewf_handle_get_bytes_per_sector(m_handle, &sectorBytes, nullptr);
        libewf_handle_get_chunk_size(m_handle, &chunk, nullptr);
        m_size = media;
        // Values outside 512 to 4096 fall back to 512: 2048 is kept, 0 and 8192 are not.
        m_sectorSize = sectorBytes >= 512 && sectorBytes <= 4096 ? sectorBytes : 512;
        // Accepts chunks from 512 bytes to 64 MiB (1 << 26); anything else, including the 0 of a
        // failed call, becomes 32768.
        m_granule = chunk >= 512 && chunk <= (1U << 26) ? chunk : 32768;
        // libewf opens a set cut short and reads the chunks of its missing segments as checksum
        // failures: the set's last chunk tells whether its last segment is there.
        std::vector<std::uint8_t> last(std::min<std::uint64_t>(m_sectorSize, m_size));
        // Done for its side effect: reading the last sector makes libewf check that chunk, and
        // firstBadByte then sees any failure. The bytes themselves are not used, and an image of
        // size 0 has none.
        libewf_handle_read_random(m_handle, last.data(), last.size(), static_cast<off64_t>(m_size - last.size()), nullptr);
        if (!last.empty() && firstBadByte(m_size - last.size(), last.size()))
            if (auto next = nextSegmentName(m_files.back()); next && !std::filesystem::exists(*next))
                return Error{ENOENT, "cannot open " + path + ": segment " +
                                         std::filesystem::u8path(*next).filename().string() +
                                         " of the E01 set is missing (" + std::to_string(count) +
                                         (count == 1 ? " segment" : " segments") + " before it)",
                             ErrorKind::Io};
        m_description.format = count > 1 ? "E01 (" + std::to_string(count) + " segments)" : "E01";
        static const std::pair<const char*, const char*> kHeaders[] = {
            {"case_number", "Case Number"},
            {"evidence_number", "Evidence Number"},
            {"examiner_name", "Examiner"},
            {"description", "Description"},
            {"notes", "Notes"},
            {"acquiry_date", "Acquisition Date"},
            {"acquiry_software_version", "Acquisition Software Version"},
            {"model", "Device Model"},
            {"serial_number", "Device Serial Number"},
        };
        // Only headers that hold a value become details, so the description has no empty entries.
        for (const auto& [key, label] : kHeaders)
            if (std::string value = header(key); !value.empty())
                m_description.details.emplace_back(label, value);
        m_description.storedMd5 = hash("MD5");
        m_description.storedSha1 = hash("SHA1");
        return true;
    }

protected:
    ssize_t readLocked(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return libewf_handle_read_random(m_handle, out.data(), out.size(), static_cast<off64_t>(offset), nullptr);
    }

    std::optional<std::uint64_t> firstBadByte(std::uint64_t offset, std::uint64_t length) override {
        // libewf counts every chunk whose checksum failed as it reads it, and still hands the
        // bytes over; a chunk read once is cached, so the ranges are kept here.
        std::uint32_t count = 0;
        // m_bad.size() is the number of errors already fetched, so each call asks libewf only for
        // the new ones.
        if (libewf_handle_get_number_of_checksum_errors(m_handle, &count, nullptr) == 1)
            for (std::uint32_t i = static_cast<std::uint32_t>(m_bad.size()); i < count; ++i) {
                // libewf counts in sectors, m_bad in bytes: start 128 and 64 sectors of 512 become
                // 65536 and 32768. A range that cannot be fetched is stored as {0, 0}, which keeps
                // the indexes level with libewf's and is skipped by the search below.
                std::uint64_t start = 0, sectors = 0;
                if (libewf_handle_get_checksum_error(m_handle, i, &start, &sectors, nullptr) == 1)
                    m_bad.push_back({start * m_sectorSize, sectors * m_sectorSize});
                else
                    m_bad.push_back({0, 0});
            }
        // Finds the lowest bad byte within the request. With a bad range of 32768 bytes at 65536,
        // a request for 8192 bytes at 61440 gives 65536, and one at 70000 gives 70000, its own
        // start.
        std::optional<std::uint64_t> first;
        for (const auto& [start, bytes] : m_bad)
            if (bytes > 0 && start < offset + length && start + bytes > offset)
                first = std::min(first.value_or(UINT64_MAX), std::max(start, offset));
        return first;
    }

private:
    // Empty when the set has no such header. The zeroed buffer makes an unset value read as an
    // empty string.
    std::string header(const char* key) {
        std::uint8_t value[1024] = {};
        const auto* id = reinterpret_cast<const std::uint8_t*>(key);
        if (libewf_handle_get_utf8_header_value(m_handle, id, std::strlen(key), value, sizeof value, nullptr) != 1)
            return {};
        return reinterpret_cast<const char*>(value);
    }

    // Lowercased so that stored hashes have one spelling, whatever case the set uses; empty when
    // the set holds none of this kind.
    std::string hash(const char* kind) {
        std::uint8_t value[256] = {};
        const auto* id = reinterpret_cast<const std::uint8_t*>(kind);
        if (libewf_handle_get_utf8_hash_value(m_handle, id, std::strlen(kind), value, sizeof value, nullptr) != 1)
            return {};
        std::string text = reinterpret_cast<const char*>(value);
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }

    // The segment that follows `last` in EWF naming (.E01 ... .E99, .EAA ... .EZZ, .FAA ...).
    static std::optional<std::string> nextSegmentName(const std::string& last) {
        // Needs a dot and exactly three characters after it; other names have no successor, and
        // the check for a missing segment is then skipped.
        if (last.size() < 4 || last[last.size() - 4] != '.')
            return std::nullopt;
        std::string next = last;
        char* ext = next.data() + next.size() - 3;
        // The first letter decides the case of the letters filled in, so .e99 is followed by .eaa
        // and .E99 by .EAA.
        const bool lower = std::islower(static_cast<unsigned char>(ext[0]));
        if (std::isdigit(static_cast<unsigned char>(ext[1])) && std::isdigit(static_cast<unsigned char>(ext[2]))) {
            int number = (ext[1] - '0') * 10 + (ext[2] - '0');
            // Two-digit numbering: .E09 becomes .E10, with tens and units written separately.
            if (number < 99) {
                ++number;
                ext[1] = static_cast<char>('0' + number / 10);
                ext[2] = static_cast<char>('0' + number % 10);
                return next;
            }
            ext[1] = ext[2] = lower ? 'a' : 'A';
            return next;
        }
        // Adds one from the right and carries: .EAZ turns its Z into A and moves on to give .EBA,
        // and .EZZ carries twice to .FAA.
        for (int i = 2; i >= 0; --i) {
            const char top = lower ? 'z' : 'Z';
            if (ext[i] != top) {
                ++ext[i];
                return next;
            }
            ext[i] = lower ? 'a' : 'A';
        }
        // The carry ran past the first letter, as after .ZZZ, so there is no further name.
        return std::nullopt;
    }

    libewf_handle_t* m_handle = nullptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_bad; // byte ranges of failed chunks
};

} // namespace

// A fresh EwfVolume and the path go to openedVolume, the same helper the BitLocker layer uses.
platform::Result<std::shared_ptr<platform::Volume>> openEwf(const std::string& path) {
    return openedVolume(std::make_shared<EwfVolume>(), path);
}

} // namespace vandrel::image
