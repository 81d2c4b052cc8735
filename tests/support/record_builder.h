// SPDX-License-Identifier: Apache-2.0
// NTFS structures built byte by byte for tests: boot sectors, attributes, attribute-list entries and
// MFT file records. The offsets are written out here, not taken from ntfs/layout.h, so that a wrong
// offset in the program is not copied into the bytes it is tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vandrel::testing {

using Bytes = std::vector<std::uint8_t>;

// A 512-byte boot sector: "NTFS    " and the geometry fields, the rest zero.
Bytes bootSector(std::uint16_t bytesPerSector, std::uint8_t sectorsPerCluster, std::uint32_t clustersPerRecord,
                 std::uint64_t mftCluster = 4, std::uint64_t totalSectors = 1 << 20);

// An attribute of `length` bytes (at least 8) with nothing set but its type and length, for tests
// that fill in or damage the rest by hand. A $FILE_NAME long enough to reach its namespace byte
// (0x59) gets `nameSpace` there.
Bytes bareAttribute(std::uint32_t type, std::uint32_t length, std::uint8_t nameSpace = 1);

// A resident attribute: the 0x18-byte header (content length and offset) and the content, padded
// to a multiple of 8 bytes.
Bytes residentAttribute(std::uint32_t type, const Bytes& content);

// $FILE_NAME content: the parent's reference at 0, the name's length at 0x40, its namespace at
// 0x41 and the name in UTF-16 from 0x42; times, sizes and flags zero.
Bytes fileNameContent(std::uint64_t parent, std::u16string_view name, std::uint8_t nameSpace = 1);

// A $FILE_NAME as its readers take it: the content right after a 0x18-byte header whose resident
// content length and offset are left zero (residentAttribute(0x30, fileNameContent(...)) sets them).
Bytes fileNameAttribute(std::uint64_t parent, std::u16string_view name, std::uint8_t nameSpace = 1);

struct NonResidentLayout {
    // Unset: the data size.
    std::optional<std::uint64_t> initializedSize = std::nullopt;
    // The run list padded to a multiple of 8 bytes, as NTFS writes it.
    bool padded = true;
};

// A non-resident attribute: the 0x40-byte header (VCNs, run list offset 0x40, data and initialized
// sizes; allocated size zero) and the run list after it.
Bytes nonResidentAttribute(std::uint32_t type, std::uint64_t firstVcn, std::uint64_t lastVcn, const Bytes& runList,
                           std::uint64_t dataSize, const NonResidentLayout& layout = {});

// A 0x20-byte $ATTRIBUTE_LIST entry: the attribute of `type` whose piece starts at `startVcn` is
// held in the record `reference` names. Unnamed.
Bytes attributeListEntry(std::uint32_t type, std::uint64_t startVcn, std::uint64_t reference);

struct RecordLayout {
    std::size_t size = 1024;                   // 0: just long enough for the header, attributes and end marker
    std::uint16_t flags = 0;                   // 1 in use, 2 directory
    std::uint16_t sequence = 0;                // bumped each time the record is freed
    std::uint64_t baseReference = 0;           // set in an extension record: its base record
    std::uint16_t updateSequenceOffset = 0x30; // where the update sequence array is (or would be)
    std::size_t endMarkerBytes = 4;            // 0xFF bytes after the last attribute: 4 (type 0xFFFFFFFF), 8 or 0
    std::size_t stampEvery = 0;                // the update sequence's block size; 0: count 0, nothing to fix up
};

// A file record: "FILE", the header fields of `layout`, the first attribute offset 0x38, the
// attributes from there on and the end marker; the rest zero. Stamped (number 1) when asked.
Bytes fileRecord(const std::vector<Bytes>& attributes, const RecordLayout& layout = {});

// Stamps the update sequence: the last two bytes of each `stride`-byte block move into the array
// at `arrayOffset` and `number` takes their place; the header's array offset and count are set.
void stampUpdateSequence(Bytes& record, std::size_t stride, std::uint16_t number, std::uint16_t arrayOffset = 0x30);

// A record for fix-up tests: `size` bytes of 0x11 after "FILE", whose blocks of `stride` bytes end
// in AA BB, CC DD, ... (each pair 0x22 above the one before), stamped with 05 00, array at 0x30.
Bytes stampedRecord(std::size_t size, std::size_t stride);

} // namespace vandrel::testing
