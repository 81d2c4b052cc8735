// SPDX-License-Identifier: Apache-2.0
// VHD (fixed, dynamic, differencing) and VHDX through libvhdi. A differencing disk is read with
// its parent chain, each parent found beside its child by the file name the child records.
#include "image/containers.h"
#include "image/library_volume.h"

#include <libvhdi.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {

// Presents a VHD or VHDX image, together with its parents if it is a differencing disk, as one
// LibraryVolume. open walks from the given file towards the base, adding a VhdiFile to m_chain for
// each disk and finding the next with parentPath, then links each child to its parent. Size,
// sector size and format come from the first disk alone. readLocked asks that disk only and leaves
// it to libvhdi to follow the links.
std::string vhdiError(libvhdi_error_t*& error, const std::string& fallback) {
    return takeLibraryError(error, &libvhdi_error_backtrace_sprint,
                            &libvhdi_error_free, fallback);
}

// A differencing disk's parents are each read through the next; no real chain is this deep, and
// a chain that names itself ends here.
constexpr int kMaximumChain = 32;

// Owns one libvhdi handle, null until the library fills it in. A copy would release the same
// handle twice, so the chain holds these through unique_ptr.
struct VhdiFile {
    libvhdi_file_t* file = nullptr;
    std::string path;
    ~VhdiFile() {
        if (file) {
            libvhdi_file_close(file, nullptr);
            libvhdi_file_free(&file, nullptr);
        }
    }
};

class VhdiVolume final : public LibraryVolume {
public:
    platform::Result<bool> open(const std::string& path, ContainerFormat format) {
        std::string current = path;
        const std::string kind = containerName(format);
        for (int depth = 0;; ++depth) {
            // Added to the chain before it is opened, so that a failure at any later step still
            // releases the handle. `link` refers into the vector and is valid only until the next
            // round adds another element.
            auto& link = m_chain.emplace_back(std::make_unique<VhdiFile>());
            link->path = current;
            libvhdi_error_t* error = nullptr;
            if (libvhdi_file_initialize(&link->file, &error) != 1 ||
                libvhdi_file_open(link->file, libraryPath(current).c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
                // The disk that failed is already the last link, so size() - 2 is the child that
                // named it.
                const std::string what = depth == 0 ? "" : " (the parent of " + m_chain[m_chain.size() - 2]->path + ")";
                return Error{EIO, "cannot open " + current + what + ": " + vhdiError(error, "not a readable " + kind + " image"),
                             depth == 0 ? ErrorKind::Corrupt : ErrorKind::Io};
            }
            m_files.push_back(current);
            std::uint32_t diskType = 0;
            libvhdi_file_get_disk_type(link->file, &diskType, nullptr);
            if (depth == 0) {
                size64_t media = 0;
                std::uint32_t sectorBytes = 512;
                if (libvhdi_file_get_media_size(link->file, &media, &error) != 1)
                    return Error{EIO, "cannot open " + path + ": " + vhdiError(error, "no media size"), ErrorKind::Corrupt};
                libvhdi_file_get_bytes_per_sector(link->file, &sectorBytes, nullptr);
                m_size = media;
                // A sector size outside 512 to 4096 is replaced: 4096 is kept, while 0 or 8192
                // becomes 512.
                m_sectorSize = sectorBytes >= 512 && sectorBytes <= 4096 ? sectorBytes : 512;
                m_description.format = kind + std::string(diskType == LIBVHDI_DISK_TYPE_FIXED     ? " (fixed)"
                                                          : diskType == LIBVHDI_DISK_TYPE_DYNAMIC ? " (dynamic)"
                                                          : diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL
                                                              ? " (differencing)"
                                                              : "");
            }
            if (diskType != LIBVHDI_DISK_TYPE_DIFFERENTIAL)
                break;
            // Depth starts at 0, so at depth 31 there are 32 disks open. If that one is
            // differencing too, its parent would be the 33rd, and the open fails.
            if (depth + 1 >= kMaximumChain)
                return Error{ELOOP, "cannot open " + path + ": its chain of parent disks is longer than " +
                                        std::to_string(kMaximumChain), ErrorKind::Corrupt};
            auto parent = parentPath(*link);
            if (!parent)
                return parent.error();
            m_description.details.emplace_back(depth == 0 ? "parent" : "parent's parent", *parent);
            current = *parent;
        }
        // Each child reads through its parent: set from the chain's far end inward.
        for (std::size_t i = m_chain.size() - 1; i > 0; --i) {
            // For a chain A, B, C, B is given C first and then A is given B. A single disk has
            // nothing to link: i starts at 0 and the body does not run.
            libvhdi_error_t* error = nullptr;
            if (libvhdi_file_set_parent_file(m_chain[i - 1]->file, m_chain[i]->file, &error) != 1)
                return Error{EIO, "cannot open " + m_chain[i - 1]->path + ": its parent " + m_chain[i]->path +
                                      " does not fit it: " + vhdiError(error, "the identifiers differ"),
                             ErrorKind::Corrupt};
        }
        return true;
    }

protected:
    ssize_t readLocked(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return libvhdi_file_read_buffer_at_offset(m_chain.front()->file, out.data(), out.size(),
                                                  static_cast<off64_t>(offset), nullptr);
    }

private:
    // The parent's file: the name the child records (a Windows path, often absolute), looked for
    // beside the child.
    static platform::Result<std::string> parentPath(VhdiFile& child) {
        std::uint8_t name[4096] = {};
        libvhdi_error_t* error = nullptr;
        if (libvhdi_file_get_utf8_parent_filename(child.file, name, sizeof name, &error) != 1)
            return Error{EIO, "cannot open " + child.path + ": it is a differencing disk that names no parent: " +
                                  vhdiError(error, "no parent file name"), ErrorKind::Corrupt};
        std::string recorded = reinterpret_cast<const char*>(name);
        // Both separators are searched for, since outside Windows std::filesystem takes a
        // backslash for part of a name. "C:\VMs\base.vhd" gives "base.vhd", and a name without a
        // separator is used whole.
        const std::size_t cut = recorded.find_last_of("\\/");
        const std::string base = cut == std::string::npos ? recorded : recorded.substr(cut + 1);
        const std::filesystem::path beside =
            std::filesystem::u8path(child.path).parent_path() / std::filesystem::u8path(base);
        // With an error_code, exists() reports a failed lookup as false instead of throwing, so it
        // ends in the same message as a missing file. An empty `base` is refused first, because
        // the path would then name the child's directory, which does exist.
        std::error_code exists;
        if (base.empty() || !std::filesystem::exists(beside, exists))
            return Error{ENOENT, "cannot open " + child.path + ": its parent disk " + recorded +
                                     " is not beside it (looked for " + beside.string() + ")", ErrorKind::Io};
        // The result keeps the child's directory, so each further parent is looked for there as
        // well.
        return beside.string();
    }

    // The parents stay open as long as the volume does, because reads of the first disk can reach
    // any of them.
    std::vector<std::unique_ptr<VhdiFile>> m_chain; // the disk itself first, then its parents
};

} // namespace

platform::Result<std::shared_ptr<platform::Volume>> openVhdi(const std::string& path, ContainerFormat format) {
    return openedVolume(std::make_shared<VhdiVolume>(), path, format);
}

} // namespace vandrel::image
