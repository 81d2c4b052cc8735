// SPDX-License-Identifier: Apache-2.0
// An MFT fragmented enough that record 0 lists its $DATA pieces in an $ATTRIBUTE_LIST: the scan
// follows the extension record to the records beyond record 0's own runs.
#include "le_bytes.h"
#include "recording_reporter.h"

#include "ntfs/attribute.h"
#include "ntfs/mft_layout.h"
#include "scan/scan_engine.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vandrel;
using vandrel::testing::put16;
using vandrel::testing::put32;
using vandrel::testing::put64;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kCluster = 4096;
constexpr std::size_t kRecord = 1024;

Bytes resident(std::uint32_t type, const Bytes& content) {
    Bytes a(0x18 + ((content.size() + 7) & ~std::size_t{7}), 0);
    put32(a, 0, type);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    put32(a, 0x10, static_cast<std::uint32_t>(content.size()));
    put16(a, 0x14, 0x18);
    std::copy(content.begin(), content.end(), a.begin() + 0x18);
    return a;
}

Bytes nonResidentData(std::uint64_t firstVcn, std::uint64_t lastVcn, const Bytes& runs, std::uint64_t size) {
    Bytes a(0x40 + ((runs.size() + 7) & ~std::size_t{7}), 0);
    put32(a, 0, 0x80);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    a[8] = 1;
    put64(a, 0x10, firstVcn);
    put64(a, 0x18, lastVcn);
    put16(a, 0x20, 0x40);
    put64(a, 0x30, size);
    std::copy(runs.begin(), runs.end(), a.begin() + 0x40);
    return a;
}

Bytes fileRecord(std::uint16_t flags, std::initializer_list<Bytes> attributes) {
    Bytes r(kRecord, 0);
    std::memcpy(r.data(), "FILE", 4);
    put16(r, 0x04, 0x30); // update sequence count 0: nothing to fix up
    put16(r, 0x14, 0x38);
    put16(r, 0x16, flags);
    std::size_t at = 0x38;
    for (const Bytes& a : attributes) {
        std::copy(a.begin(), a.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
        at += a.size();
    }
    put32(r, at, 0xFFFFFFFF);
    return r;
}

Bytes listEntry(std::uint64_t startVcn, std::uint64_t record) {
    Bytes e(0x20, 0);
    put32(e, 0, 0x80);
    put16(e, 4, 0x20);
    put64(e, 8, startVcn);
    put64(e, 0x10, record);
    return e;
}

// MFT VCNs 0-1 at cluster 10 (records 0-7), VCNs 2-5 at cluster 40 (records 8-23); record 6
// holds the second piece; record 20 is a deleted file.
Bytes volumeImage() {
    Bytes disk(64 * kCluster, 0);
    std::memcpy(&disk[3], "NTFS    ", 8);
    put16(disk, 0x0B, 512);
    disk[0x0D] = 8;
    put64(disk, 0x28, 64 * 8 - 1);
    put64(disk, 0x30, 10);
    put32(disk, 0x40, 0xF6);
    Bytes list = listEntry(0, 0);
    Bytes second = listEntry(2, 6);
    list.insert(list.end(), second.begin(), second.end());
    Bytes record0 = fileRecord(1, {resident(0x20, list), nonResidentData(0, 1, {0x11, 0x02, 0x0A, 0x00}, 6 * kCluster)});
    Bytes record6 = fileRecord(1, {nonResidentData(2, 5, {0x11, 0x04, 0x28, 0x00}, 0)});
    Bytes name(0x42 + 2 * 4, 0);
    put64(name, 0, 5);
    name[0x40] = 4;
    name[0x41] = 1;
    for (int i = 0; i < 4; ++i)
        name[0x42 + 2 * i] = static_cast<std::uint8_t>("late"[i]);
    Bytes record20 = fileRecord(0, {resident(0x10, Bytes(0x30, 0)), resident(0x30, name), resident(0x80, Bytes(5, 'x'))});
    std::copy(record0.begin(), record0.end(), disk.begin() + 10 * kCluster);
    std::copy(record6.begin(), record6.end(), disk.begin() + 10 * kCluster + 6 * kRecord);
    std::copy(record20.begin(), record20.end(), disk.begin() + 40 * kCluster + 12 * kRecord);
    return disk;
}

class MemoryOpener : public platform::VolumeOpener {
public:
    explicit MemoryOpener(Bytes bytes) : m_bytes(std::move(bytes)) {}
    platform::Result<std::unique_ptr<platform::Volume>> open(const std::string&) override {
        return std::unique_ptr<platform::Volume>(std::make_unique<platform::MemoryVolume>(m_bytes));
    }

private:
    Bytes m_bytes;
};

} // namespace

TEST(MftLayout, FollowsTheAttributeListToExtensionRecords) {
    Bytes disk = volumeImage();
    platform::MemoryVolume volume(disk);
    std::span<const std::uint8_t> record0(disk.data() + 10 * kCluster, kRecord);
    auto data = ntfs::findAttribute(record0, 0x80, false);
    auto layout = ntfs::readMftLayout(volume, record0, data, 512, kCluster, kRecord);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->extensionPieces, 1u);
    EXPECT_EQ(layout->lastVcn, 5u);
    EXPECT_EQ(layout->runs, (std::vector<ntfs::Run>{{10, 2}, {40, 4}}));

    MemoryOpener opener(disk);
    vandrel::testing::RecordingReporter reporter;
    scan::VolumeState state;
    ASSERT_EQ(scan::ScanBtnClick({"mem", false, false}, reporter, state, opener), scan::ScanOutcome::Completed);
    EXPECT_EQ(state.RecordsCount, 24);
    ASSERT_EQ(reporter.files.size(), 1u);
    EXPECT_EQ(reporter.files[0].name, "late");
    EXPECT_EQ(reporter.files[0].recordIndex, 20u);
    EXPECT_EQ(reporter.files[0].location, 40 * kCluster + 12 * kRecord);
}

TEST(MftLayout, AnUnreadableExtensionLeavesAHole) {
    Bytes disk = volumeImage();
    std::memset(&disk[10 * kCluster + 6 * kRecord], 0, 4); // record 6 loses its signature
    platform::MemoryVolume volume(disk);
    std::span<const std::uint8_t> record0(disk.data() + 10 * kCluster, kRecord);
    auto layout = ntfs::readMftLayout(volume, record0, ntfs::findAttribute(record0, 0x80, false), 512, kCluster, kRecord);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->extensionPieces, 0u);
    EXPECT_EQ(layout->runs, (std::vector<ntfs::Run>{{10, 2}}));
}
