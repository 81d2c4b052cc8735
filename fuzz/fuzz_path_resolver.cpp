// SPDX-License-Identifier: Apache-2.0
// Path reconstruction over an MFT of 1 KiB records held in memory: the input is the MFT, and
// every record number in it is looked up.
#include "scan/path_resolver.h"

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kRecord = 1024;
    if (size > 64 * kRecord)
        return 0;
    std::vector<std::uint8_t> mft(data, data + size);
    std::size_t records = size / kRecord;
    vandrel::scan::VolumeState state;
    state.SelectedDrive = "D:";
    vandrel::ntfs::Geometry geometry;
    geometry.BytesPerSector = 512;
    geometry.BytesPerFileRecord = kRecord;
    state.volume = vandrel::ntfs::NtfsVolume::assemble(std::make_shared<vandrel::platform::ViewVolume>(mft), geometry,
                                                       vandrel::ntfs::MftMap::contiguous(0, size, kRecord),
                                                       static_cast<std::int64_t>(records));
    // Dense as after a scan, or sparse as for one file's recovery: both ways, by the input's length.
    state.PathCache.assign(records + 1, size % 2 == 1);
    vandrel::scan::PathResolver resolver(state);
    for (std::size_t n = 0; n <= records + 1; ++n)
        (void)resolver.GetFilePath(n);
    return 0;
}
