// SPDX-License-Identifier: Apache-2.0
// A file's records through the scan's examination: a base record and one extension record,
// fixed up, their attributes gathered, every stream's pieces assembled and planned, and the row
// the scan would list.
#include "list/found_rows.h"
#include "ntfs/attribute.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/stream_reader.h"
#include "scan/scan_engine.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    std::uint32_t bytesPerSector = 256u << (data[0] % 8);
    std::uint32_t bytesPerCluster = 512u << (data[1] % 8);
    std::size_t half = (size - 2) / 2;
    std::vector<std::uint8_t> base(data + 2, data + 2 + half), extension(data + 2 + half, data + size);
    (void)vandrel::ntfs::fixupRecord(base, bytesPerSector);
    (void)vandrel::ntfs::fixupRecord(extension, bytesPerSector);
    (void)vandrel::ntfs::extendsRecord(extension, 16, vandrel::ntfs::recordSequence(base));
    std::vector<vandrel::ntfs::Bytes> extensions{extension};
    vandrel::ntfs::FileAttributes attributes = vandrel::ntfs::gatherAttributes(base, extensions);
    (void)vandrel::ntfs::attributeListRecords(vandrel::ntfs::residentContent(attributes.attributeList));
    vandrel::scan::FoundFile file;
    if (!attributes.fileName.empty())
        file.name = vandrel::ntfs::readFileName(attributes.fileName).name();
    file.times = vandrel::ntfs::readStandardInformation(attributes.standard).times();
    for (const vandrel::ntfs::DataStream& stream : attributes.streams) {
        file.stream = stream.name;
        file.size = vandrel::ntfs::listedDataSize(stream.pieces.front());
        if (!stream.resident()) {
            auto assembled = vandrel::ntfs::assembleStream(stream, bytesPerCluster);
            if (assembled) {
                (void)vandrel::ntfs::lacksPieces(*assembled, bytesPerCluster);
                (void)vandrel::ntfs::planStream(assembled->runs, assembled->sizes,
                                                {bytesPerCluster, bytesPerSector, 1ull << 30});
            }
        }
        (void)vandrel::list::makeRow(file);
        (void)vandrel::list::rowDetails(file);
    }
    return 0;
}
