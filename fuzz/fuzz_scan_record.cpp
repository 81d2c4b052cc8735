// One MFT record through the scan's examination and the row it would list.
#include "scan/scan_engine.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    std::uint32_t bytesPerSector = 256u << (data[0] % 8);
    std::vector<std::uint8_t> record(data + 1, data + size);
    std::optional<vandrel::ntfs::FixupFailure> failure;
    auto file = vandrel::examineRecord(record, bytesPerSector, [](std::uint64_t) { return std::string("*\\"); }, failure);
    if (file)
        (void)vandrel::makeRow(*file);
    return 0;
}
