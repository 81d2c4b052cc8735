// SPDX-License-Identifier: Apache-2.0
// Raw images cut into segments: read as the one image they make, opened once, and guarded as a
// whole (no output onto any segment, nor onto a filesystem mounted from one).
#include "fixture_set.h"
#include "platform/split_image.h"
#include "image/source.h"
#include "platform/volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vandrel;
using vandrel::testing::rowsWithoutVolume;
using vandrel::testing::runCli;
using vandrel::testing::runCommand;
using vandrel::testing::scratchDirectory;
using vandrel::testing::shellQuote;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The stream-buffer iterator copies raw bytes, whitespace included; a file that cannot be
    // opened gives an empty vector, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const Bytes& bytes, std::size_t from = 0, std::size_t length = SIZE_MAX) {
    // `from` must not exceed `bytes.size()`, or the subtraction wraps. The default SIZE_MAX is
    // clamped to whatever follows `from`; a length of 0 still creates an empty file.
    length = std::min(length, bytes.size() - from);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data() + from), static_cast<std::streamsize>(length));
}

// Cuts `bytes` into segments of the given lengths (the last takes the rest), named by `names`.
std::vector<std::string> cut(const Bytes& bytes, const std::string& dir, const std::vector<std::string>& names,
                             const std::vector<std::size_t>& lengths) {
    std::vector<std::string> paths;
    std::size_t at = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // `lengths` holds one entry fewer than `names`; `at()` throws if there are too few. The
        // lengths must not add up to more than the image, or the last segment's subtraction wraps.
        // With 10000 bytes and {1, 6000} the segments get 1, 6000 and 3999 bytes.
        const std::size_t length = i + 1 < names.size() ? lengths.at(i) : bytes.size() - at;
        paths.push_back(dir + "/" + names[i]);
        writeAll(paths.back(), bytes, at, length);
        at += length;
    }
    return paths;
}

// The program's opens of each of `files`, from the log the preloaded library keeps (see
// failing_reads.c); nothing when the library cannot be preloaded here.
struct OpenLog {
    std::string path = scratchDirectory() + "/opens.log";
    std::string environment() const {
        // The preloaded library comes ahead of the ASan runtime in load order, which that runtime
        // refuses at startup unless the link-order check is off.
        return "ASAN_OPTIONS=" + vandrel::testing::asanOptions("verify_asan_link_order=0:detect_leaks=0") +
               " LD_PRELOAD=" + shellQuote(VANDREL_FAILING_READS) + " VANDREL_OPEN_LOG=" + shellQuote(path);
    }
    static bool usable() {
        // `true` does nothing and exits 0 by itself, so any other status comes from the
        // preloading.
        return runCommand("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + shellQuote(VANDREL_FAILING_READS) +
                          " true")
                   .status == 0;
    }
    // Seeding each file with 0 makes one that was never opened show up as 0 instead of being
    // absent from the result. Log lines are matched as exact strings, so `files` must be spelled
    // as the program opens them; lines for other files are passed over.
    std::map<std::string, int> counts(const std::vector<std::string>& files) const {
        std::map<std::string, int> opened;
        for (const std::string& f : files)
            opened[f] = 0;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (opened.count(line))
                ++opened[line];
        // Removing the log starts the next count from zero, so one OpenLog can serve several runs
        // as long as counts() is called after each.
        fs::remove(path);
        return opened;
    }
};

// A deleted file of the fixture whose contents are all there.
std::string recoverableRecord(const vandrel::testing::BuiltFixture& built) {
    // Takes the first entry that is a non-empty, unnamed stream of a deleted file. Finding none
    // throws, as an empty record number would quietly change the command lines built from it.
    for (const auto& e : built.manifest)
        if (e.deleted && !e.directory && !e.reused && e.intact && e.stream.empty() && e.size > 0)
            return std::to_string(e.record);
    throw std::runtime_error("no recoverable file in the fixture");
}

} // namespace

TEST(SplitImages, ReadAsTheWholeImage) {
    Bytes whole(10000);
    // `i * 7` alone repeats every 256 bytes. The `i / 251` term shifts each repeat by one or two,
    // so data read from 256 bytes away does not match.
    for (std::size_t i = 0; i < whole.size(); ++i)
        whole[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::size_t> lengths;
    };
    // Each case lists the lengths of all segments but the last. With {1, 6000} the boundaries are
    // at 1 and 6001, so the reads at 0, 5999 and 6000 cross one; with {5000, 0} the second and
    // third segments both begin at 5000.
    const std::vector<Case> cases = {
        {"two numbered", {"disk.001", "disk.002"}, {4096}},
        {"three uneven, from 000", {"disk.img.000", "disk.img.001", "disk.img.002"}, {1, 6000}},
        {"letters", {"disk.aa", "disk.ab", "disk.ac"}, {3333, 3333}},
        {"an empty segment in between", {"d.001", "d.002", "d.003"}, {5000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratchDirectory();
        const std::vector<std::string> paths = cut(whole, dir, c.names, c.lengths);
        auto opened = image::openVolume(paths.front());
        ASSERT_TRUE(opened) << opened.error().message;
        platform::Volume& v = **opened;
        EXPECT_EQ(v.size(), whole.size());
        // Comparing whole vectors checks the order of the segments as well as their names.
        EXPECT_EQ(v.backingFiles(), paths);
        EXPECT_EQ(image::sourceFiles(paths.front()), paths);
        // Every read across every boundary gives the image's own bytes.
        for (std::uint64_t at : {0ull, 1ull, 4095ull, 4096ull, 5999ull, 6000ull, 9990ull}) {
            Bytes got(700, 0xEE);
            const std::size_t n = v.readAt(at, got);
            // The read at 9990 has 10 bytes left and must return 10, with no error recorded. A
            // wrong count stops the test here, because `n` bounds the comparison below.
            ASSERT_EQ(n, std::min<std::size_t>(700, whole.size() - at)) << at;
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                                   whole.begin() + static_cast<std::ptrdiff_t>(at)))
                << at;
            EXPECT_EQ(v.lastReadError(), 0);
        }
        // This single read crosses all the boundaries of the case, including the one at 5000
        // around the empty segment. The 10 spare bytes check that it stops at the end of the
        // image.
        Bytes all(whole.size() + 10);
        EXPECT_EQ(v.readAt(0, all), whole.size());
        // The last segment named alone is a file of its own.
        auto last = image::openVolume(paths.back());
        ASSERT_TRUE(last);
        // For the first case that is 10000 - 4096 = 5904 bytes.
        EXPECT_EQ((*last)->size(), fs::file_size(paths.back()));
    }
}

TEST(SplitImages, AMissingSegmentIsNamed) {
    const std::string dir = scratchDirectory();
    const Bytes whole(4000, 0x42);
    const auto paths = cut(whole, dir, {"disk.001", "disk.002", "disk.003", "disk.004"}, {1000, 1000, 1000});
    // The third and fourth segments stay in place, so the set has a gap in the middle.
    fs::remove(paths[1]);
    auto opened = image::openVolume(paths[0]);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ENOENT);
    EXPECT_NE(opened.error().message.find("segment " + paths[1] + " of the split image is missing"),
              std::string::npos)
        << opened.error().message;
    // The scan says so, and fails as on a volume that cannot be opened.
    auto scan = runCli("scan " + shellQuote(paths[0]));
    EXPECT_EQ(scan.status, 1);
    EXPECT_NE(scan.err.find(paths[1]), std::string::npos) << scan.err;
}

// The fixture image as a disk of two segments: a partition table alone in the first, the NTFS
// volume (a hard link to `volume`) as the second, so that a filesystem mounted from the volume
// is mounted from a segment of the examined set.
struct PartitionedSet {
    std::string first, second;
    PartitionedSet(const std::string& volume, const std::string& dir) {
        // The table is padded to 2048 * 512 = 1048576 bytes, exactly the first segment's length,
        // so sector 2048 of the joined disk is the first byte of the second segment. The
        // partition's start and the padding must change together.
        constexpr std::uint32_t kStart = 2048;
        Bytes table(kStart * 512, 0);
        const auto sectors = static_cast<std::uint32_t>(fs::file_size(volume) / 512);
        // The first of the MBR's four partition entries begins at byte 446. Its type is at offset
        // 4, its first sector at 8 and its sector count at 12.
        std::uint8_t* entry = table.data() + 446;
        entry[4] = 0x07;
        for (int i = 0; i < 4; ++i) {
            // Both numbers are stored little-endian, lowest byte first: 2048 is 0x800, written as
            // 00 08 00 00.
            entry[8 + i] = static_cast<std::uint8_t>(kStart >> (8 * i));
            entry[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
        }
        // The two signature bytes that end a valid MBR sector.
        table[510] = 0x55;
        table[511] = 0xAA;
        first = dir + "/disk.001";
        second = dir + "/disk.002";
        writeAll(first, table);
        // A link keeps the file's identity, which a copy would lose. It needs `dir` on the same
        // filesystem as `volume`; otherwise the call throws.
        fs::create_hard_link(volume, second);
    }
};

TEST(SplitImages, ScannedAndRecoveredAsTheWholeImageOpeningEachSegmentOnce) {
    const auto& built = vandrel::testing::fixture(vandrel::testing::variants()[0]);
    const Bytes image = readAll(built.image);
    const std::string base = scratchDirectory();
    const std::string wholeImage = base + "/whole.img";
    writeAll(wholeImage, image);

    const std::string reference = base + "/reference";
    // Without the preloaded library the commands run in a plain environment and the open counts
    // are skipped; the other checks still run.
    const bool counting = OpenLog::usable();
    OpenLog log;
    auto whole = runCli("recover " + shellQuote(wholeImage) + " --all --paths -q -d " + shellQuote(reference),
                        counting ? log.environment() : "");
    ASSERT_EQ(whole.status, 0) << whole.err;
    if (counting) {
        EXPECT_EQ(log.counts({wholeImage}).at(wholeImage), 1) << "one open for the scan and every recovery";
    }
    // The volume column is dropped because the paths of the whole image and of the first segment
    // differ.
    const auto wholeRows = rowsWithoutVolume(runCli("scan " + shellQuote(wholeImage) + " --paths").out);
    // Guards the comparisons below against passing on two empty or nearly empty lists.
    ASSERT_GT(wholeRows.size(), 20u);

    const std::size_t cluster = 4096;
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths; // all but the last segment's, in clusters
    };
    for (const Case& c : std::vector<Case>{{"two segments", {700}}, {"three segments", {300, 1013}}}) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratchDirectory();
        std::vector<std::string> names;
        std::vector<std::size_t> lengths;
        // The `<=` gives one name more than there are lengths, for the last segment that takes the
        // rest.
        for (std::size_t i = 0; i <= c.lengths.size(); ++i)
            names.push_back("evidence.00" + std::to_string(i + 1));
        // For 700 clusters this is 700 * 4096 + 512 = 2867712 bytes, so the cut falls 512 bytes
        // into a cluster.
        for (std::size_t clusters : c.lengths)
            lengths.push_back(clusters * cluster + 512); // boundaries inside clusters and records
        const auto paths = cut(image, dir, names, lengths);

        auto scan = runCli("scan " + shellQuote(paths[0]) + " --paths");
        ASSERT_EQ(scan.status, 0) << scan.err;
        EXPECT_EQ(rowsWithoutVolume(scan.out), wholeRows);

        const std::string out = dir + "/out";
        auto recovered = runCli("recover " + shellQuote(paths[0]) + " --all --paths -q -d " + shellQuote(out),
                                counting ? log.environment() : "");
        ASSERT_EQ(recovered.status, 0) << recovered.err;
        if (counting) {
            // A segment the program never opened is in the map as 0, so it fails here just as one
            // opened twice does.
            for (const auto& [file, opens] : log.counts(paths))
                EXPECT_EQ(opens, 1) << file;
        }
        // Status 0 means the same tree with the same contents; the receipts are left out of the
        // comparison.
        auto differ = runCommand("diff -r -x recovery-receipt.jsonl " + shellQuote(reference) + " " + shellQuote(out));
        EXPECT_EQ(differ.status, 0) << differ.out;

        // No output onto any segment.
        const std::string note = recoverableRecord(built);
        for (const std::string& segment : {paths[1], paths.back()}) {
            // The size is taken first so that a segment truncated before the refusal would be
            // noticed.
            const auto before = fs::file_size(segment);
            auto onto = runCli("recover " + shellQuote(paths[0]) + " " + note + " -o " + shellQuote(segment));
            EXPECT_EQ(onto.status, 1) << segment;
            EXPECT_NE(onto.err.find("it is the examined volume"), std::string::npos) << onto.err;
            EXPECT_EQ(fs::file_size(segment), before);
        }
    }
}

TEST(SplitImages, NoOutputOntoAFilesystemMountedFromASegment) {
    const auto& built = vandrel::testing::fixture(vandrel::testing::variants()[0]);
    vandrel::testing::MountedCopy mounted(built.image);
    if (!mounted.skipReason.empty())
        GTEST_SKIP() << mounted.skipReason;
    const std::string dir = scratchDirectory();
    // The set links to the very file that is mounted, so the mounted filesystem is backed by the
    // second segment.
    PartitionedSet set(mounted.image, dir);
    const std::string record = recoverableRecord(built);

    auto scan = runCli("scan " + shellQuote(set.first + "@1"));
    // A scan that succeeds shows the partition can be read through the set, so the failures below
    // come from where the output goes.
    ASSERT_EQ(scan.status, 0) << scan.err;
    auto onto = runCli("recover " + shellQuote(set.first + "@1") + " " + record + " -o " +
                       shellQuote(mounted.mountPoint + "/recovered.bin"));
    EXPECT_EQ(onto.status, 1) << onto.err;
    EXPECT_NE(onto.err.find("mounted from the examined volume"), std::string::npos) << onto.err;
    // The refusal must come before the output is created; not even an empty file may appear.
    EXPECT_FALSE(fs::exists(mounted.mountPoint + "/recovered.bin"));
    // Recovering everything takes a directory instead of a file, and that directory must not be
    // created either.
    auto all = runCli("recover " + shellQuote(set.first + "@1") + " --all -d " +
                      shellQuote(mounted.mountPoint + "/out"));
    EXPECT_EQ(all.status, 1) << all.err;
    EXPECT_FALSE(fs::exists(mounted.mountPoint + "/out"));
}
