// SPDX-License-Identifier: Apache-2.0
// VMware disks through libvmdk: monolithic sparse and stream-optimized files, and a descriptor
// with its extent files (flat or sparse), which are looked for beside the descriptor.
#include "image/containers.h"
#include "image/library_volume.h"

#include <libvmdk.h>

#include <cerrno>
#include <filesystem>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {

// Presents a VMware disk as a read-only volume by way of a libvmdk handle. VmdkVolume::open reads
// the image, tells the library where the extent files lie, opens them, and then fills in size,
// format and file list; readLocked afterwards reads from the same handle. The steps in open build
// on each other: the extent names are gathered before the extents are opened, so that a failure
// can name the absent files. The library's error objects are turned into message text by
// vmdkError, with a fallback wording for each step. openVmdk hands a new volume and the path to
// openedVolume.
std::string vmdkError(libvmdk_error_t*& error, const std::string& fallback) {
    return takeLibraryError(error, &libvmdk_error_backtrace_sprint,
                            &libvmdk_error_free, fallback);
}

class VmdkVolume final : public LibraryVolume {
public:
    // The handle belongs to this object and is released here, so open can return from a failing
    // step without any cleanup of its own.
    ~VmdkVolume() override {
        if (m_handle) {
            libvmdk_handle_close(m_handle, nullptr);
            libvmdk_handle_free(&m_handle, nullptr);
        }
    }

    platform::Result<bool> open(const std::string& path) {
        libvmdk_error_t* error = nullptr;
        // If the initialization fails, the second call is skipped and m_handle stays null, which
        // the destructor tests for.
        if (libvmdk_handle_initialize(&m_handle, &error) != 1 ||
            libvmdk_handle_open(m_handle, libraryPath(path).c_str(), LIBVMDK_OPEN_READ, &error) != 1)
            return Error{EIO, "cannot open " + path + ": " + vmdkError(error, "not a readable VMDK image"),
                         ErrorKind::Corrupt};
        // Extents are looked for beside the image, whatever directory the descriptor gives. An
        // image named without a directory, such as "disk.vmdk", has an empty parent path, which
        // becomes ".".
        std::string directory = std::filesystem::u8path(path).parent_path().string();
        if (directory.empty())
            directory = ".";
        const std::string native = libraryPath(directory);
        libvmdk_handle_set_extent_data_files_path(m_handle, native.c_str(), native.size(), nullptr);
        m_files.push_back(path);
        // The count stays 0 if the library cannot give it; the loop is then skipped and the file
        // list holds the image alone.
        int extents = 0;
        libvmdk_handle_get_number_of_extents(m_handle, &extents, nullptr);
        for (int i = 0; i < extents; ++i) {
            libvmdk_extent_descriptor_t* extent = nullptr;
            if (libvmdk_handle_get_extent_descriptor(m_handle, i, &extent, nullptr) != 1)
                continue;
            std::uint8_t name[4096] = {};
            if (libvmdk_extent_descriptor_get_utf8_filename(extent, name, sizeof name, nullptr) == 1) {
                std::string file = reinterpret_cast<const char*>(name);
                // Only the file name of the extent counts: for "/img/disk.vmdk", an extent
                // recorded as "/old/disk-flat.vmdk" is listed as "/img/disk-flat.vmdk".
                const std::filesystem::path beside =
                    std::filesystem::u8path(directory) / std::filesystem::u8path(file).filename();
                // A monolithic image names itself as its extent; it is already the first entry of
                // m_files and must not be listed twice.
                if (beside.filename() != std::filesystem::u8path(path).filename())
                    m_files.push_back(beside.string());
            }
            libvmdk_extent_descriptor_free(&extent, nullptr);
        }
        if (libvmdk_handle_open_extent_data_files(m_handle, &error) != 1) {
            // The library's reason is taken first but serves only when every listed extent file
            // exists; a missing file explains the failure better. The search starts at 1 because
            // entry 0 is the image itself, which was opened above.
            const std::string reason = vmdkError(error, "its extent files cannot be read");
            std::string missing;
            for (std::size_t i = 1; i < m_files.size(); ++i)
                if (std::error_code e; !std::filesystem::exists(std::filesystem::u8path(m_files[i]), e))
                    missing += (missing.empty() ? "" : ", ") + m_files[i];
            return Error{EIO, "cannot open " + path + ": " +
                                  (missing.empty() ? reason : "its extent file " + missing + " is missing"),
                         ErrorKind::Io};
        }
        size64_t media = 0;
        if (libvmdk_handle_get_media_size(m_handle, &media, &error) != 1)
            return Error{EIO, "cannot open " + path + ": " + vmdkError(error, "no media size"), ErrorKind::Corrupt};
        m_size = media;
        int diskType = 0;
        libvmdk_handle_get_disk_type(m_handle, &diskType, nullptr);
        // A disk type without a case of its own, or one the library does not report, is shown as
        // plain "VMDK".
        m_description.format = diskType == LIBVMDK_DISK_TYPE_STREAM_OPTIMIZED    ? "VMDK (stream-optimized)"
                               : diskType == LIBVMDK_DISK_TYPE_MONOLITHIC_SPARSE ? "VMDK (monolithic sparse)"
                               : diskType == LIBVMDK_DISK_TYPE_MONOLITHIC_FLAT   ? "VMDK (descriptor and flat extent)"
                                                                                 : "VMDK";
        // A snapshot holds just what changed since its parent, and no parent is attached here, so
        // reading it alone would not give the whole disk. The zeroed buffer makes parent[0] a test
        // for an empty name, which counts as no parent.
        if (std::uint8_t parent[4096] = {};
            libvmdk_handle_get_utf8_parent_filename(m_handle, parent, sizeof parent, nullptr) == 1 && parent[0])
            return Error{ENOTSUP, "cannot open " + path + ": it is a snapshot of " +
                                      reinterpret_cast<const char*>(parent) +
                                      ", and VMDK snapshots are not read (name the parent disk instead)",
                         ErrorKind::Unsupported};
        return true;
    }

protected:
    // The library's result is passed on as it is, a negative one for failure included; its error
    // text is not asked for.
    ssize_t readLocked(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return libvmdk_handle_read_buffer_at_offset(m_handle, out.data(), out.size(), static_cast<off64_t>(offset),
                                                    nullptr);
    }

private:
    libvmdk_handle_t* m_handle = nullptr;
};

} // namespace

platform::Result<std::shared_ptr<platform::Volume>> openVmdk(const std::string& path) {
    return openedVolume(std::make_shared<VmdkVolume>(), path);
}

} // namespace vandrel::image
