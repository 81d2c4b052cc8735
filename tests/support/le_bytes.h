// SPDX-License-Identifier: Apache-2.0
// Little-endian writers for building on-disk structures in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vandrel::testing {

inline void putLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { putLe(b, at, v, 2); }
inline void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { putLe(b, at, v, 4); }
inline void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { putLe(b, at, v, 8); }

} // namespace vandrel::testing
