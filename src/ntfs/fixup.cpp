// SPDX-License-Identifier: Apache-2.0
#include "ntfs/fixup.h"

#include "ntfs/layout.h"
#include "platform/byte_reader.h"

namespace vandrel::ntfs {

namespace rec = layout::record;

std::string FixupFailure::message() const {
    static const std::string kPrefix = "Unable to Fixup the Update Sequence : Invalid Record Data : ";
    switch (kind) {
    case Kind::NoFileIdentifier:
        return kPrefix + "No FILE Identifier found";
    case Kind::CorruptSector:
        return kPrefix + "Sector n\u00B0" + std::to_string(sector) + " is corrupt !";
    case Kind::Uncovered:
        return kPrefix + "the Update Sequence does not cover the record";
    case Kind::OutOfBounds:
        break;
    }
    return kPrefix + "Update Sequence outside the record";
}

std::optional<FixupFailure> fixupRecord(std::span<std::uint8_t> record, std::uint32_t bytesPerSector) {
    return fixupBlock(record, "FILE", bytesPerSector);
}

std::optional<FixupFailure> fixupBlock(std::span<std::uint8_t> record, const char (&signature)[5],
                                       std::uint32_t bytesPerSector) {
    using Kind = FixupFailure::Kind;
    if (record.size() < 4 || record[0] != signature[0] || record[1] != signature[1] || record[2] != signature[2] ||
        record[3] != signature[3])
        return FixupFailure{Kind::NoFileIdentifier};
    platform::ByteReader r(record);
    auto offsetField = r.u16(rec::kFixupOffset);
    auto countField = r.u16(rec::kFixupCount);
    if (!offsetField || !countField)
        return FixupFailure{Kind::OutOfBounds};
    std::size_t offset = *offsetField;
    std::size_t count = *countField;
    // Every block of the record carries a stamp: an array that covers fewer blocks leaves some
    // of the record unchecked, and a torn write there would pass as a whole record.
    std::size_t blocks = count > 0 ? count - 1 : 0;
    std::size_t stride = blocks * 512 == record.size() ? 512 : bytesPerSector;
    if (stride < 2 || record.size() % stride != 0 || blocks != record.size() / stride)
        return FixupFailure{Kind::Uncovered};
    if (!r.has(offset, 2 * count))
        return FixupFailure{Kind::OutOfBounds};

    const std::uint8_t first = record[offset];
    const std::uint8_t second = record[offset + 1];
    for (std::size_t i = 1; i <= blocks; ++i) {
        std::size_t end = i * stride;
        // Both bytes: a block left from an earlier write carries the previous number, which
        // differs in one byte only, and a zero-filled block matches the high byte of every
        // number below 256.
        if (record[end - 2] != first || record[end - 1] != second)
            return FixupFailure{Kind::CorruptSector, static_cast<std::uint32_t>(i)};
        record[end - 2] = record[offset + 2 * i];
        record[end - 1] = record[offset + 2 * i + 1];
    }
    return std::nullopt;
}

void FixupUpdateSequence(TDynamicCharArray& record, std::uint32_t bytesPerSector) {
    if (auto failure = fixupRecord(record, bytesPerSector))
        throw FixupError(failure->message());
}

} // namespace vandrel::ntfs
