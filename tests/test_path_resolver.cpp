// SPDX-License-Identifier: Apache-2.0
// Parent-path reconstruction over an MFT held in memory.
#include "scan/path_resolver.h"

#include "le_bytes.h"
#include "record_builder.h"

#include <gtest/gtest.h>

#include <string>

using namespace vandrel;
using namespace vandrel::testing;

namespace {

constexpr std::uint32_t kRecord = 1024;

class MemoryMft {
public:
    explicit MemoryMft(std::size_t records) : m_bytes(records * kRecord, 0) {}

    // A record holding one $FILE_NAME (name, parent, namespace) under the given flags.
    void directory(std::uint32_t n, const std::string& name, std::uint64_t parent, std::uint16_t flags = 3,
                   std::uint8_t nameSpace = 1, std::uint16_t sequence = 0) {
        place(n, {fileNameAttribute(parent, std::u16string(name.begin(), name.end()), nameSpace)},
              {.flags = flags, .sequence = sequence});
    }

    // A directory whose $FILE_NAME lies in extension record `extension`, named by a resident
    // attribute list; the extension record's base reference carries `baseSequence`.
    void directoryNamedElsewhere(std::uint32_t n, std::uint32_t extension, const std::string& name, std::uint64_t parent,
                                 std::uint16_t baseSequence) {
        place(extension, {fileNameAttribute(parent, std::u16string(name.begin(), name.end()))},
              {.flags = 0, .sequence = 1, .baseReference = std::uint64_t{baseSequence} << 48 | n});
        std::uint64_t reference = std::uint64_t{1} << 48 | extension;
        place(n, {residentAttribute(0x20, attributeListEntry(0x30, 0, reference))}, {.flags = 3, .sequence = 1});
    }

    // The MFT as the state's volume: every record read through it is counted.
    scan::VolumeState state(std::size_t cacheEntries, bool sparse = false) {
        struct Counted final : platform::Volume {
            explicit Counted(MemoryMft& mft) : m_mft(mft) {}
            std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
                ++m_mft.reads;
                return platform::ViewVolume(m_mft.m_bytes).readAt(offset, out);
            }
            std::uint64_t size() const override { return m_mft.m_bytes.size(); }
            MemoryMft& m_mft;
        };
        scan::VolumeState s;
        s.SelectedDrive = "D:";
        ntfs::Geometry geometry;
        geometry.BytesPerSector = 512;
        geometry.BytesPerFileRecord = kRecord;
        s.volume = ntfs::NtfsVolume::assemble(std::make_shared<Counted>(*this), geometry,
                                              ntfs::MftMap::contiguous(0, m_bytes.size(), kRecord),
                                              static_cast<std::int64_t>(m_bytes.size() / kRecord));
        s.PathCache.assign(cacheEntries, sparse);
        return s;
    }

    int reads = 0;

private:
    // Records stamped every 512 bytes, closed by 8 bytes of 0xFF.
    void place(std::uint32_t n, const std::vector<Bytes>& attributes, RecordLayout layout) {
        layout.size = kRecord;
        layout.endMarkerBytes = 8;
        layout.stampEvery = 512;
        putBytes(m_bytes, std::size_t{n} * kRecord, fileRecord(attributes, layout));
    }

    std::vector<std::uint8_t> m_bytes;
};

} // namespace

TEST(GetFilePath, ResolvesOnceAndCaches) {
    MemoryMft mft(1000);
    mft.directory(40, "Photos", 5);
    mft.directory(812, "2009", 40);
    scan::VolumeState state = mft.state(1000);
    scan::PathResolver resolver(state);
    EXPECT_EQ(resolver.GetFilePath(812), "D:\\Photos\\2009");
    EXPECT_EQ(resolver.cachedPath(40), "D:\\Photos");
    EXPECT_EQ(mft.reads, 2);
    EXPECT_EQ(resolver.GetFilePath(812), "D:\\Photos\\2009");
    EXPECT_EQ(resolver.GetFilePath(40), "D:\\Photos");
    EXPECT_EQ(mft.reads, 2); // nothing read again
    // Only the low 32 bits count: a sequence number in the high bits is ignored.
    EXPECT_EQ(resolver.GetFilePath(0x0007000000000000ull | 40), "D:\\Photos");
    EXPECT_EQ(resolver.GetFilePath(5), "D:");
}

TEST(GetFilePath, WhatCannotBeDeterminedIsAStar) {
    MemoryMft mft(100);
    mft.directory(20, "file-not-dir", 5, 1);
    mft.directory(21, "flags-beyond", 5, 0x0B);
    mft.directory(22, "DOSNAME", 5, 3, 2);
    mft.directory(23, "orphan", 99); // parent 99 is an empty slot
    mft.directory(24, "child", 23);
    mft.directory(25, "deleted-dir", 5, 2);
    scan::VolumeState state = mft.state(100);
    scan::PathResolver resolver(state);
    struct Case {
        std::uint64_t reference;
        const char* path;
        const char* stored; // nullptr: nothing stored
    };
    const Case cases[] = {
        {20, "*", "*"},
        {21, "*", "*"},
        {22, "*", "*"},
        {24, "*\\orphan\\child", "*\\orphan\\child"},
        {25, "D:\\deleted-dir", "D:\\deleted-dir"},
        {100, "*", nullptr},        // out of the cache's range
        {0x80000000ull, "*", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(resolver.GetFilePath(c.reference), c.path);
        if (c.stored) {
            EXPECT_EQ(resolver.cachedPath(static_cast<std::uint32_t>(c.reference)), c.stored);
        }
    }
    EXPECT_EQ(resolver.cachedPath(23), "*\\orphan");
    EXPECT_EQ(resolver.cachedPath(99), "*");

    // Without the tree option the cache is empty and every lookup is "*", the root included.
    scan::VolumeState empty = mft.state(0);
    scan::PathResolver none(empty);
    EXPECT_EQ(none.GetFilePath(5), "*");
}

TEST(GetFilePath, LoopsEnd) {
    MemoryMft mft(100);
    mft.directory(30, "self", 30);
    mft.directory(40, "a", 41);
    mft.directory(41, "b", 42);
    mft.directory(42, "c", 40);
    mft.directory(50, "into-loop", 41);
    scan::VolumeState state = mft.state(100);
    scan::PathResolver resolver(state);
    EXPECT_EQ(resolver.GetFilePath(30), "*");
    EXPECT_EQ(resolver.GetFilePath(50), "*\\into-loop");
    for (int n : {40, 41, 42})
        EXPECT_EQ(resolver.cachedPath(n), "*");
}

// One file's recovery keeps only the records it looks at; what it answers is what a scan's
// cache of every record answers, loops, stars and sequence numbers included.
TEST(GetFilePath, ASparseCacheAnswersAsADenseOne) {
    MemoryMft mft(100);
    mft.directory(20, "file-not-dir", 5, 1);
    mft.directory(23, "orphan", 99);
    mft.directory(24, "child", 23);
    mft.directory(25, "deleted-dir", 5, 2);
    mft.directory(30, "self", 30);
    mft.directory(40, "a", 41);
    mft.directory(41, "b", 42);
    mft.directory(42, "c", 40);
    mft.directory(50, "into-loop", 41);
    mft.directory(60, "Photos", 5);
    mft.directory(61, "2009", 60);
    mft.directory(62, "May", 61);
    scan::VolumeState dense = mft.state(100);
    scan::VolumeState sparse = mft.state(100, true);
    scan::PathResolver byDense(dense);
    scan::PathResolver bySparse(sparse);
    std::vector<std::uint64_t> references;
    for (std::uint64_t n = 0; n <= 101; ++n)
        references.push_back(n);
    references.push_back(0x0002000000000000ull | 61); // a sequence number that no longer fits
    for (std::uint64_t reference : references) {
        SCOPED_TRACE(reference);
        scan::ResolvedPath a = byDense.resolve(reference), b = bySparse.resolve(reference);
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.confidence, b.confidence);
    }
    EXPECT_EQ(dense.PathCache.held(), 100u);
    EXPECT_LT(sparse.PathCache.held(), 100u); // only the records looked at

    scan::VolumeState one = mft.state(100, true);
    scan::PathResolver alone(one);
    EXPECT_EQ(alone.GetFilePath(62), "D:\\Photos\\2009\\May");
    EXPECT_EQ(one.PathCache.held(), 3u);
}

TEST(GetFilePath, NoVolumeStoresNothing) {
    MemoryMft mft(100);
    mft.directory(40, "Photos", 5);
    scan::VolumeState state = mft.state(100);
    auto volume = std::move(state.volume);
    scan::PathResolver resolver(state);
    EXPECT_EQ(resolver.GetFilePath(40), "*");
    EXPECT_FALSE(resolver.cachedPath(40));
    state.volume = volume;
    EXPECT_EQ(resolver.GetFilePath(40), "D:\\Photos");
}

// Each reference carries the sequence number its record had: a directory freed since is one
// ahead, a record given to something else since is further off. The worst link of the chain
// decides, whether the chain is read now or was cached by an earlier lookup.
TEST(GetFilePath, ConfidenceFollowsSequenceNumbers) {
    auto ref = [](std::uint64_t record, std::uint64_t sequence) { return sequence << 48 | record; };
    MemoryMft mft(100);
    mft.directory(40, "live", ref(5, 5), 3, 1, 7);
    mft.directory(41, "gone", ref(40, 7), 2, 1, 4);     // deleted: freed once since it was named
    mft.directory(42, "taken", ref(5, 5), 3, 1, 9);    // a new directory in an old one's record
    mft.directory(43, "file-now", ref(5, 5), 1, 1, 3); // a file's record now
    mft.directory(44, "under-taken", ref(42, 6), 3, 1, 2);
    scan::VolumeState state = mft.state(100);
    scan::PathResolver resolver(state);
    struct Case {
        std::uint64_t reference;
        const char* path;
        scan::PathConfidence confidence;
    };
    const Case cases[] = {
        {ref(40, 7), "D:\\live", scan::PathConfidence::Exact},
        {ref(40, 6), "D:\\live", scan::PathConfidence::ParentReused},
        {ref(41, 3), "D:\\live\\gone", scan::PathConfidence::ParentDeleted},
        {ref(41, 4), "D:\\live\\gone", scan::PathConfidence::ParentDeleted},
        {ref(41, 1), "D:\\live\\gone", scan::PathConfidence::ParentReused},
        {ref(42, 6), "D:\\taken", scan::PathConfidence::ParentReused},
        {ref(44, 2), "D:\\taken\\under-taken", scan::PathConfidence::ParentReused}, // a grandparent reused
        {ref(43, 2), "*", scan::PathConfidence::ParentReused},
        {ref(43, 3), "*", scan::PathConfidence::Unknown},
        {ref(99, 1), "*", scan::PathConfidence::Unknown}, // nothing there
        {5, "D:", scan::PathConfidence::Exact},
    };
    for (int pass = 0; pass < 2; ++pass) { // the second pass answers from the cache
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(pass) + " " + c.path + " " + std::to_string(c.reference >> 48));
            scan::ResolvedPath r = resolver.resolve(c.reference);
            EXPECT_EQ(r.path, c.path);
            EXPECT_EQ(r.confidence, c.confidence);
        }
    }
}

// A directory with many names keeps its $FILE_NAME in an extension record: its name still comes
// from there, if that record still points back at it.
TEST(GetFilePath, DirectoryNamedInAnExtensionRecord) {
    MemoryMft mft(100);
    mft.directoryNamedElsewhere(40, 60, "Projects", 5, 1);
    mft.directory(41, "2026", 40);
    mft.directoryNamedElsewhere(42, 61, "Stale", 5, 9); // the extension belongs to an older file
    scan::VolumeState state = mft.state(100);
    scan::PathResolver resolver(state);
    EXPECT_EQ(resolver.GetFilePath(41), "D:\\Projects\\2026");
    EXPECT_EQ(resolver.GetFilePath(42), "*");
}

// A chain of directories deeper than any path can be: the path is cut where it would pass the
// longest path Windows can name and marked "*" like a loop, each directory's entry shares its
// parent's instead of a copy of it, and the lookup ends.
TEST(GetFilePath, DeepChainsAreCutAtTheLongestPath) {
    constexpr std::uint32_t kFirst = 16, kDepth = 100'000;
    MemoryMft mft(kFirst + kDepth);
    for (std::uint32_t n = kFirst; n < kFirst + kDepth; ++n)
        mft.directory(n, "d", n == kFirst ? 5 : n - 1);
    scan::VolumeState state = mft.state(kFirst + kDepth);
    scan::PathResolver resolver(state);
    scan::ResolvedPath deepest = resolver.resolve(kFirst + kDepth - 1);
    // Each level adds "\\d", two UTF-16 units: the cut comes every 16,383 levels.
    const std::uint32_t perCut = scan::kMaxPathUnits / 2;
    EXPECT_EQ(deepest.path.size(), 1 + 2 * ((kDepth - 1 - perCut) % (perCut + 1)));
    EXPECT_TRUE(deepest.path.starts_with("*\\d\\d"));
    EXPECT_EQ(deepest.confidence, scan::PathConfidence::Unknown);
    scan::ResolvedPath shallow = resolver.resolve(kFirst + 2);
    EXPECT_EQ(shallow.path, "D:\\d\\d\\d");
    EXPECT_EQ(shallow.confidence, scan::PathConfidence::Exact);
    EXPECT_EQ(resolver.cachedPath(kFirst + perCut - 1)->size(), 2 + 2 * std::size_t{perCut});
    EXPECT_EQ(resolver.cachedPath(kFirst + perCut), "*");
}
