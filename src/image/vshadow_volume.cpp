// SPDX-License-Identifier: Apache-2.0
#include "image/bfio_handle.h"
#include "image/library_volume.h"
#include "image/shadow_copies.h"
#include "platform/date_time.h"

#include <libvshadow.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {

// Reads the shadow copies of a volume through libvshadow, which gets its bytes from our own volume
// by way of a libbfio handle. Catalogue opens the library over that volume and keeps either the
// number of stores or the text of what went wrong. shadowCopiesOf uses a short-lived Catalogue to
// list the copies, while ShadowVolume keeps one for its whole life and reads a single store from
// it. Copies are numbered from 1 outside and from 0 in the library, so the number in a listed
// ShadowCopy is the one openShadowCopy takes.
std::string vshadowError(libvshadow_error_t*& error, const std::string& fallback) {
    return takeLibraryError(error, &libvshadow_error_backtrace_sprint, &libvshadow_error_free, fallback);
}

// The volume's shadow-copy catalogue, opened over our volume.
struct Catalogue {
    libbfio_handle_t* io = nullptr;
    libvshadow_volume_t* volume = nullptr;
    int stores = 0;
    std::string problem;

    // The constructor does not report failure itself: users must look at problem first, and go on
    // to volume and stores only when it is empty.
    explicit Catalogue(std::shared_ptr<platform::Volume> below) {
        io = bfioHandleOver(std::move(below));
        libvshadow_error_t* error = nullptr;
        // A null io skips the library call, so error is still null and the message is the fallback
        // text.
        if (!io || libvshadow_volume_initialize(&volume, &error) != 1) {
            problem = vshadowError(error, "no memory for the shadow copies");
            return;
        }
        if (libvshadow_volume_open_file_io_handle(volume, io, LIBVSHADOW_OPEN_READ, &error) != 1) {
            problem = vshadowError(error, "it holds no shadow copies");
            // Freeing sets volume back to null, so the destructor does not close a volume that was
            // not opened. The io handle is left for the destructor.
            libvshadow_volume_free(&volume, nullptr);
            return;
        }
        if (libvshadow_volume_get_number_of_stores(volume, &stores, &error) != 1)
            problem = vshadowError(error, "its shadow copies cannot be counted");
    }
    ~Catalogue() {
        // The volume goes first because it reads through io until it is closed.
        if (volume) {
            libvshadow_volume_close(volume, nullptr);
            libvshadow_volume_free(&volume, nullptr);
        }
        if (io)
            libbfio_handle_free(&io, nullptr);
    }
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;
};

class ShadowVolume final : public LibraryVolume {
public:
    // m_below is declared before m_catalogue and so is initialized first: it copies the pointer
    // before the second initializer moves it away. Swapping the two members would leave m_below
    // empty.
    explicit ShadowVolume(std::shared_ptr<platform::Volume> below) : m_below(below), m_catalogue(std::move(below)) {}
    ~ShadowVolume() override {
        // The store comes from the catalogue's volume and is freed here, in the destructor's body,
        // before the members and with them that volume are destroyed.
        if (m_store)
            libvshadow_store_free(&m_store, nullptr);
    }

    // Takes the number counted from 1. A catalogue that failed to open is reported with its own
    // text, before the number is checked against a count that would mean nothing.
    platform::Result<bool> open(int number, const std::string& name) {
        if (!m_catalogue.problem.empty())
            return Error{ENOENT, "cannot open " + name + ": " + m_catalogue.problem, ErrorKind::Other};
        // With 3 stores, the numbers 1 to 3 pass and become the library's 0 to 2 below; 4 is
        // refused with "3 shadow copies (vss1 to vss3)".
        if (number < 1 || number > m_catalogue.stores)
            return Error{ENOENT, "cannot open " + name + ": the volume holds " +
                                     (m_catalogue.stores == 0 ? std::string("no shadow copies")
                                                              : std::to_string(m_catalogue.stores) + " shadow copies (vss1 to vss" +
                                                                    std::to_string(m_catalogue.stores) + ")"),
                         ErrorKind::Other};
        libvshadow_error_t* error = nullptr;
        if (libvshadow_volume_get_store(m_catalogue.volume, number - 1, &m_store, &error) != 1)
            return Error{EIO, "cannot open " + name + ": " + vshadowError(error, "the shadow copy cannot be read"),
                         ErrorKind::Corrupt};
        size64_t size = 0;
        libvshadow_store_get_volume_size(m_store, &size, nullptr);
        // A size of 0 means the store gave none, and the size of the volume below stands in. A
        // larger size than the volume's is cut to it: 1200 over a volume of 1000 becomes 1000.
        m_size = std::min<std::uint64_t>(size ? size : m_below->size(), m_below->size());
        m_sectorSize = m_below->sectorSize();
        m_files = m_below->backingFiles();
        // The description starts as a copy of the one below, so that the new format text can end
        // with the old one, after "in".
        m_description = m_below->describe();
        std::uint64_t created = 0;
        libvshadow_store_get_creation_time(m_store, &created, nullptr);
        m_description.format = "shadow copy " + std::to_string(number) + " of " + std::to_string(m_catalogue.stores) +
                               ", made " + platform::fileTimeToIso8601(created) + ", in " + m_description.format;
        return true;
    }

protected:
    ssize_t readLocked(std::uint64_t offset, std::span<std::uint8_t> out) override {
        return libvshadow_store_read_buffer_at_offset(m_store, out.data(), out.size(), static_cast<off64_t>(offset),
                                                      nullptr);
    }

private:
    std::shared_ptr<platform::Volume> m_below;
    Catalogue m_catalogue;
    libvshadow_store_t* m_store = nullptr;
};

} // namespace

std::vector<ShadowCopy> shadowCopiesOf(std::shared_ptr<platform::Volume> volume) {
    Catalogue catalogue(std::move(volume));
    std::vector<ShadowCopy> copies;
    if (!catalogue.problem.empty())
        return copies;
    // At most 512 stores are listed, however many the catalogue counts.
    for (int i = 0; i < catalogue.stores && i < 512; ++i) {
        libvshadow_store_t* store = nullptr;
        // An unreadable store is left out but keeps its number: if the second of three fails, the
        // list holds copies 1 and 3, and each number still opens its own store.
        if (libvshadow_volume_get_store(catalogue.volume, i, &store, nullptr) != 1)
            continue;
        ShadowCopy copy;
        copy.number = i + 1;
        libvshadow_store_get_creation_time(store, &copy.created, nullptr);
        std::array<std::uint8_t, 16> id{};
        if (libvshadow_store_get_identifier(store, id.data(), id.size(), nullptr) == 1)
            copy.identifier = guidText(id);
        libvshadow_store_free(&store, nullptr);
        copies.push_back(copy);
    }
    return copies;
}

platform::Result<std::shared_ptr<platform::Volume>> openShadowCopy(std::shared_ptr<platform::Volume> volume,
                                                                   int number, const std::string& name) {
    return openedVolume(std::make_shared<ShadowVolume>(std::move(volume)), number, name);
}

} // namespace vandrel::image
