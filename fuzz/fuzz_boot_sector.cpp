// SPDX-License-Identifier: Apache-2.0
// The boot sector and the geometry derived from it.
#include "ntfs/boot_sector.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto g = vandrel::ntfs::parseGeometry(bytes);
    (void)vandrel::ntfs::hasNtfsSignature(bytes);
    (void)vandrel::ntfs::geometryProblem(g);
    (void)vandrel::ntfs::serialText(g.serial);
    (void)vandrel::ntfs::volumeSizeBytes(g);
    return 0;
}
