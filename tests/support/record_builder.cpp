// SPDX-License-Identifier: Apache-2.0
#include "record_builder.h"

#include "le_bytes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vandrel::testing {

namespace {

// Lays out NTFS structures in byte vectors, with numbers stored little-endian at literal offsets.
// The attribute builders return separate vectors, which fileRecord joins behind the record header
// and closes with the end marker. Stamping comes last, because it moves the final bytes of each
// block into the array and has to see the finished record. Attributes are joined by vector size,
// so a reader that steps by the length field finds the next one only where the two agree.
constexpr std::size_t kFirstAttribute = 0x38;

// Adding 7 and clearing the low three bits takes 13 to 16 and leaves 16 and 0 as they are.
std::size_t roundUp8(std::size_t n) {
    return (n + 7) & ~std::size_t{7};
}

void putName(Bytes& b, std::size_t at, std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i)
        put16(b, at + 2 * i, name[i]);
}

} // namespace

Bytes bootSector(std::uint16_t bytesPerSector, std::uint8_t sectorsPerCluster, std::uint32_t clustersPerRecord,
                 std::uint64_t mftCluster, std::uint64_t totalSectors) {
    Bytes b(512, 0);
    std::memcpy(&b[3], "NTFS    ", 8);
    put16(b, 0x0B, bytesPerSector);
    b[0x0D] = sectorsPerCluster;
    put64(b, 0x28, totalSectors);
    put64(b, 0x30, mftCluster);
    // Stored as given. NTFS reads the low byte as signed when it is negative, so 0xF6 (-10) stands
    // for records of 2^10 = 1024 bytes.
    put32(b, 0x40, clustersPerRecord);
    return b;
}

Bytes bareAttribute(std::uint32_t type, std::uint32_t length, std::uint8_t nameSpace) {
    // At least 8 bytes are allocated so that both fields below can be written, even when a test
    // asks for a length of 0 to see how a reader takes it.
    Bytes a(std::max<std::uint32_t>(length, 8), 0);
    put32(a, 0, type);
    put32(a, 4, length);
    if (type == 0x30 && length > 0x59)
        a[0x59] = nameSpace;
    return a;
}

Bytes residentAttribute(std::uint32_t type, const Bytes& content) {
    Bytes a(0x18 + roundUp8(content.size()), 0);
    put32(a, 0, type);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    // The content length is the exact one, while the attribute's length includes the padding: 5
    // bytes of content give 5 here and 0x20 above.
    put32(a, 0x10, static_cast<std::uint32_t>(content.size()));
    put16(a, 0x14, 0x18);
    putBytes(a, 0x18, content);
    return a;
}

Bytes fileNameContent(std::uint64_t parent, std::u16string_view name, std::uint8_t nameSpace) {
    Bytes c(0x42 + 2 * name.size(), 0);
    put64(c, 0, parent);
    // One byte holds the length in UTF-16 units, so names have to stay within 255 units to be
    // described correctly.
    c[0x40] = static_cast<std::uint8_t>(name.size());
    c[0x41] = nameSpace;
    putName(c, 0x42, name);
    return c;
}

Bytes fileNameAttribute(std::uint64_t parent, std::u16string_view name, std::uint8_t nameSpace) {
    Bytes content = fileNameContent(parent, name, nameSpace);
    Bytes a = bareAttribute(0x30, static_cast<std::uint32_t>(0x18 + roundUp8(content.size())), nameSpace);
    putBytes(a, 0x18, content);
    return a;
}

Bytes nonResidentAttribute(std::uint32_t type, std::uint64_t firstVcn, std::uint64_t lastVcn, const Bytes& runList,
                           std::uint64_t dataSize, const NonResidentLayout& layout) {
    // Without padding the attribute ends on the last byte of the run list, so a reader that runs
    // on leaves the attribute at once.
    Bytes a(0x40 + (layout.padded ? roundUp8(runList.size()) : runList.size()), 0);
    put32(a, 0, type);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    // Byte 8 is the flag that marks the attribute as non-resident.
    a[8] = 1;
    put64(a, 0x10, firstVcn);
    put64(a, 0x18, lastVcn);
    put16(a, 0x20, 0x40);
    put64(a, 0x30, dataSize);
    put64(a, 0x38, layout.initializedSize.value_or(dataSize));
    putBytes(a, 0x40, runList);
    return a;
}

Bytes attributeListEntry(std::uint32_t type, std::uint64_t startVcn, std::uint64_t reference) {
    Bytes e(0x20, 0);
    put32(e, 0, type);
    put16(e, 4, 0x20);
    put64(e, 8, startVcn);
    put64(e, 0x10, reference);
    return e;
}

Bytes fileRecord(const std::vector<Bytes>& attributes, const RecordLayout& layout) {
    std::size_t end = kFirstAttribute;
    for (const Bytes& a : attributes)
        end += a.size();
    // With size 0, one 0x20-byte attribute and a 4-byte marker give 0x38 + 0x20 + 4 = 0x5C bytes.
    const std::size_t size = layout.size != 0 ? layout.size : end + layout.endMarkerBytes;
    // Checked before any copying, since putBytes does not check the bounds of its target.
    if (end + layout.endMarkerBytes > size)
        throw std::length_error("the attributes do not fit in the record");
    Bytes r(size, 0);
    std::memcpy(r.data(), "FILE", 4);
    put16(r, 0x04, layout.updateSequenceOffset);
    put16(r, 0x10, layout.sequence);
    put16(r, 0x14, kFirstAttribute);
    put16(r, 0x16, layout.flags);
    put64(r, 0x20, layout.baseReference);
    std::size_t at = kFirstAttribute;
    for (const Bytes& a : attributes) {
        putBytes(r, at, a);
        at += a.size();
    }
    std::fill_n(r.begin() + static_cast<std::ptrdiff_t>(at), layout.endMarkerBytes, std::uint8_t{0xFF});
    if (layout.stampEvery != 0) {
        // The array takes two bytes for each block and two for the number. A 1024-byte record in
        // 512-byte blocks ends it at 0x30 + 6 = 0x36, which fits; 2048 bytes would need 0x3A and
        // throw.
        if (layout.updateSequenceOffset + 2 * (size / layout.stampEvery + 1) > kFirstAttribute)
            throw std::length_error("the update sequence array runs into the first attribute");
        stampUpdateSequence(r, layout.stampEvery, 1, layout.updateSequenceOffset);
    }
    return r;
}

void stampUpdateSequence(Bytes& record, std::size_t stride, std::uint16_t number, std::uint16_t arrayOffset) {
    const std::size_t blocks = record.size() / stride;
    put16(record, 0x04, arrayOffset);
    put16(record, 0x06, static_cast<std::uint16_t>(blocks + 1));
    put16(record, arrayOffset, number);
    for (std::size_t i = 1; i <= blocks; ++i) {
        // The true bytes are saved before the number overwrites them. A tail shorter than one
        // stride belongs to no block and is not stamped.
        const std::size_t last = i * stride - 2;
        record[arrayOffset + 2 * i] = record[last];
        record[arrayOffset + 2 * i + 1] = record[last + 1];
        put16(record, last, number);
    }
}

Bytes stampedRecord(std::size_t size, std::size_t stride) {
    Bytes r(size, 0x11);
    std::memcpy(r.data(), "FILE", 4);
    for (std::size_t i = 1; i <= size / stride; ++i) {
        // Pairs past the third block wrap around in their byte: the fourth is 10 21.
        r[i * stride - 2] = static_cast<std::uint8_t>(0xAA + 0x22 * (i - 1));
        r[i * stride - 1] = static_cast<std::uint8_t>(0xBB + 0x22 * (i - 1));
    }
    stampUpdateSequence(r, stride, 0x0005);
    return r;
}

} // namespace vandrel::testing
