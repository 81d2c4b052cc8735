// SPDX-License-Identifier: Apache-2.0
// QEMU's QCOW2 (plain and compressed clusters) through libqcow.
#include "image/containers.h"
#include "image/library_volume.h"

#include <libqcow.h>

#include <cerrno>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {

// Presents a QCOW image as a LibraryVolume. open has to succeed before any read: it opens the
// libqcow handle, turns away images reported as encrypted or as overlays, then records the size
// and format that the base class serves. openQcow creates the object and passes it through
// openedVolume, so after a refused open the volume is destroyed and its destructor releases the
// handle.
std::string qcowError(libqcow_error_t*& error, const std::string& fallback) {
    return takeLibraryError(error, &libqcow_error_backtrace_sprint,
                            &libqcow_error_free, fallback);
}

class QcowVolume final : public LibraryVolume {
public:
    // Runs after a failed open too: m_file may be set by the initialize call although the open
    // call then failed, so the handle is tested for null rather than for being open.
    ~QcowVolume() override {
        if (m_file) {
            libqcow_file_close(m_file, nullptr);
            libqcow_file_free(&m_file, nullptr);
        }
    }

    platform::Result<bool> open(const std::string& path) {
        libqcow_error_t* error = nullptr;
        // The || stops at the first call that fails, so `error` belongs to that call and the open
        // is not tried without an initialized handle.
        if (libqcow_file_initialize(&m_file, &error) != 1 ||
            libqcow_file_open(m_file, libraryPath(path).c_str(), LIBQCOW_OPEN_READ, &error) != 1)
            return Error{EIO, "cannot open " + path + ": " + qcowError(error, "not a readable QCOW image"),
                         ErrorKind::Corrupt};
        m_files.push_back(path);
        if (libqcow_file_is_locked(m_file, nullptr) == 1)
            return Error{ENOTSUP, "cannot open " + path + ": it is an encrypted QCOW image, which is not read",
                         ErrorKind::Unsupported};
        // Clusters an overlay does not hold are its backing file's: read alone, they would come
        // back as zeros that look like data.
        if (std::uint8_t backing[4096] = {};
            libqcow_file_get_utf8_backing_filename(m_file, backing, sizeof backing, nullptr) == 1 && backing[0])
            return Error{ENOTSUP, "cannot open " + path + ": it is an overlay on " +
                                      reinterpret_cast<const char*>(backing) +
                                      ", and QCOW backing files are not read (convert it with qemu-img convert)",
                         ErrorKind::Unsupported};
        size64_t media = 0;
        if (libqcow_file_get_media_size(m_file, &media, &error) != 1)
            return Error{EIO, "cannot open " + path + ": " + qcowError(error, "no media size"), ErrorKind::Corrupt};
        m_size = media;
        std::uint32_t version = 0;
        // If the call leaves `version` at 0, the format reads "QCOW2", the same as for 2; 3 gives
        // "QCOW2 (version 3)".
        libqcow_file_get_format_version(m_file, &version, nullptr);
        m_description.format = version == 1 ? "QCOW" : version <= 2 ? "QCOW2" : "QCOW2 (version " + std::to_string(version) + ")";
        return true;
    }

protected:
    ssize_t readLocked(std::uint64_t offset, std::span<std::uint8_t> out) override {
        // No error object is requested, so none has to be freed: readAt needs just the count, and
        // a short or negative one sends it into its piecewise retry.
        return libqcow_file_read_buffer_at_offset(m_file, out.data(), out.size(), static_cast<off64_t>(offset),
                                                  nullptr);
    }

private:
    libqcow_file_t* m_file = nullptr;
};

} // namespace

platform::Result<std::shared_ptr<platform::Volume>> openQcow(const std::string& path) {
    return openedVolume(std::make_shared<QcowVolume>(), path);
}

} // namespace vandrel::image
