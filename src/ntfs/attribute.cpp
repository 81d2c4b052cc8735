// SPDX-License-Identifier: Apache-2.0
#include "ntfs/attribute.h"

#include "ntfs/layout.h"
#include "platform/text.h"

namespace vandrel::ntfs {

namespace a = layout::attr;
namespace fn = layout::file_name;

// Tells a whole record from a bare run of attribute records; fewer than four bytes count as a run.
static bool startsWithFile(std::span<const std::uint8_t> data) {
    return data.size() >= 4 && data[0] == 'F' && data[1] == 'I' && data[2] == 'L' && data[3] == 'E';
}

AttributeWalker::AttributeWalker(std::span<const std::uint8_t> record) : m_record(record) {
    auto first = platform::ByteReader(record).u16(layout::record::kFirstAttr);
    // With no readable offset the walk starts out finished, so next() yields nothing and broken()
    // reports damage. A readable offset is not checked here; next() does that.
    if (!first)
        m_done = m_broken = true;
    else
        m_position = *first;
}

std::optional<AttributeWalker::Attribute> AttributeWalker::next() {
    if (m_done)
        return std::nullopt;
    platform::ByteReader r(m_record);
    auto type = r.u32(m_position + a::kType);
    auto length = r.u32(m_position + a::kLength);
    // An attribute record is at least its 16-byte common header and lies inside the record.
    if (!type || !length || *type == a::kEnd || *length < 16 || !r.has(m_position, *length)) {
        m_done = true;
        // The end marker counts as a clean end even when no length can be read after it; an
        // unreadable type, or another type with a bad length, is damage.
        m_broken = !type || *type != a::kEnd;
        return std::nullopt;
    }
    Attribute out{*type, m_record.subspan(m_position, *length)};
    // The length is at least 16 here, so each call moves on and the walk must end. From position
    // 56, a length of 96 leads to 152.
    m_position += *length;
    return out;
}

std::span<const std::uint8_t> findAttribute(std::span<const std::uint8_t> data, std::uint32_t type, bool skipDosNames) {
    AttributeWalker walk = startsWithFile(data) ? AttributeWalker(data) : AttributeWalker(data, 0);
    while (auto attribute = walk.next()) {
        if (attribute->type != type)
            continue;
        if (skipDosNames && type == a::kFileName) {
            // A name too short to hold its namespace byte ends the search empty; later names are
            // not tried.
            if (attribute->bytes.size() <= fn::kNamespace)
                return {};
            const std::uint8_t nameSpace = attribute->bytes[fn::kNamespace];
            if (nameSpace == fn::kNamespaceDos || nameSpace > 3)
                continue;
        }
        return attribute->bytes;
    }
    return {};
}

TDynamicCharArray FindAttributeByType(const TDynamicCharArray& data, std::uint32_t type, bool SkipDOSNames) {
    auto found = findAttribute(data, type, SkipDOSNames);
    // The view found points into data; copying it lets the result outlive that array.
    return TDynamicCharArray(found.begin(), found.end());
}

std::uint16_t recordFlags(std::span<const std::uint8_t> record) {
    return platform::ByteReader(record).u16or0(layout::record::kFlags);
}

std::uint64_t baseReference(std::span<const std::uint8_t> record) {
    return platform::ByteReader(record).u64or0(layout::record::kBaseReference);
}

StandardInformation readStandardInformation(std::span<const std::uint8_t> attribute) {
    platform::ByteReader r(attribute);
    namespace si = layout::std_info;
    // The values must follow the member order of StandardInformation: the times share one type, so
    // a swap would still compile.
    return {r.u64or0(si::kCreationTime), r.u64or0(si::kChangeTime), r.u64or0(si::kMftChangeTime),
            r.u64or0(si::kAccessTime), r.u32or0(si::kFileAttributes)};
}

std::string FileName::name() const {
    return platform::utf16leToUtf8(nameBytes);
}

FileName readFileName(std::span<const std::uint8_t> attribute) {
    platform::ByteReader r(attribute);
    FileName f;
    f.parentReference = r.u64or0(fn::kParentReference);
    f.times = {r.u64or0(fn::kCreationTime), r.u64or0(fn::kChangeTime), r.u64or0(fn::kMftChangeTime),
               r.u64or0(fn::kAccessTime)};
    f.nameLength = r.u8or0(fn::kNameLength);
    f.nameSpace = r.u8or0(fn::kNamespace);
    // The length counts UTF-16 units, so 5 means 10 bytes. The result is a view, valid only while
    // the attribute's bytes are.
    f.nameBytes = r.clampedSlice(fn::kName, std::size_t{f.nameLength} * 2).bytes();
    return f;
}

// Fills the resident and non-resident fields alike, whatever the flag says. The two layouts
// overlap after the common header, so check nonResidentFlag before using either group.
DataAttribute readDataAttribute(std::span<const std::uint8_t> attribute) {
    platform::ByteReader r(attribute);
    DataAttribute d;
    d.nonResidentFlag = r.u8or0(a::kNonResident);
    d.attributeLength = r.u32or0(a::kLength);
    d.flags = r.u16or0(a::kFlags);
    d.contentLength = r.u32or0(a::kContentLength);
    d.contentOffset = r.u16or0(a::kContentOffset);
    d.firstVcn = r.u64or0(a::kFirstVcn);
    d.lastVcn = r.u64or0(a::kLastVcn);
    d.runListOffset = r.u16or0(a::kRunListOffset);
    d.compressionUnit = r.u8or0(a::kCompressionUnit);
    d.dataSize = r.u64or0(a::kDataSize);
    // A zero here would say that none of the stream was ever written, so a missing field falls
    // back to the data size instead.
    d.initializedSize = r.u64(a::kInitializedSize).value_or(d.dataSize);
    return d;
}

std::uint64_t listedDataSize(std::span<const std::uint8_t> attribute) {
    std::size_t flag = platform::ByteReader(attribute).u8or0(a::kNonResident);
    // Flag 0 gives 4 bytes at 16, the resident content length; flag 1 gives 8 bytes at 48, the
    // data size.
    std::span<const std::uint8_t> field =
        platform::ByteReader(attribute).clampedSlice(16 + 32 * flag, 4 + 4 * flag).bytes();
    std::uint64_t value = 0;
    // Runs from the last byte to the first, so 34 12 00 00 becomes 0x1234. High bytes cut off by
    // the attribute's end count as zero.
    for (std::size_t i = field.size(); i > 0; --i)
        value = (value << 8) + field[i - 1];
    return value;
}

bool headerWhole(std::span<const std::uint8_t> attribute) {
    auto nonResident = platform::ByteReader(attribute).u8(a::kNonResident);
    if (!nonResident)
        return false;
    return attribute.size() >= (*nonResident ? a::kInitializedSize + 8 : a::kContentOffset + 4);
}

bool standardWhole(std::span<const std::uint8_t> attribute) {
    return attribute.size() >= layout::std_info::kFileAttributes + 4;
}

bool fileNameWhole(std::span<const std::uint8_t> attribute) {
    auto units = platform::ByteReader(attribute).u8(fn::kNameLength);
    // A name of 5 units needs 10 bytes past kName; an unreadable length counts as not whole.
    return units && attribute.size() >= fn::kName + std::size_t{*units} * 2;
}

std::uint64_t allocatedSize(std::span<const std::uint8_t> attribute) {
    platform::ByteReader r(attribute);
    // In a resident attribute the same offset can fall inside the content, so the flag decides
    // before the field is read.
    return r.u8or0(a::kNonResident) ? r.u64or0(a::kAllocatedSize) : 0;
}

std::span<const std::uint8_t> residentContent(std::span<const std::uint8_t> attribute) {
    DataAttribute d = readDataAttribute(attribute);
    // The flag is not tested: call this for resident attributes only, or run fields would be taken
    // for a length and offset.
    return platform::ByteReader(attribute).clampedSlice(d.contentOffset, d.contentLength).bytes();
}

std::span<const std::uint8_t> runListBytes(std::span<const std::uint8_t> attribute) {
    DataAttribute d = readDataAttribute(attribute);
    std::size_t end = std::min<std::size_t>(d.attributeLength, attribute.size());
    // Also keeps the subtraction below from wrapping when the offset lies past the end.
    if (d.runListOffset >= end)
        return {};
    return attribute.subspan(d.runListOffset, end - d.runListOffset);
}

} // namespace vandrel::ntfs
