// SPDX-License-Identifier: Apache-2.0
// Little-endian writers and a reader for building and checking on-disk structures in tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vandrel::testing {

inline void putLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { putLe(b, at, v, 2); }
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { putLe(b, at, v, 4); }
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { putLe(b, at, v, 8); }

// Copies `bytes` over b from `at` on; b must already be long enough.
inline void putBytes(std::vector<std::uint8_t>& b, std::size_t at, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

inline std::uint64_t getLe(std::span<const std::uint8_t> b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

} // namespace vandrel::testing
