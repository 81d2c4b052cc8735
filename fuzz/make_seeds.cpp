// SPDX-License-Identifier: Apache-2.0
// Seed corpora for the fuzz targets, cut from real fixture volumes: boot sectors, MFT records
// raw and fixed up, $DATA attributes, the first records of an MFT, and partition tables.
#include "builder.h"
#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "ntfs/mft_open.h"
#include "image/source.h"
#include "platform/volume.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Creates the corpus directory on demand; a seed of the same name is overwritten.
static void save(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}

// The smallest n for which base << n reaches value, so that a size fits in one seed byte: 4096
// over 512 gives 3, 65536 over 512 gives 7. A value at or below base gives 0.
static std::uint8_t log2Step(std::uint32_t value, std::uint32_t base) {
    std::uint8_t n = 0;
    while ((base << n) < value)
        ++n;
    return n;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vandrel-fuzz-seeds OUTDIR\n");
        return 2;
    }
    fs::path out = argv[1];
    fs::create_directories(out / "images");
    struct V {
        const char* name;
        std::uint32_t sector, cluster;
    };
    for (V v : {V{"s512_c4k", 512, 4096}, V{"s4096_c64k", 4096, 65536}}) {
        std::string image = (out / "images" / (std::string(v.name) + ".img")).string();
        vandrel::testing::FixtureOptions options;
        options.sectorSize = v.sector;
        options.clusterSize = v.cluster;
        // Keep this equal to the image size in fuzz_volume.cpp: the records' cluster numbers have
        // to fit that target's template.
        options.imageBytes = 32ull << 20;
        vandrel::testing::buildFixture(image, options);
        auto volume = vandrel::image::openVolume(image);
        auto mft = vandrel::ntfs::openMft(**volume);
        if (!mft) {
            std::fprintf(stderr, "%s: %s\n", image.c_str(), mft.error().message.c_str());
            return 1;
        }
        const auto& g = mft->geometry;
        // 512 bytes are taken even from the volume with 4096-byte sectors.
        Bytes boot(512);
        (*volume)->readAt(0, boot);
        save(out / "boot_sector", v.name, boot);
        Bytes firstRecords;
        // At most 120 records per volume, ending early at the first one that can't be read.
        for (std::uint64_t n = 0; n < 120; ++n) {
            Bytes raw(g.BytesPerFileRecord);
            if (!mft->map.readRecord(**volume, n, raw))
                break;
            std::string name = std::string(v.name) + "_" + std::to_string(n);
            // The sector size goes first, low byte first: 512 becomes 00 02 and 4096 becomes 00
            // 10. The record follows as read, before any fixup.
            Bytes withSector = {static_cast<std::uint8_t>(g.BytesPerSector), static_cast<std::uint8_t>(g.BytesPerSector >> 8)};
            withSector.insert(withSector.end(), raw.begin(), raw.end());
            save(out / "fixup", name, withSector);
            // A record as base, and the next one where an extension record would be.
            Bytes scan = {log2Step(g.BytesPerSector, 256), log2Step(g.BytesPerCluster, 512)};
            // The two steps in front are 1 and 3 for the first volume (256 << 1, 512 << 3), 4 and
            // 7 for the second.
            scan.insert(scan.end(), raw.begin(), raw.end());
            Bytes next(g.BytesPerFileRecord);
            // When there is no next record to read, the seed ends after the base record.
            if (mft->map.readRecord(**volume, n + 1, next))
                scan.insert(scan.end(), next.begin(), next.end());
            save(out / "scan_record", name, scan);
            // Raw records, as a volume holds them, and at most 64 of 1024 bytes: 64 KiB, the
            // window fuzz_volume.cpp replaces. With another record size firstRecords stays empty
            // and the seeds made from it below are not written.
            if (g.BytesPerFileRecord == 1024 && n < 64)
                firstRecords.insert(firstRecords.end(), raw.begin(), raw.end());
            Bytes fixed = raw;
            // A non-zero result means the fixup failed; such a record still has its raw seeds,
            // saved above, but gives none for attributes or runs.
            if (vandrel::ntfs::fixupRecord(fixed, g.BytesPerSector))
                continue;
            save(out / "attributes", name, fixed);
            auto data = vandrel::ntfs::findAttribute(fixed, 0x80, false);
            // A resident attribute carries its data inside the record and has no run list to
            // offer.
            if (!data.empty() && vandrel::ntfs::readDataAttribute(data).nonResidentFlag == 1) {
                Bytes runs = {log2Step(g.BytesPerCluster, 512)};
                runs.insert(runs.end(), data.begin(), data.end());
                save(out / "data_runs", name, runs);
            }
        }
        if (!firstRecords.empty()) {
            save(out / "path_resolver", v.name, firstRecords);
            save(out / "mft_layout", v.name, firstRecords);
            // The volume target's template is this geometry and size: its MFT's first records.
            if (v.sector == 512 && v.cluster == 4096) {
                save(out / "volume", v.name, firstRecords);
                // Records as a sweep meets them: at sector boundaries, away from any MFT.
                Bytes strewn(512, 0);
                // The empty sector in front puts the first record at byte 512 and the second at
                // 1536, so none starts at a multiple of its own size.
                strewn.insert(strewn.end(), firstRecords.begin(), firstRecords.end());
                save(out / "sweep", v.name, strewn);
            }
        }
    }
    // Partition tables: an MBR with a primary and an extended partition, and a GPT.
    Bytes mbr(8192, 0);
    // Fills one 16-byte slot of the table at byte 446 of a sector: type at 4, start at 8, count at
    // 12, both little-endian. Sector 8, slot 1 lands at 4096 + 446 + 16 = 4558. The signature is
    // set again with each entry, which changes nothing.
    auto entry = [&](std::size_t sector, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
        std::size_t at = sector * 512 + 446 + 16 * static_cast<std::size_t>(slot);
        mbr[at + 4] = type;
        for (int i = 0; i < 4; ++i) {
            mbr[at + 8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
            mbr[at + 12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        }
        mbr[sector * 512 + 510] = 0x55;
        mbr[sector * 512 + 511] = 0xAA;
    };
    // The primary partition takes sectors 2 to 5, the extended one 8 to 15, the end of the
    // 16-sector image.
    entry(0, 0, 0x07, 2, 4);
    entry(0, 1, 0x05, 8, 8);
    // In the chain a partition's start counts from its own table, so this one begins at sector 9.
    // The link after it counts from the start of the extended partition: 8 + 4 leads to the table
    // in sector 12, whose partition begins at 13.
    entry(8, 0, 0x07, 1, 2);
    entry(8, 1, 0x05, 4, 4);
    entry(12, 0, 0x83, 1, 2);
    save(out / "partitions", "mbr", mbr);
    Bytes gpt(8192, 0);
    // The protective MBR entry that goes with a GPT.
    gpt[446 + 4] = 0xEE;
    gpt[510] = 0x55;
    gpt[511] = 0xAA;
    std::copy_n("EFI PART", 8, gpt.begin() + 512);
    // The header in sector 1 places the entry array at sector 2, byte 1024, with 4 entries of 128
    // bytes. One byte per field is enough, as the rest of the buffer is zero.
    gpt[512 + 72] = 2;
    gpt[512 + 80] = 4;
    gpt[512 + 84] = 128;
    // A type GUID that is all zero marks an unused entry, so one non-zero byte makes this one
    // count. Its last sector is inclusive: 10 to 12 is three sectors.
    gpt[1024] = 0xAF;
    gpt[1024 + 32] = 10;
    gpt[1024 + 40] = 12;
    save(out / "partitions", "gpt", gpt);

    // A BitLocker metadata copy as Windows 10 writes one: a password protector (its salt and
    // sealed master key) and the sealed volume key; and a startup key file.
    auto put16 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // An entry is an 8-byte header and its value, and its size field counts both: a 20-byte value
    // gives 28. The size has 16 bits, so a value must stay below 64 KiB.
    auto fveEntry = [&](std::uint16_t type, std::uint16_t valueType, const Bytes& value) {
        Bytes e(8 + value.size(), 0);
        put16(e, 0, static_cast<std::uint32_t>(e.size()));
        put16(e, 2, type);
        put16(e, 4, valueType);
        put16(e, 6, 1);
        std::copy(value.begin(), value.end(), e.begin() + 8);
        return e;
    };
    Bytes stretch(20, 0x11), sealed(12 + 16 + 44, 0x22), vmk(28, 0x33);
    put16(vmk, 26, 0x2000);
    // The protector's properties are entries nested in its value: 28 + 28 + 80 = 136 bytes, or 144
    // once wrapped as an entry itself.
    for (const Bytes& property : {fveEntry(0, 3, stretch), fveEntry(0, 5, sealed)})
        vmk.insert(vmk.end(), property.begin(), property.end());
    Bytes entries;
    for (const Bytes& e : {fveEntry(2, 8, vmk), fveEntry(3, 5, Bytes(12 + 16 + 76, 0x44))})
        entries.insert(entries.end(), e.begin(), e.end());
    Bytes fve(0x70, 0);
    std::copy_n("-FVE-FS-", 8, fve.begin());
    put16(fve, 0x0a, 2);
    put16(fve, 0x1c, 16);
    // This size counts from 0x40, where the field stands: 0x30 bytes up to 0x70, then the entries.
    // Here that is 48 + 256 = 304, and 0x40 + 304 is the full 368 bytes.
    put16(fve, 0x40, static_cast<std::uint32_t>(0x30 + entries.size()));
    put16(fve, 0x44, 1);
    put16(fve, 0x64, 0x8005);
    fve.insert(fve.end(), entries.begin(), entries.end());
    save(out / "fve_metadata", "metadata", fve);
    Bytes key(4 + 32, 0x55), external(24, 0x66);
    put16(key, 0, 0x2002);
    const Bytes property = fveEntry(0, 1, key);
    // The key property must be in place before external is wrapped, since fveEntry copies the
    // value and fixes its size.
    external.insert(external.end(), property.begin(), property.end());
    Bytes bek(0x30, 0);
    const Bytes startup = fveEntry(6, 9, external);
    bek.insert(bek.end(), startup.begin(), startup.end());
    // Set after the entry is appended, so that it counts the whole file: 48 + 76 = 124 bytes.
    put16(bek, 0, static_cast<std::uint32_t>(bek.size()));
    put16(bek, 4, 1);
    put16(bek, 8, 0x30);
    save(out / "fve_metadata", "startup-key", bek);
    // The carving samples as they are: each a whole file of its format, for the matchers.
    const fs::path samples = fs::path(VANDREL_SOURCE_DIR) / "tests" / "data" / "carve";
    std::error_code ignored;
    // With the error code given, a samples directory that can't be opened yields an empty loop
    // instead of an exception.
    for (const auto& entry : fs::directory_iterator(samples, ignored)) {
        const std::string name = entry.path().filename().string();
        // The regular-file test comes first because file_size throws on a directory. Samples above
        // 256 KiB are left out.
        if (!entry.is_regular_file() || name.ends_with(".sh") || name.ends_with(".md") || entry.file_size() > (256u << 10))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        save(out / "carve", name, Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    // The images were only working material; every seed cut from them has been saved by now.
    fs::remove_all(out / "images");
    return 0;
}
