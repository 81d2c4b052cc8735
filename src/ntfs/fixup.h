// SPDX-License-Identifier: Apache-2.0
// Update sequence fix-up of an MFT file record: checks the "FILE" signature and every block's
// stamp, and puts back the bytes the stamps replaced.
#pragma once

#include "ntfs/dynamic_char_array.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace vandrel::ntfs {

struct FixupFailure {
    enum class Kind { NoFileIdentifier, CorruptSector, Uncovered, OutOfBounds } kind;
    std::uint32_t sector = 0;
    std::string message() const;
};

// Fixes the record up in place. The stamp stride is 512 when (count - 1) x 512 equals the
// record's length (NTFS stamps every 512 bytes whatever the sector size), else BytesPerSector;
// the array must stamp every block of the record, and each stamp must match in both bytes.
// On failure the record may be partly restored and must be discarded.
std::optional<FixupFailure> fixupRecord(std::span<std::uint8_t> record, std::uint32_t bytesPerSector);
// The same for any block NTFS protects so: "INDX" for a directory's index blocks.
std::optional<FixupFailure> fixupBlock(std::span<std::uint8_t> block, const char (&signature)[5],
                                       std::uint32_t bytesPerSector);

// The raising form: a bad record throws FixupError carrying the message.
class FixupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
void FixupUpdateSequence(TDynamicCharArray& record, std::uint32_t bytesPerSector);

} // namespace vandrel::ntfs
