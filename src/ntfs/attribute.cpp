// SPDX-License-Identifier: Apache-2.0
#include "ntfs/attribute.h"

#include "ntfs/layout.h"
#include "platform/text.h"

namespace vandrel::ntfs {

namespace a = layout::attr;
namespace fn = layout::file_name;

static bool startsWithFile(std::span<const std::uint8_t> data) {
    return data.size() >= 4 && data[0] == 'F' && data[1] == 'I' && data[2] == 'L' && data[3] == 'E';
}

std::span<const std::uint8_t> findAttribute(std::span<const std::uint8_t> data, std::uint32_t type, bool skipDosNames) {
    // Each pass is one walk from the start of `data`; a skipped DOS name restarts the walk on the
    // bytes after it. Every path either advances by a nonzero length or ends, so this terminates.
    for (;;) {
        platform::ByteReader r(data);
        std::size_t position = 0;
        if (startsWithFile(data)) {
            auto first = r.u16(layout::record::kFirstAttr);
            if (!first)
                return {};
            position = *first;
        }
        for (;;) {
            auto attrType = r.u32(position + a::kType);
            auto attrLength = r.u32(position + a::kLength);
            if (!attrType || !attrLength || *attrType == a::kEnd)
                return {};
            std::size_t step = *attrLength & 0xFFFF;
            if (*attrType == type)
                break;
            if (step == 0)
                return {};
            position += step;
        }
        std::uint32_t length = r.u32or0(position + a::kLength);
        std::span<const std::uint8_t> found = r.clampedSlice(position, length).bytes();
        if (skipDosNames && type == a::kFileName) {
            if (found.size() <= fn::kNamespace)
                return {};
            std::uint8_t nameSpace = found[fn::kNamespace];
            if (nameSpace == fn::kNamespaceDos || nameSpace > 3) {
                std::size_t step = length & 0xFFFF;
                if (step == 0 || position + step >= data.size())
                    return {};
                data = data.subspan(position + step);
                continue;
            }
        }
        return found;
    }
}

TDynamicCharArray FindAttributeByType(const TDynamicCharArray& data, std::uint32_t type, bool SkipDOSNames) {
    auto found = findAttribute(data, type, SkipDOSNames);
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
    f.nameBytes = r.clampedSlice(fn::kName, std::size_t{f.nameLength} * 2).bytes();
    return f;
}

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
    d.initializedSize = r.u64(a::kInitializedSize).value_or(d.dataSize);
    return d;
}

std::uint64_t listedDataSize(std::span<const std::uint8_t> attribute) {
    std::size_t flag = platform::ByteReader(attribute).u8or0(a::kNonResident);
    std::span<const std::uint8_t> field =
        platform::ByteReader(attribute).clampedSlice(16 + 32 * flag, 4 + 4 * flag).bytes();
    std::uint64_t value = 0;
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

std::uint64_t allocatedSize(std::span<const std::uint8_t> attribute) {
    platform::ByteReader r(attribute);
    return r.u8or0(a::kNonResident) ? r.u64or0(a::kAllocatedSize) : 0;
}

std::span<const std::uint8_t> residentContent(std::span<const std::uint8_t> attribute) {
    DataAttribute d = readDataAttribute(attribute);
    return platform::ByteReader(attribute).clampedSlice(d.contentOffset, d.contentLength).bytes();
}

std::span<const std::uint8_t> runListBytes(std::span<const std::uint8_t> attribute) {
    DataAttribute d = readDataAttribute(attribute);
    std::size_t end = std::min<std::size_t>(d.attributeLength, attribute.size());
    if (d.runListOffset >= end)
        return {};
    return attribute.subspan(d.runListOffset, end - d.runListOffset);
}

} // namespace vandrel::ntfs
