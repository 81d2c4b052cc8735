// SPDX-License-Identifier: Apache-2.0
// On-disk offsets of every NTFS field the program reads, with width and meaning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vandrel::ntfs::layout {

namespace boot {
inline constexpr std::size_t kSize = 512;
inline constexpr std::size_t kOemId = 0x03;            // 4 bytes, "NTFS"
inline constexpr std::size_t kBytesPerSector = 0x0B;   // u16
inline constexpr std::size_t kSectorsPerCluster = 0x0D; // u8; above 0x80: 2^(256 - v)
inline constexpr std::size_t kTotalSectors = 0x28;     // u64
inline constexpr std::size_t kMftCluster = 0x30;       // u64
inline constexpr std::size_t kMftMirrorCluster = 0x38; // u64, where $MFTMirr's copy of the first records lies
inline constexpr std::size_t kClustersPerRecord = 0x40; // u32 (a signed byte and 3 reserved bytes)
inline constexpr std::size_t kSerial = 0x48;           // u32, low half of the serial number
} // namespace boot

namespace record {
inline constexpr std::size_t kSignature = 0x00;   // 4 bytes, "FILE"
inline constexpr std::size_t kFixupOffset = 0x04; // u16, update sequence array offset
inline constexpr std::size_t kFixupCount = 0x06;  // u16, number of u16 entries (stamp + one per block)
inline constexpr std::size_t kSequence = 0x10;    // u16, bumped each time the record is freed
inline constexpr std::size_t kFirstAttr = 0x14;   // u16
inline constexpr std::size_t kFlags = 0x16;       // u16, compared as a whole word
inline constexpr std::size_t kBaseReference = 0x20; // u64: 0 in a base record, else its base's reference
inline constexpr std::uint16_t kFlagsDeletedFile = 0;
inline constexpr std::uint16_t kFlagsLiveFile = 1;
inline constexpr std::uint16_t kFlagsDeletedDirectory = 2;
inline constexpr std::uint16_t kFlagsLiveDirectory = 3;
} // namespace record

namespace attr {
inline constexpr std::size_t kType = 0x00;        // u32; 0xFFFFFFFF ends the list
inline constexpr std::size_t kLength = 0x04;      // u32, whole attribute record
inline constexpr std::size_t kNonResident = 0x08; // u8
inline constexpr std::size_t kNameLength = 0x09;  // u8, UTF-16 code units of the attribute's name
inline constexpr std::size_t kNameOffset = 0x0A;  // u16
inline constexpr std::size_t kFlags = 0x0C;       // u16
// resident
inline constexpr std::size_t kContentLength = 0x10; // u32
inline constexpr std::size_t kContentOffset = 0x14; // u16
// non-resident
inline constexpr std::size_t kFirstVcn = 0x10;      // u64
inline constexpr std::size_t kLastVcn = 0x18;       // u64
inline constexpr std::size_t kRunListOffset = 0x20; // u16
inline constexpr std::size_t kCompressionUnit = 0x22; // u8: log2 of the clusters per compression unit
inline constexpr std::size_t kAllocatedSize = 0x28;   // u64: the clusters' bytes
inline constexpr std::size_t kDataSize = 0x30;      // u64
inline constexpr std::size_t kInitializedSize = 0x38; // u64: bytes past it read as zeros

inline constexpr std::uint32_t kStandardInformation = 0x10;
inline constexpr std::uint32_t kAttributeList = 0x20;
inline constexpr std::uint32_t kFileName = 0x30;
inline constexpr std::uint32_t kVolumeName = 0x60;
inline constexpr std::uint32_t kData = 0x80;
inline constexpr std::uint32_t kEnd = 0xFFFFFFFF;

inline constexpr std::uint16_t kFlagCompressed = 0x0001;
inline constexpr std::uint16_t kFlagCompressionMask = 0x00FF;
inline constexpr std::uint16_t kFlagEncrypted = 0x4000;
inline constexpr std::uint16_t kFlagSparse = 0x8000;
} // namespace attr

// $STANDARD_INFORMATION and $FILE_NAME contents are taken to start right after the 0x18-byte
// resident header; these offsets are from the start of the attribute record.
namespace std_info {
inline constexpr std::size_t kCreationTime = 0x18;   // u64 file time
inline constexpr std::size_t kChangeTime = 0x20;     // u64 file time: the data's last change
inline constexpr std::size_t kMftChangeTime = 0x28;  // u64 file time: the record's last change
inline constexpr std::size_t kAccessTime = 0x30;     // u64 file time
inline constexpr std::size_t kFileAttributes = 0x38; // u32: read-only 0x1, hidden 0x2, system 0x4, ...
} // namespace std_info

namespace file_name {
inline constexpr std::size_t kParentReference = 0x18; // u64: record number (48 bits), sequence (16)
inline constexpr std::size_t kCreationTime = 0x20;    // u64 file times, as in $STANDARD_INFORMATION
inline constexpr std::size_t kChangeTime = 0x28;
inline constexpr std::size_t kMftChangeTime = 0x30;
inline constexpr std::size_t kAccessTime = 0x38;
inline constexpr std::size_t kAllocatedSize = 0x40;   // u64
inline constexpr std::size_t kDataSize = 0x48;        // u64
inline constexpr std::size_t kFlags = 0x50;           // u32 file attribute flags
inline constexpr std::size_t kNameLength = 0x58;      // u8, UTF-16 code units
inline constexpr std::size_t kNamespace = 0x59;       // u8: 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
inline constexpr std::size_t kName = 0x5A;            // UTF-16LE
inline constexpr std::uint8_t kNamespaceDos = 2;
} // namespace file_name

// $ATTRIBUTE_LIST entries, from the start of each entry.
namespace attr_list {
inline constexpr std::size_t kType = 0x00;       // u32
inline constexpr std::size_t kLength = 0x04;     // u16
inline constexpr std::size_t kNameLength = 0x06; // u8
inline constexpr std::size_t kStartVcn = 0x08;   // u64
inline constexpr std::size_t kReference = 0x10;  // u64: record number (48 bits), sequence (16)
inline constexpr std::size_t kMinimum = 0x1A;
} // namespace attr_list

inline constexpr std::uint64_t kRecordNumberMask = 0xFFFFFFFFFFFFull;

} // namespace vandrel::ntfs::layout
