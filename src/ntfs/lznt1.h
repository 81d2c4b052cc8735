// SPDX-License-Identifier: Apache-2.0
// LZNT1, the compression of NTFS compressed files: a compression unit (16 clusters, usually 64
// KiB) stored in fewer clusters as a row of 4 KiB chunks, each compressed or stored as it is.
#pragma once

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vandrel::ntfs {

// Decompresses one compression unit from `in` into `out` (the unit's size). A chunk that ends
// short of 4 KiB, and whatever follows the last chunk, are zeros, as NTFS reads them. Fails, with
// where and why, on a chunk that reaches past the input, a back-reference before the start of its
// chunk, or output past the unit; `out` is then undefined.
platform::Result<std::size_t> decompressLznt1(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

} // namespace vandrel::ntfs
