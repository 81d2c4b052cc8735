// SPDX-License-Identifier: Apache-2.0
// BMP: its size is in the file header and nothing marks its end, so "BM" is believed only when the
// DIB header that follows is one of the known sizes with sane fields, and the pixel offset and the
// pixel array it implies fit inside the size the header gives.
#include "carve/format.h"

#include <string>

namespace vandrel::carve {
namespace {

constexpr const char* kExtension = "bmp";
constexpr std::size_t kHeaderBytes = 54; // file header and the common part of BITMAPINFOHEADER
// Past this the pixel array's size could overflow; no real bitmap comes near it.
constexpr std::uint32_t kMaxDimension = 1u << 20;

namespace field {
inline constexpr std::size_t kFileSize = 2;     // u32
inline constexpr std::size_t kPixelOffset = 10; // u32
inline constexpr std::size_t kDibSize = 14;     // u32, which header follows
inline constexpr std::size_t kCoreWidth = 18;   // u16 in the 12-byte OS/2 1.x header; its height, planes, bits follow
inline constexpr std::size_t kWidth = 18;       // i32
inline constexpr std::size_t kHeight = 22;      // i32, negative for top-down rows
inline constexpr std::size_t kPlanes = 26;      // u16, always 1
inline constexpr std::size_t kBitCount = 28;    // u16
inline constexpr std::size_t kCompression = 30; // u32
inline constexpr std::size_t kImageSize = 34;   // u32, may be 0 for uncompressed rows
} // namespace field

bool isDibSize(std::uint32_t size) {
    return size == 12 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
}

bool isBitCount(std::uint16_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

std::uint16_t planesAt(const std::uint8_t* p, std::uint32_t dibSize) {
    return le16(p + (dibSize == 12 ? field::kCoreWidth + 4 : field::kPlanes));
}

// The bytes of pixels the header asks for: rows padded to four bytes, or the compressed size.
std::optional<std::uint64_t> pixelBytes(const std::uint8_t* p, std::uint32_t dibSize) {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint16_t bits = 0;
    std::uint32_t compression = 0;
    if (dibSize == 12) {
        width = le16(p + field::kCoreWidth);
        height = le16(p + field::kCoreWidth + 2);
        bits = le16(p + field::kCoreWidth + 6);
    } else {
        const auto signedHeight = static_cast<std::int32_t>(le32(p + field::kHeight));
        width = le32(p + field::kWidth);
        height = signedHeight < 0 ? 0 - static_cast<std::uint64_t>(signedHeight) : static_cast<std::uint64_t>(signedHeight);
        bits = le16(p + field::kBitCount);
        compression = le32(p + field::kCompression);
    }
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension || !isBitCount(bits) || compression > 6)
        return std::nullopt;
    // RGB, bit fields and alpha bit fields are plain rows; RLE, JPEG and PNG give their own size.
    if (compression == 0 || compression == 3 || compression == 6)
        return (width * bits + 31) / 32 * 4 * height;
    return le32(p + field::kImageSize);
}

std::optional<Match> matchBmp(Reader& reader) {
    const auto head = exact(reader, 0, kHeaderBytes);
    if (!head || (*head)[0] != 'B' || (*head)[1] != 'M')
        return std::nullopt;
    const std::uint8_t* p = head->data();
    const std::uint32_t dibSize = le32(p + field::kDibSize);
    if (!isDibSize(dibSize) || planesAt(p, dibSize) != 1)
        return std::nullopt;
    const std::uint64_t fileSize = le32(p + field::kFileSize);
    const std::uint64_t pixelOffset = le32(p + field::kPixelOffset);
    const auto pixels = pixelBytes(p, dibSize);
    if (!pixels || pixelOffset < 14 + std::uint64_t{dibSize} || pixelOffset > fileSize || *pixels > fileSize - pixelOffset)
        return std::nullopt;

    if (fileSize > reader.limit()) {
        Match m = cutShort(reader.limit(), kExtension, "header size " + std::to_string(fileSize) + " runs past the free space");
        m.declared = fileSize;
        return m;
    }
    Match m;
    m.length = fileSize;
    m.declared = fileSize;
    m.whole = true;
    m.extension = kExtension;
    m.end = "size in header";
    return m;
}

bool looksLikeBmp(std::span<const std::uint8_t> head) {
    if (head.size() < kHeaderBytes || head[0] != 'B' || head[1] != 'M')
        return false;
    const std::uint32_t dibSize = le32(head.data() + field::kDibSize);
    return isDibSize(dibSize) && planesAt(head.data(), dibSize) == 1;
}

} // namespace

const Format& bmpFormat() {
    static const Format format{"BMP", "BMP image", matchBmp, looksLikeBmp};
    return format;
}

} // namespace vandrel::carve
