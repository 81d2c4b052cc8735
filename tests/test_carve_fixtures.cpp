// SPDX-License-Identifier: Apache-2.0
// Guards the volumes for carving (carve_volumes.h): each holds every sample in the state its
// manifest gives, where the manifest says, checked with The Sleuth Kit and the image's own bytes
// rather than with the carver these volumes are there to test. And what PhotoRec recovers from
// them, printed for setting beside the carver's results.
#include "fixture_set.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

using namespace vandrel::testing;

namespace vandrel::testing {
void PrintTo(CarveState state, std::ostream* os) {
    *os << carveStateName(state);
}
} // namespace vandrel::testing

namespace {

bool haveSleuthKit() {
    return runCommand("command -v fls && command -v icat && command -v blkls").status == 0;
}

#define REQUIRE_SLEUTHKIT()                                                                                            \
    if (!haveSleuthKit())                                                                                              \
    GTEST_SKIP() << "The Sleuth Kit (fls, icat, blkls) is not installed"

std::vector<std::uint8_t> readAt(const std::string& path, std::uint64_t at, std::uint64_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::vector<std::uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::vector<std::uint8_t> sampleBytes(const std::string& name) {
    const std::string path = carveSamplesDirectory() + "/" + name;
    return readAt(path, 0, std::filesystem::file_size(path));
}

constexpr std::uint64_t kClusterBytes = 4096;

// The clusters `blkls -l -e` says are allocated.
std::set<std::uint64_t> allocatedClusters(const std::string& image) {
    CommandResult r = runCommand("blkls -l -e " + shellQuote(image));
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::uint64_t> allocated;
    for (const std::string& line : lines(r.out))
        if (line.ends_with("|a") && std::isdigit(static_cast<unsigned char>(line[0])))
            allocated.insert(std::stoull(line.substr(0, line.find('|'))));
    return allocated;
}

std::vector<std::uint64_t> clustersOf(const CarveEntry& e) {
    std::vector<std::uint64_t> clusters;
    for (const CarveExtent& x : e.extents) {
        const std::uint64_t end = (x.offset + x.bytes + kClusterBytes - 1) / kClusterBytes;
        for (std::uint64_t c = x.offset / kClusterBytes; c < end; ++c)
            clusters.push_back(c);
    }
    return clusters;
}

std::size_t countState(const std::vector<CarveEntry>& manifest, CarveState state) {
    return static_cast<std::size_t>(
        std::count_if(manifest.begin(), manifest.end(), [&](const CarveEntry& e) { return e.state == state; }));
}

} // namespace

// Every sample of the source tree, with its own size and digest, and each state the carver must
// tell apart: most samples known by their contents alone, two or three kept, two or three deleted
// with their records, one in pieces. Both volumes lay the samples out alike; only the quick format
// may have written over some.
TEST(CarveFixtures, HoldEverySampleInEachState) {
    if (!std::getenv("VANDREL_CARVE_SAMPLES")) {
        EXPECT_TRUE(std::filesystem::equivalent(carveSamplesDirectory(), VANDREL_SOURCE_DIR "/tests/data/carve"))
            << carveSamplesDirectory();
    }
    const std::vector<std::string> names = carveSampleNames(carveSamplesDirectory());
    const std::vector<CarveEntry>& reused = carveFixture("carve-reused").manifest;
    const std::vector<CarveEntry>& quick = carveFixture("carve-quick").manifest;
    ASSERT_EQ(reused.size(), names.size());
    ASSERT_EQ(quick.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const CarveEntry& e = reused[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, names[i]);
        const std::vector<std::uint8_t> bytes = sampleBytes(e.name);
        EXPECT_EQ(e.size, bytes.size());
        EXPECT_EQ(e.sha256, sha256Hex(bytes));
        EXPECT_TRUE(e.intact) << "only records were reused on carve-reused";
        EXPECT_EQ(e.extents.size(), e.state == CarveState::Fragmented ? 2u : 1u);
        std::uint64_t bytesInExtents = 0;
        for (const CarveExtent& x : e.extents) {
            EXPECT_EQ(x.offset % kClusterBytes, 0u);
            bytesInExtents += x.bytes;
        }
        EXPECT_EQ(bytesInExtents, e.size);
        const CarveEntry& q = quick[i];
        EXPECT_EQ(std::tie(q.name, q.parent, q.record, q.size, q.sha256, q.state),
                  std::tie(e.name, e.parent, e.record, e.size, e.sha256, e.state));
        EXPECT_EQ(q.offset(), e.offset());
    }
    EXPECT_EQ(countState(reused, CarveState::Fragmented), 1u);
    for (CarveState s : {CarveState::InUse, CarveState::DeletedRecordSurvives}) {
        EXPECT_GE(countState(reused, s), 2u) << carveStateName(s);
        EXPECT_LE(countState(reused, s), 3u) << carveStateName(s);
    }
    EXPECT_GT(countState(reused, CarveState::DeletedRecordReused) * 2, reused.size());
}

// What carving sees on the volume whose records were reused: The Sleuth Kit names no deleted
// sample whose record a new file took, anywhere, and still names those whose records survive; it
// reads each kept sample whole through its record; and the volume's $Bitmap frees exactly the
// deleted samples' clusters, with the fragmented sample's first piece followed by a cluster in use.
TEST(CarveFixtures, ReusedVolumeNamesOnlyKeptAndSurvivingSamples) {
    REQUIRE_SLEUTHKIT();
    const BuiltCarveFixture& f = carveFixture("carve-reused");
    const std::string image = shellQuote(f.image);
    CommandResult deleted = runCommand("fls -rd -p " + image);
    CommandResult all = runCommand("fls -r -p " + image);
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    ASSERT_EQ(all.status, 0) << all.err;
    std::set<std::string> deletedPaths, names;
    for (const std::string& line : lines(deleted.out))
        deletedPaths.insert(line.substr(line.find('\t') + 1));
    for (const std::string& line : lines(all.out)) {
        const std::string path = line.substr(line.find('\t') + 1);
        names.insert(path.substr(path.rfind('/') + 1));
    }
    const std::set<std::uint64_t> allocated = allocatedClusters(f.image);
    ASSERT_FALSE(allocated.empty());
    for (const CarveEntry& e : f.manifest) {
        SCOPED_TRACE(e.path());
        const bool kept = e.state == CarveState::InUse;
        switch (e.state) {
        case CarveState::InUse: {
            CommandResult contents = runCommand("icat " + image + " " + std::to_string(e.record));
            ASSERT_EQ(contents.status, 0) << contents.err;
            EXPECT_EQ(sha256Hex({reinterpret_cast<const std::uint8_t*>(contents.out.data()), contents.out.size()}),
                      e.sha256);
            EXPECT_FALSE(deletedPaths.count(e.path().substr(1)));
            break;
        }
        case CarveState::DeletedRecordSurvives:
            EXPECT_TRUE(deletedPaths.count(e.path().substr(1))) << deleted.out;
            break;
        case CarveState::DeletedRecordReused:
        case CarveState::Fragmented:
            EXPECT_FALSE(names.count(e.name)) << all.out;
            break;
        }
        for (std::uint64_t c : clustersOf(e))
            EXPECT_EQ(allocated.count(c), kept ? 1u : 0u) << "cluster " << c;
        if (e.state == CarveState::Fragmented) {
            const CarveExtent& first = e.extents.front();
            EXPECT_TRUE(allocated.count((first.offset + first.bytes) / kClusterBytes))
                << "the cluster after the first piece is another file's";
        }
    }
}

// Where the manifest says a sample lies intact, its bytes are there, on both volumes; where it
// says not, they are not. The fragmented sample's first piece is its first bytes, and what
// follows that piece on the volume is not the rest of it.
TEST(CarveFixtures, SamplesLieWhereTheManifestSays) {
    for (const std::string& volume : carveVolumes()) {
        SCOPED_TRACE(volume);
        const BuiltCarveFixture& f = carveFixture(volume);
        std::size_t intact = 0;
        for (const CarveEntry& e : f.manifest) {
            SCOPED_TRACE(e.name);
            std::vector<std::uint8_t> onVolume;
            for (const CarveExtent& x : e.extents) {
                const std::vector<std::uint8_t> piece = readAt(f.image, x.offset, x.bytes);
                onVolume.insert(onVolume.end(), piece.begin(), piece.end());
            }
            EXPECT_EQ(sha256Hex(onVolume) == e.sha256, e.intact);
            intact += e.intact;
            if (e.state != CarveState::Fragmented || !e.intact)
                continue;
            const std::vector<std::uint8_t> sample = sampleBytes(e.name);
            const CarveExtent& first = e.extents.front();
            ASSERT_LT(first.bytes, sample.size());
            const std::vector<std::uint8_t> head = readAt(f.image, first.offset, first.bytes);
            EXPECT_TRUE(std::equal(head.begin(), head.end(), sample.begin()));
            const std::vector<std::uint8_t> after = readAt(f.image, first.offset + first.bytes, kClusterBytes);
            const std::size_t compared = std::min<std::size_t>(after.size(), sample.size() - first.bytes);
            EXPECT_FALSE(std::equal(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(compared),
                                    sample.begin() + static_cast<std::ptrdiff_t>(first.bytes)));
            EXPECT_NE(sha256Hex(readAt(f.image, first.offset, e.size)), e.sha256);
        }
        // A quick format writes only where its own structures go.
        EXPECT_GT(intact * 10, f.manifest.size() * 9) << intact << " of " << f.manifest.size();
    }
}

// Not a check of ours: what PhotoRec, searching the clusters $Bitmap marks free, recovers exact
// of each sample on each volume, printed for setting beside the carver's results.
TEST(CarveFixtures, PhotoRecRecoveries) {
    std::ostringstream table;
    for (const std::string& volume : carveVolumes()) {
        const BuiltCarveFixture& f = carveFixture(volume);
        std::map<PhotoRecSpace, std::map<std::string, std::string>> exact; // digest -> recovered name
        for (PhotoRecSpace space : {PhotoRecSpace::Free, PhotoRecSpace::Whole}) {
            std::optional<PhotoRecRun> run = runPhotoRec(f.image, scratchDirectory(), space);
            if (!run)
                GTEST_SKIP() << "PhotoRec (photorec, of the testdisk package) is not installed";
            table << volume << ": " << run->commandLine << "\n  " << run->files.size() << " files recovered\n";
            for (const RecoveredFile& r : run->files)
                exact[space].emplace(r.sha256, r.name);
        }
        std::size_t free = 0, whole = 0;
        for (const CarveEntry& e : f.manifest) {
            const bool inFree = exact[PhotoRecSpace::Free].count(e.sha256) > 0;
            const bool inWhole = exact[PhotoRecSpace::Whole].count(e.sha256) > 0;
            free += inFree;
            whole += inWhole;
            table << "  " << e.name << "\t" << carveStateName(e.state) << (e.intact ? "" : ", overwritten")
                  << "\tfree space: " << (inFree ? exact[PhotoRecSpace::Free][e.sha256] : "-")
                  << "\twhole volume: " << (inWhole ? exact[PhotoRecSpace::Whole][e.sha256] : "-") << "\n";
        }
        table << "  exact: " << free << " of " << f.manifest.size() << " searching free space, " << whole
              << " searching the whole volume\n";
    }
    std::cout << table.str();
}
