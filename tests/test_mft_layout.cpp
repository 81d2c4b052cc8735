// SPDX-License-Identifier: Apache-2.0
// An MFT fragmented enough that record 0 lists its $DATA pieces in an $ATTRIBUTE_LIST: the scan
// follows the extension record to the records beyond record 0's own runs.
#include "le_bytes.h"
#include "record_builder.h"
#include "recording_reporter.h"

#include "ntfs/attribute.h"
#include "ntfs/mft_layout.h"
#include "scan/scan_engine.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vandrel;
using namespace vandrel::testing;

namespace {

// Four records fit in one cluster, so record n of a run starts n * 1024 bytes past the run's first
// cluster.
constexpr std::size_t kCluster = 4096;
constexpr std::size_t kRecord = 1024;

// MFT VCNs 0-1 at cluster 10 (records 0-7), VCNs 2-5 at cluster 40 (records 8-23); record 6
// holds the second piece; record 20 is a deleted file. Records are stamped every 512 bytes
// and the $DATA pieces give no initialized size.
Bytes volumeImage() {
    Bytes disk(64 * kCluster, 0);
    // 0xF6 is -10 as a signed byte, which NTFS reads as a record size of 2^10 = 1024 bytes,
    // matching kRecord; 8 sectors of 512 bytes match kCluster.
    putBytes(disk, 0, bootSector(512, 8, 0xF6, 10, 64 * 8 - 1));
    Bytes list = attributeListEntry(0x80, 0, 0);
    // The piece starting at VCN 2 is held by record 6, which itself lies in the first run (cluster
    // 11, third record), so it can be read before the second run is known.
    Bytes second = attributeListEntry(0x80, 2, 6);
    list.insert(list.end(), second.begin(), second.end());
    const NonResidentLayout piece{.initializedSize = 0};
    // Run bytes 11 02 0A mean 2 clusters starting at cluster 10. The size given here covers all 6
    // clusters, or 24 records, although this piece maps only 8 of them.
    Bytes record0 = fileRecord({residentAttribute(0x20, list),
                                nonResidentAttribute(0x80, 0, 1, {0x11, 0x02, 0x0A, 0x00}, 6 * kCluster, piece)},
                               {.flags = 1, .stampEvery = 512});
    // Run bytes 11 04 28 mean 4 clusters at cluster 40: the offset counts from zero because each
    // piece starts its own run list.
    Bytes record6 = fileRecord({nonResidentAttribute(0x80, 2, 5, {0x11, 0x04, 0x28, 0x00}, 0, piece)}, {.flags = 1, .stampEvery = 512});
    Bytes record20 =
        fileRecord({residentAttribute(0x10, Bytes(0x30, 0)), residentAttribute(0x30, fileNameContent(5, u"late")),
                    residentAttribute(0x80, Bytes(5, 'x'))},
                   {.stampEvery = 512});
    putBytes(disk, 10 * kCluster, record0);
    putBytes(disk, 10 * kCluster + 6 * kRecord, record6);
    // Record 20 is the 13th record of the second run, since the first run holds records 0-7: 20 -
    // 8 = 12 records past cluster 40.
    putBytes(disk, 40 * kCluster + 12 * kRecord, record20);
    return disk;
}

class MemoryOpener : public platform::VolumeOpener {
public:
    explicit MemoryOpener(Bytes bytes) : m_bytes(std::move(bytes)) {}
    // The path is ignored, so any name opens the same in-memory image.
    platform::Result<std::shared_ptr<platform::Volume>> open(const std::string&) override {
        return std::shared_ptr<platform::Volume>(std::make_shared<platform::MemoryVolume>(m_bytes));
    }

private:
    Bytes m_bytes;
};

} // namespace

TEST(MftLayout, FollowsTheAttributeListToExtensionRecords) {
    Bytes disk = volumeImage();
    platform::MemoryVolume volume(disk);
    // This is a view into disk, which must stay alive and unresized while record0 and data are
    // used.
    std::span<const std::uint8_t> record0(disk.data() + 10 * kCluster, kRecord);
    auto data = ntfs::findAttribute(record0, 0x80, false);
    auto layout = ntfs::readMftLayout(volume, record0, data, 512, kCluster, kRecord);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->extensionPieces, 1u);
    EXPECT_EQ(layout->lastVcn, 5u);
    EXPECT_EQ(layout->runs, (std::vector<ntfs::Run>{{10, 2}, {40, 4}}));

    MemoryOpener opener(disk);
    RecordingReporter reporter;
    scan::VolumeState state;
    ASSERT_EQ(scan::ScanBtnClick({"mem", false, false, {}, {}}, reporter, state, opener), scan::ScanOutcome::Completed);
    // 6 clusters of 4 records each; the first run alone would give 8.
    EXPECT_EQ(state.volume->recordsCount(), 24);
    ASSERT_EQ(reporter.files.size(), 1u);
    EXPECT_EQ(reporter.files[0].name, "late");
    EXPECT_EQ(reporter.files[0].recordIndex, 20u);
    // The byte offset on the volume, 176128, shows that the record was found through the second
    // run.
    EXPECT_EQ(reporter.files[0].location, 40 * kCluster + 12 * kRecord);
}

TEST(MftLayout, AnUnreadableExtensionLeavesAHole) {
    Bytes disk = volumeImage();
    // The image must be altered before the volume is built from it. Record 0 and its list stay
    // intact, so the list still points to record 6.
    std::memset(&disk[10 * kCluster + 6 * kRecord], 0, 4); // record 6 loses its signature
    platform::MemoryVolume volume(disk);
    std::span<const std::uint8_t> record0(disk.data() + 10 * kCluster, kRecord);
    auto layout = ntfs::readMftLayout(volume, record0, ntfs::findAttribute(record0, 0x80, false), 512, kCluster, kRecord);
    // Losing the extension doesn't fail the whole read: the layout keeps record 0's own run,
    // covering records 0-7, and omits VCNs 2-5.
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->extensionPieces, 0u);
    EXPECT_EQ(layout->runs, (std::vector<ntfs::Run>{{10, 2}}));
}
