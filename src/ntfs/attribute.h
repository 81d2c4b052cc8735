// SPDX-License-Identifier: Apache-2.0
// Finding attributes in a fixed-up file record, and the typed readers of the fields the program
// uses. Every reader works on the attribute's own bytes: a field that does not lie inside them
// reads as zero (or is cut short, for names).
#pragma once

#include "ntfs/dynamic_char_array.h"
#include "platform/byte_reader.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vandrel::ntfs {

// Walks the attribute records of a file record, each checked against the record's bytes; ends
// at the end marker, or where an attribute header cannot be read, is shorter than its 16-byte
// common part or would pass the end. Every reader of attributes walks this way, so a record is
// read alike by the scan, the path lookups and the recovery.
class AttributeWalker {
public:
    // A whole record: the walk starts where its header says.
    explicit AttributeWalker(std::span<const std::uint8_t> record);
    // Attribute records from byte `first` of `data` on.
    AttributeWalker(std::span<const std::uint8_t> data, std::size_t first) : m_record(data), m_position(first) {}
    struct Attribute {
        std::uint32_t type = 0;
        std::span<const std::uint8_t> bytes;
    };
    std::optional<Attribute> next();
    // The walk stopped before the end marker: an attribute header that cannot be read or whose
    // length does not fit. What lay after it in the record is lost to the walk.
    bool broken() const { return m_broken; }

private:
    std::span<const std::uint8_t> m_record;
    std::size_t m_position = 0;
    bool m_done = false;
    bool m_broken = false;
};

// The first attribute of the type, as a view into data; empty when none is found, or when the
// walk ends in damage before it. Data is a whole record (starting "FILE") or a run of attribute
// records. With skipDosNames, $FILE_NAME attributes in the DOS namespace (2) or an unknown one
// (above 3) are passed over.
std::span<const std::uint8_t> findAttribute(std::span<const std::uint8_t> data, std::uint32_t type, bool skipDosNames);

// The copying form: a new array holding the attribute, empty when not found.
TDynamicCharArray FindAttributeByType(const TDynamicCharArray& data, std::uint32_t type, bool SkipDOSNames);

std::uint16_t recordFlags(std::span<const std::uint8_t> record);
// The reference of the base record an extension record belongs to; 0 for a base record.
std::uint64_t baseReference(std::span<const std::uint8_t> record);

// The four times NTFS keeps of a file, as raw file times (100 ns units since 1601, UTC); 0 where
// the attribute is too short to hold one.
struct FileTimes {
    std::uint64_t created = 0;
    std::uint64_t modified = 0;   // the data's last change
    std::uint64_t mftChanged = 0; // the record's last change
    std::uint64_t accessed = 0;
};

struct StandardInformation {
    std::uint64_t creationTime = 0;
    std::uint64_t changeTime = 0; // the data's last change
    std::uint64_t mftChangeTime = 0;
    std::uint64_t accessTime = 0;
    std::uint32_t fileAttributes = 0; // 0 in a short (NTFS 1.2) attribute too
    FileTimes times() const { return {creationTime, changeTime, mftChangeTime, accessTime}; }
};
StandardInformation readStandardInformation(std::span<const std::uint8_t> attribute);

struct FileName {
    std::uint64_t parentReference = 0;
    FileTimes times;
    std::uint8_t nameLength = 0;
    std::uint8_t nameSpace = 0;
    std::span<const std::uint8_t> nameBytes; // cut short where the attribute ends
    std::string name() const;                // UTF-8
};
FileName readFileName(std::span<const std::uint8_t> attribute);

struct DataAttribute {
    std::uint8_t nonResidentFlag = 0;
    std::uint32_t attributeLength = 0;
    std::uint16_t flags = 0;
    // resident
    std::uint32_t contentLength = 0;
    std::uint16_t contentOffset = 0;
    // non-resident
    std::uint64_t firstVcn = 0;
    std::uint64_t lastVcn = 0;
    std::uint16_t runListOffset = 0;
    std::uint8_t compressionUnit = 0; // log2 of its clusters; 0 when not compressed
    std::uint64_t dataSize = 0;
    std::uint64_t initializedSize = 0; // the data size when the attribute is too short to say
};
DataAttribute readDataAttribute(std::span<const std::uint8_t> attribute);

// The size the list shows: with F the non-resident flag byte, the 4 + 4F bytes at 16 + 32F, as
// far as the attribute holds them, read little-endian into 64 bits.
std::uint64_t listedDataSize(std::span<const std::uint8_t> attribute);
// Whether the attribute holds its whole header: 0x18 bytes when resident, 0x40 (to the
// initialized size) when not. A cut header would read its sizes as zero, a damaged stream as an
// empty one.
bool headerWhole(std::span<const std::uint8_t> attribute);
// Whether a $STANDARD_INFORMATION attribute holds all four times and the file attributes, and a
// $FILE_NAME attribute its whole name: a field cut by the attribute's end is damage, never 0.
bool standardWhole(std::span<const std::uint8_t> attribute);
bool fileNameWhole(std::span<const std::uint8_t> attribute);
// The bytes of clusters a non-resident attribute holds (its first piece says); 0 for a resident one.
std::uint64_t allocatedSize(std::span<const std::uint8_t> attribute);

// The resident content: contentLength bytes from contentOffset, cut where the attribute ends.
std::span<const std::uint8_t> residentContent(std::span<const std::uint8_t> attribute);

// The run list: from the run-list offset to the attribute length, cut where the copy ends.
std::span<const std::uint8_t> runListBytes(std::span<const std::uint8_t> attribute);

} // namespace vandrel::ntfs
