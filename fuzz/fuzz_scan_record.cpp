// SPDX-License-Identifier: Apache-2.0
// A base record and one extension record through the scan's own examination: an MFT of eighteen
// records whose last two are the input's halves, fed to the finder the scan uses, paths rebuilt,
// every listed row turned into the list's text.
#include "list/found_rows.h"
#include "ntfs/ntfs_volume.h"
#include "scan/deleted_file_finder.h"

#include <cstdint>
#include <vector>

namespace {

// Feeds two MFT records built from the input to the deleted-file finder and renders each row it
// lists. The entry point takes two bytes for the sector and cluster sizes, splits the rest into
// records 16 and 17 of an otherwise zeroed MFT, and examines both before finish and reportLosses.
// Rows is the reporter handed to the finder: it drops messages, and addRow builds the list text
// only to discard it.
class Rows final : public vandrel::scan::ScanReporter {
public:
    void Log(const std::string&, vandrel::platform::Severity) override {}
    void tell(vandrel::platform::Severity, const std::string&) override {}
    bool ask(const std::string&) override { return false; }
    void progress(const std::string&) override {}
    void setLabel(vandrel::scan::DriveLabel, const std::string&) override {}
    bool showWarnings() override { return true; }
    bool debugMode() override { return false; }
    std::string debugDirectory() override { return {}; }
    void addRow(const vandrel::scan::FoundFile& file) override {
        (void)vandrel::list::makeRow(file);
        (void)vandrel::list::rowDetails(file);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kBase = 16;
    if (size < 2)
        return 0;
    // An odd leftover byte is dropped: 2051 input bytes give (2051 - 2) / 2 = 1024 per record.
    const std::size_t recordSize = (size - 2) / 2;
    // Inputs of two or three bytes give zero here; the upper limit keeps the MFT within 18 * 64
    // KiB.
    if (recordSize == 0 || recordSize > 64 * 1024)
        return 0;
    vandrel::ntfs::Geometry geometry;
    // The shift stops at 7, so the largest sector, 256 << 7 = 32768, still fits 16 bits.
    geometry.BytesPerSector = static_cast<std::uint16_t>(256u << (data[0] % 8));
    geometry.BytesPerCluster = 512u << (data[1] % 8);
    geometry.BytesPerFileRecord = static_cast<std::uint32_t>(recordSize);
    std::vector<std::uint8_t> mft((kBase + 2) * recordSize, 0);
    std::copy(data + 2, data + 2 + 2 * recordSize, mft.begin() + static_cast<std::ptrdiff_t>(kBase * recordSize));

    vandrel::scan::VolumeState state;
    state.SelectedDrive = "D:";
    state.volume = vandrel::ntfs::NtfsVolume::assemble(
        std::make_shared<vandrel::platform::MemoryVolume>(mft), geometry,
        vandrel::ntfs::MftMap::contiguous(0, mft.size(), geometry.BytesPerFileRecord), kBase + 2);
    state.PathCache.assign(kBase + 3);
    Rows rows;
    vandrel::scan::ScanLosses losses;
    vandrel::scan::DeletedFileFinder finder(state, rows, true, nullptr, losses);
    for (std::uint64_t n = kBase; n < kBase + 2; ++n) {
        // A separate buffer of exactly one record, so an overread leaves the allocation instead of
        // landing in the neighbouring record.
        std::vector<std::uint8_t> record(mft.begin() + static_cast<std::ptrdiff_t>(n * recordSize),
                                         mft.begin() + static_cast<std::ptrdiff_t>((n + 1) * recordSize));
        finder.examine(n, record);
    }
    finder.finish();
    finder.reportLosses();
    return 0;
}
