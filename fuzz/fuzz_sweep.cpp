// SPDX-License-Identifier: Apache-2.0
// A deep scan's pass over bytes that are all untrusted: the input is the whole volume (512-byte
// sectors, 4 KiB clusters, 1 KiB records, no MFT of its own), swept for file records, each one
// found examined and listed as lost with its path; and the same bytes searched as a disk for
// NTFS boot sectors; and, page by page, read as a change journal and as index nodes.
#include "ntfs/index_entries.h"
#include "ntfs/ntfs_volume.h"
#include "ntfs/usn_journal.h"
#include "ntfs/volume_search.h"
#include "scan/deleted_file_finder.h"
#include "scan/record_sweep.h"

#include <cstdint>
#include <vector>

namespace {

using namespace vandrel;

class Quiet : public scan::ScanReporter {
public:
    void Log(const std::string&, platform::Severity) override {}
    void tell(platform::Severity, const std::string&) override {}
    bool ask(const std::string&) override { return false; }
    void progress(const std::string&) override {}
    void setLabel(scan::DriveLabel, const std::string&) override {}
    bool showWarnings() override { return false; }
    bool debugMode() override { return false; }
    std::string debugDirectory() override { return {}; }
    void addRow(const scan::FoundFile& file) override { (void)file.path.size(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto volume = std::make_shared<platform::MemoryVolume>(std::vector<std::uint8_t>(data, data + size));
    ntfs::Geometry g;
    g.BytesPerSector = 512;
    g.SectorsPerCluster = 8;
    g.BytesPerCluster = 4096;
    g.BytesPerFileRecord = 1024;
    g.totalSectors = size / 512;
    scan::VolumeState state;
    state.SelectedDrive = "fuzz";
    state.volume = ntfs::NtfsVolume::assemble(volume, g, ntfs::MftMap(), 0);
    Quiet reporter;
    scan::ScanLosses losses;
    scan::DeletedFileFinder finder(state, reporter, true, nullptr, losses);
    scan::sweepForRecords(
        *volume, 1024, 512, {}, false,
        [&](std::uint64_t location, std::optional<std::uint32_t> number, std::span<std::uint8_t> record) {
            finder.examineLost(scan::LostOrigin{location, number}, record);
        },
        [](std::uint64_t, std::uint64_t) { return true; });
    finder.finishLost();
    ntfs::searchVolumes(*volume, [](std::uint64_t) { return true; });
    ntfs::UsnJournal journal;
    for (std::size_t at = 0; at < size; at += 4096) {
        const std::span<const std::uint8_t> page(data + at, std::min<std::size_t>(4096, size - at));
        ntfs::readUsnPage(page, at, journal);
        ntfs::forEachIndexEntry(page, [](const ntfs::IndexEntry& e) { (void)e.name.size(); });
    }
    return 0;
}
