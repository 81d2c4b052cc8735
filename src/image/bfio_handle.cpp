// SPDX-License-Identifier: Apache-2.0
#include "image/bfio_handle.h"

#include <cstdio>

namespace vandrel::image {

namespace {

// Lets libbfio's users read a platform::Volume through callbacks. A Handle pairs a shared volume
// with its own position and open flag; bfioHandleOver registers the functions, and libbfio passes
// the Handle back to them as an opaque intptr_t pointer. A seek sets the position, and the next
// read starts there and moves it on.
struct Handle {
    std::shared_ptr<platform::Volume> volume;
    std::uint64_t offset = 0;
    bool open = false;
};

Handle* of(intptr_t* io) {
    return reinterpret_cast<Handle*>(io);
}

int freeHandle(intptr_t** io, libbfio_error_t**) {
    delete of(*io);
    *io = nullptr;
    return 1;
}

// A clone shares the volume but starts closed, at offset 0, whatever the source's state.
int cloneHandle(intptr_t** destination, intptr_t* source, libbfio_error_t**) {
    *destination = reinterpret_cast<intptr_t*>(new Handle{of(source)->volume, 0, false});
    return 1;
}

int openHandle(intptr_t* io, int access, libbfio_error_t**) {
    if (access & LIBBFIO_ACCESS_FLAG_WRITE)
        return -1; // the evidence is never written
    of(io)->open = true;
    return 1;
}

int closeHandle(intptr_t* io, libbfio_error_t**) {
    of(io)->open = false;
    // libbfio expects 0, not 1, from a close that succeeded.
    return 0;
}

ssize_t readHandle(intptr_t* io, uint8_t* buffer, size_t size, libbfio_error_t**) {
    Handle* h = of(io);
    const std::size_t got = h->volume->readAt(h->offset, {buffer, size});
    // Moves by what was read, so after a partial read the next one starts where this one stopped.
    h->offset += got;
    // A short read inside the volume is damage, not its end: the library must not take zeros.
    if (got < size && h->volume->lastReadError() != 0 && got == 0)
        return -1;
    return static_cast<ssize_t>(got);
}

ssize_t writeHandle(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) {
    return -1;
}

off64_t seekHandle(intptr_t* io, off64_t offset, int whence, libbfio_error_t**) {
    Handle* h = of(io);
    const auto size = static_cast<off64_t>(h->volume->size());
    // On 1000 bytes, SEEK_END with -512 gives 488. A target past the end is accepted, one below 0
    // refused.
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(h->offset) : size;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -1;
    const off64_t target = base + offset;
    if (target < 0)
        return -1;
    h->offset = static_cast<std::uint64_t>(target);
    return target;
}

int existsHandle(intptr_t*, libbfio_error_t**) {
    return 1;
}

int isOpenHandle(intptr_t* io, libbfio_error_t**) {
    return of(io)->open ? 1 : 0;
}

int sizeOfHandle(intptr_t* io, size64_t* size, libbfio_error_t**) {
    *size = of(io)->volume->size();
    return 1;
}

} // namespace

libbfio_handle_t* bfioHandleOver(std::shared_ptr<platform::Volume> volume) {
    auto* io = new Handle{std::move(volume), 0, false};
    libbfio_handle_t* handle = nullptr;
    // The managed flag makes libbfio free io through freeHandle, together with the handle.
    if (libbfio_handle_initialize(&handle, reinterpret_cast<intptr_t*>(io), freeHandle, cloneHandle, openHandle,
                                  closeHandle, readHandle, writeHandle, seekHandle, existsHandle, isOpenHandle,
                                  sizeOfHandle, LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION,
                                  nullptr) != 1) {
        // No handle took io over, so it is deleted here.
        delete io;
        return nullptr;
    }
    return handle;
}

} // namespace vandrel::image
