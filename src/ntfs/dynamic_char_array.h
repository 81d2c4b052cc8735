// SPDX-License-Identifier: Apache-2.0
// Every raw buffer (boot sector, file record, attribute copy, file contents) is one of these;
// an empty one stands for "nothing found".
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vandrel::ntfs {

using TDynamicCharArray = std::vector<std::uint8_t>;

// Leaves new elements uninitialised: a file's contents are about to be overwritten by reads, and
// zeroing hundreds of megabytes first costs a quarter of a large recovery. Whoever fills such a
// buffer writes every byte, zeros included.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ContentBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

} // namespace vandrel::ntfs
