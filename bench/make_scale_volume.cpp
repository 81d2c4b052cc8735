// SPDX-License-Identifier: Apache-2.0
// vandrel-bench-volume: writes an NTFS volume of a given number of file records straight into an
// image file, for the scale benchmark. libntfs-3g would take hours to make ten million files, so
// the records are built here byte by byte and streamed out in MFT order. Only the MFT, the two
// bitmaps and the small system files are real bytes; the files' clusters are left to the image's
// own file system as holes, so ten million records cost about ten GiB of disk.
//
// The MFT lies in four extents with file data between them. The user records make a directory
// tree a few levels deep: live and deleted files (resident, empty, or in one or more runs, some
// on clusters a later live file took again) and live and deleted directories, whose contents are
// deleted with them. The user directories' indexes are left empty: the tools compared here find a
// directory's files through the files' $FILE_NAME parent references, as they must for deleted
// ones anyway. The root's and $Extend's indexes list their system files, which libntfs-3g looks
// up by name when it mounts the volume.
//   vandrel-bench-volume OUT.img --records N [--deleted-share 0.3] [--seed S] [--list DELETED.tsv]
// prints "records N, deleted files D, directories K (J deleted), ..."; --list writes every
// deleted file and directory: record, "file" or "dir", and its path from the root.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// The geometry everything else is derived from: eight sectors and four file records to a cluster.
// The boot sector's record size and index block size are written as literal bytes, so they must be
// changed together with these.
constexpr std::uint32_t kSectorBytes = 512;
constexpr std::uint32_t kClusterBytes = 4096;
constexpr std::uint32_t kRecordBytes = 1024;
constexpr std::uint64_t kRecordsPerCluster = kClusterBytes / kRecordBytes;
constexpr std::uint64_t kRootRecord = 5;
constexpr std::uint64_t kExtendRecord = 11;
// $Quota, $ObjId and $Reparse sit in 24-26, under $Extend, as on a volume Windows formatted.
constexpr std::uint64_t kFirstUserRecord = 27;
// Gives a small volume room for a first MFT extent of 64 records, which covers the system records,
// with user records after them.
constexpr std::uint64_t kMinimumRecords = 128;
// 4 MiB. writeSystemFiles fills the journal in 1 MiB pieces, so the size has to stay a whole
// number of MiB.
constexpr std::uint64_t kLogFileClusters = 1024;
// One two-byte entry for each 16-bit character: 128 KiB, or 32 clusters.
constexpr std::uint64_t kUpCaseBytes = 0x10000 * 2;
// Sixteen entries of 0xA0 bytes: the fifteen definitions in attrDef and an all-zero one after
// them.
constexpr std::uint64_t kAttrDefBytes = 0xA00;
constexpr std::size_t kStreamRecords = 8192; // records per write: 8 MiB
// The root has depth 0. pickParent accepts parents above this depth only, so the deepest directory
// has depth 6.
constexpr std::size_t kMaxDepth = 6;
// Bounds the memory spent on remembering reusable extents, however many files are deleted.
constexpr std::size_t kFreedKept = 4096;
// Data up to this size stays inside the record. With a 22-character name the header takes 56
// bytes, the standard information 96, the name 136 and 600 bytes of data 624: 912 of the 1016 that
// may be used.
constexpr std::uint64_t kResidentLimit = 600;

namespace type {
constexpr std::uint32_t kStandardInformation = 0x10;
constexpr std::uint32_t kFileName = 0x30;
constexpr std::uint32_t kVolumeName = 0x60;
constexpr std::uint32_t kVolumeInformation = 0x70;
constexpr std::uint32_t kData = 0x80;
constexpr std::uint32_t kIndexRoot = 0x90;
constexpr std::uint32_t kIndexAllocation = 0xA0;
constexpr std::uint32_t kBitmap = 0xB0;
constexpr std::uint32_t kEnd = 0xFFFFFFFF;
} // namespace type

constexpr std::uint16_t kInUse = 1;
constexpr std::uint16_t kDirectory = 2;
constexpr std::uint16_t kViewIndex = 8;
constexpr std::uint32_t kHiddenSystem = 0x06;
constexpr std::uint32_t kArchive = 0x20;
constexpr std::uint32_t kHasIndex = 0x10000000; // $FILE_NAME's flag for a directory
// User files carry a long name without a separate DOS name; the system files' short names serve as
// both, hence the second value.
constexpr std::uint8_t kWin32 = 1;
constexpr std::uint8_t kWin32AndDos = 3;

// Collation rules of the indexes.
constexpr std::uint32_t kCollateFileName = 0x01;
constexpr std::uint32_t kCollateUlong = 0x10;
constexpr std::uint32_t kCollateSid = 0x11;
constexpr std::uint32_t kCollateSecurityHash = 0x12;
constexpr std::uint32_t kCollateUlongs = 0x13;

// 2016-01-01 as a file time, and eight years of 100 ns ticks after it.
constexpr std::uint64_t kTimeBase = 130'960'800'000'000'000ull;
constexpr std::uint64_t kTimeSpan = 8ull * 365 * 86400 * 10'000'000;

// What the writer throws when the image cannot be made. main turns it into a message and exit code
// 1, apart from the 2 of a bad command line.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the low bytes of v one at a time, so the result does not depend on the host's byte order.
// A negative number cast to unsigned comes out in two's complement, and a width of 0 writes
// nothing; encodeRuns relies on both.
void putLe(std::uint8_t* p, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint64_t v) {
    putLe(p, v, 2);
}
void put32(std::uint8_t* p, std::uint64_t v) {
    putLe(p, v, 4);
}
void put64(std::uint8_t* p, std::uint64_t v) {
    putLe(p, v, 8);
}

// Rounds up to a multiple of eight: 0 stays 0, 1 becomes 8, 8 stays 8. Attributes, index entries
// and bitmaps are all sized with it.
std::uint64_t align8(std::uint64_t n) {
    return (n + 7) & ~std::uint64_t{7};
}
// Rounds up to whole clusters: 0 bytes need none, 4096 need one, 4097 need two.
std::uint64_t clustersFor(std::uint64_t bytes) {
    return (bytes + kClusterBytes - 1) / kClusterBytes;
}

// splitmix64: the same seed gives the same volume.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    // The state moves by a fixed odd step and the shifts and multiplications only mix the returned
    // copy. Every draw advances the state, so adding, dropping or reordering a draw anywhere
    // changes the rest of the volume for a given seed.
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0. The remainder favours low values slightly, which does not matter for ranges
    // this far below 2^64.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Both ends are included: between(8, 64) can return 8 and 64.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + below(high - low + 1); }
    // Keeps 53 bits, as many as a double holds exactly, and divides by 2^53. The result is at
    // least 0 and below 1, so chance(0) never holds and chance(1) always does.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    bool chance(double p) { return unit() < p; }

private:
    std::uint64_t m_state;
};

struct Extent {
    std::uint64_t lcn;
    std::uint64_t clusters;
};
// Stands in an extent's lcn for a run without clusters on disk; encodeRuns then writes no offset
// for it.
constexpr std::uint64_t kSparse = UINT64_MAX;

// A file's run list: a few extents at most.
struct Runs {
    // add does not check the bound. allocate stays inside it with at most five runs: one reused
    // extent and four new pieces.
    std::array<Extent, 8> runs{};
    std::size_t count = 0;
    void add(std::uint64_t lcn, std::uint64_t clusters) { runs[count++] = {lcn, clusters}; }
    std::span<const Extent> view() const { return {runs.data(), count}; }
    std::uint64_t clusters() const {
        std::uint64_t n = 0;
        for (const Extent& e : view())
            n += e.clusters;
        return n;
    }
};

// How many bytes a value takes as a signed little-endian number: the run list's lengths are read
// as signed too.
int signedBytes(std::int64_t v) {
    // Grows n until v fits the signed range of n bytes: 127 takes one byte, 128 takes two, -128
    // one and -129 two. Testing n < 8 first keeps the shift below 64.
    int n = 1;
    while (n < 8 && (v < -(std::int64_t{1} << (8 * n - 1)) || v >= (std::int64_t{1} << (8 * n - 1))))
        ++n;
    return n;
}

// Writes each run as a header byte (offset size in the high half, length size in the low half),
// the length, then the distance from the previous run's start. Runs {100, 5} and {90, 3} give 11
// 05 64, 11 03 F6 and the closing 00. Returns the bytes written, the closing zero included.
std::size_t encodeRuns(std::span<const Extent> runs, std::uint8_t* out) {
    std::size_t at = 0;
    std::int64_t previous = 0;
    for (const Extent& e : runs) {
        int lengthBytes = signedBytes(static_cast<std::int64_t>(e.clusters));
        int offsetBytes = 0;
        std::int64_t delta = 0;
        // A sparse run leaves previous alone, because the next real run's distance counts from the
        // last run that had a place on disk.
        if (e.lcn != kSparse) {
            delta = static_cast<std::int64_t>(e.lcn) - previous;
            previous = static_cast<std::int64_t>(e.lcn);
            offsetBytes = signedBytes(delta);
        }
        out[at++] = static_cast<std::uint8_t>(offsetBytes << 4 | lengthBytes);
        putLe(out + at, e.clusters, lengthBytes);
        at += static_cast<std::size_t>(lengthBytes);
        putLe(out + at, static_cast<std::uint64_t>(delta), offsetBytes);
        at += static_cast<std::size_t>(offsetBytes);
    }
    out[at++] = 0;
    return at;
}

// Encodes into a scratch buffer just to learn the length, so that size and content cannot
// disagree. The buffer holds eight runs of at most 17 bytes (header, 8 of length, 8 of offset) and
// the final zero, so callers must pass no more than eight.
std::size_t encodedRunsBytes(std::span<const Extent> runs) {
    std::array<std::uint8_t, 8 * 17 + 1> scratch{};
    return encodeRuns(runs, scratch.data());
}

// In the order both $STANDARD_INFORMATION and $FILE_NAME store them; the system files fill it by
// position.
struct Times {
    std::uint64_t created, modified, recordChanged, accessed;
};

// Fills one 1 KiB file record in place: attributes in the order they are added (callers add them
// by type, as NTFS keeps them), then the header, the end marker and the update sequence.
class RecordWriter {
public:
    // Clears the whole record first: the stream buffer is reused after each flush, and the methods
    // below leave padding and unused fields unwritten, counting on zeros there.
    explicit RecordWriter(std::uint8_t* record) : m_r(record) { std::memset(m_r, 0, kRecordBytes); }

    // Keeps 8 bytes back for the end marker, so finish always has space. A fresh record offers
    // 1024 - 8 - 56 = 960 bytes.
    std::size_t room() const { return kRecordBytes - 8 - m_at; }

    void resident(std::uint32_t attrType, std::u16string_view name, std::span<const std::uint8_t> content,
                  bool indexed = false) {
        // The name follows the 0x18-byte header and the value starts at the next multiple of
        // eight. For $I30, four characters, that is 0x18 + 8 = 0x20, and a 0x30-byte value makes
        // the attribute 0x50 long.
        const std::uint64_t valueOffset = 0x18 + align8(2 * name.size());
        const std::uint64_t length = align8(valueOffset + content.size());
        std::uint8_t* a = begin(attrType, length, name, 0x18);
        put32(a + 0x10, content.size());
        put16(a + 0x14, valueOffset);
        // Set for $FILE_NAME, the attribute a directory's index is built on.
        a[0x16] = indexed ? 1 : 0;
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!content.empty())
            std::memcpy(a + valueOffset, content.data(), content.size());
    }

    // Needs at least one run, since the last cluster number is the total minus one. The attribute
    // covers the whole stream from virtual cluster 0; streams split over several records are not
    // supported here.
    void nonResident(std::uint32_t attrType, std::u16string_view name, std::span<const Extent> runs,
                     std::uint64_t dataSize, std::uint64_t initializedSize) {
        const std::uint64_t pairsOffset = 0x40 + align8(2 * name.size());
        const std::uint64_t length = align8(pairsOffset + encodedRunsBytes(runs));
        std::uint8_t* a = begin(attrType, length, name, 0x40);
        a[8] = 1;
        std::uint64_t clusters = 0;
        for (const Extent& e : runs)
            clusters += e.clusters;
        put64(a + 0x10, 0);
        // The last virtual cluster is inclusive: five clusters end at 4.
        put64(a + 0x18, clusters - 1);
        put16(a + 0x20, pairsOffset);
        // The allocated size is in whole clusters. Data size and initialized size come from the
        // caller and differ for $Bad alone, whose clusters were never written.
        put64(a + 0x28, clusters * kClusterBytes);
        put64(a + 0x30, dataSize);
        put64(a + 0x38, initializedSize);
        encodeRuns(runs, a + pairsOffset);
    }

    // Must be the last call on a record: it puts the end marker after the attributes added so far
    // and then replaces the last two bytes of each sector. Anything written there later would
    // break the check and be overwritten when a reader restores the saved bytes.
    void finish(std::uint64_t number, std::uint16_t sequence, std::uint16_t flags, std::uint16_t usn) {
        put32(m_r + m_at, type::kEnd);
        // The 4-byte marker and 4 bytes of padding, the 8 that room holds back.
        const std::uint64_t used = m_at + 8;
        std::memcpy(m_r, "FILE", 4);
        put16(m_r + 0x04, 0x30);
        put16(m_r + 0x06, kRecordBytes / kSectorBytes + 1);
        put16(m_r + 0x10, sequence);
        put16(m_r + 0x12, 1);
        put16(m_r + 0x14, 0x38);
        put16(m_r + 0x16, flags);
        put32(m_r + 0x18, used);
        put32(m_r + 0x1C, kRecordBytes);
        // The next free attribute number, one past those begin handed out.
        put16(m_r + 0x28, m_instance);
        put32(m_r + 0x2C, number);
        put16(m_r + 0x30, usn);
        // Saves the two bytes at 510 and 1022 in the array at 0x32 and 0x34, then puts the
        // sequence number in their place. A reader compares the two sector ends with the number at
        // 0x30 to notice a torn write, then puts the saved bytes back.
        for (std::uint32_t block = 1; block <= kRecordBytes / kSectorBytes; ++block) {
            std::uint8_t* last = m_r + block * kSectorBytes - 2;
            std::memcpy(m_r + 0x30 + 2 * block, last, 2);
            put16(last, usn);
        }
    }

private:
    // Writes the header fields both attribute forms share and moves the write position on. The
    // length is checked before a byte is written, and it must already be a multiple of eight so
    // that the next attribute starts aligned.
    std::uint8_t* begin(std::uint32_t attrType, std::uint64_t length, std::u16string_view name, std::size_t nameAt) {
        if (length > room())
            throw Failure("an attribute does not fit in its record");
        std::uint8_t* a = m_r + m_at;
        put32(a, attrType);
        put32(a + 4, length);
        a[9] = static_cast<std::uint8_t>(name.size());
        // nameAt is the size of the header before the name: 0x18 for a resident attribute, 0x40
        // for a non-resident one.
        put16(a + 0x0A, name.empty() ? 0 : nameAt);
        put16(a + 0x0E, m_instance++);
        for (std::size_t i = 0; i < name.size(); ++i)
            put16(a + nameAt + 2 * i, name[i]);
        m_at += length;
        return a;
    }

    std::uint8_t* m_r;
    // Where the first attribute starts: the update sequence array at 0x30 takes three two-byte
    // values, up to 0x36, and attributes begin on a multiple of eight.
    std::size_t m_at = 0x38;
    std::uint16_t m_instance = 0;
};

// The 0x48-byte form of NTFS 3.x. The fields from 0x24 on, such as owner and security numbers,
// stay zero.
std::array<std::uint8_t, 0x48> standardInformation(const Times& t, std::uint32_t attributes) {
    std::array<std::uint8_t, 0x48> c{};
    put64(&c[0x00], t.created);
    put64(&c[0x08], t.modified);
    put64(&c[0x10], t.recordChanged);
    put64(&c[0x18], t.accessed);
    put32(&c[0x20], attributes);
    return c;
}

// A fixed buffer for the longest name NTFS allows, 255 characters after a 0x42-byte head. view
// points into the object itself, so it may be used on a temporary only within the same full
// expression, as the calls to resident do.
struct FileNameContent {
    std::array<std::uint8_t, 0x42 + 2 * 255> bytes{};
    std::size_t size = 0;
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// parent is a full file reference: the record number in the low 48 bits and the sequence number in
// the top 16. The name may have at most 255 characters, since its length is stored in one byte.
FileNameContent fileName(std::uint64_t parent, std::u16string_view name, const Times& t, std::uint64_t allocated,
                         std::uint64_t dataSize, std::uint32_t attributes, std::uint8_t nameSpace) {
    FileNameContent c;
    std::uint8_t* b = c.bytes.data();
    put64(b + 0x00, parent);
    put64(b + 0x08, t.created);
    put64(b + 0x10, t.modified);
    put64(b + 0x18, t.recordChanged);
    put64(b + 0x20, t.accessed);
    put64(b + 0x28, allocated);
    put64(b + 0x30, dataSize);
    put32(b + 0x38, attributes);
    b[0x40] = static_cast<std::uint8_t>(name.size());
    b[0x41] = nameSpace;
    for (std::size_t i = 0; i < name.size(); ++i)
        put16(b + 0x42 + 2 * i, name[i]);
    c.size = 0x42 + 2 * name.size();
    return c;
}

// An index root holding nothing but its end entry.
std::array<std::uint8_t, 0x30> emptyIndexRoot(std::uint32_t indexedType, std::uint32_t collation) {
    std::array<std::uint8_t, 0x30> c{};
    put32(&c[0x00], indexedType);
    put32(&c[0x04], collation);
    put32(&c[0x08], kClusterBytes);
    c[0x0C] = 1;
    // The three sizes from here count from the index header at 0x10, not from the start: entries
    // begin at 0x20, and header and end entry together take 0x20 bytes.
    put32(&c[0x10], 0x10);
    put32(&c[0x14], 0x20);
    put32(&c[0x18], 0x20);
    put16(&c[0x28], 0x10);
    put16(&c[0x2C], 2);
    return c;
}

// Encodes one UTF-16 unit by itself, so it suits characters up to U+FFFF that are not surrogates;
// the word lists below hold no others. U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, char16_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendNumber(std::u16string& out, std::uint64_t n) {
    for (char c : std::to_string(n))
        out += static_cast<char16_t>(c);
}

// Words for names, a few outside ASCII so that paths are not all ASCII.
constexpr std::u16string_view kFileWords[] = {u"report",
                                              u"invoice",
                                              u"IMG",
                                              u"notes",
                                              u"backup",
                                              u"draft",
                                              u"budget",
                                              u"letter",
                                              u"scan",
                                              u"setup",
                                              u"readme",
                                              u"data",
                                              u"thumb",
                                              u"track",
                                              u"video",
                                              u"slides",
                                              u"contract",
                                              u"caf\u00e9",
                                              u"r\u00e9sum\u00e9",
                                              u"\u65e5\u672c\u8a9e",
                                              u"\u0444\u043e\u0442\u043e"};
// The empty last entry leaves about one file in thirteen without an extension.
constexpr std::u16string_view kExtensions[] = {u".txt", u".jpg", u".docx", u".pdf", u".xlsx", u".png", u".mp3",
                                               u".zip", u".log", u".dat",  u".csv", u".mp4",  u""};
constexpr std::u16string_view kDirectoryWords[] = {
    u"Documents",    u"Pictures", u"Music",   u"Projects", u"Work",          u"Downloads",
    u"Archive",      u"Backup",   u"src",     u"2019",     u"2020",          u"Invoices",
    u"Holiday 2018", u"Reports",  u"Clients", u"Misc",     u"\u00dcbersicht"};

// Entries are appended and never removed, and a directory's parent is already in the list when it
// is added. Parent indexes therefore stay valid, and following them always ends at the root, index
// 0.
struct Directory {
    std::uint64_t record;
    std::uint16_t sequence; // as its children's parent references give it
    std::uint32_t parent;   // index in the list; the root is its own parent
    std::uint8_t depth;
    bool deleted;
    std::u16string name;
};

struct Options {
    std::string image;
    std::uint64_t records = 0;
    double deletedShare = 0.3;
    std::uint64_t seed = 1;
    std::string list;
};

// directories includes the deleted ones, while the two file counts are separate. The system
// records and the root are not counted. deletedFiles also steers fileDeleted.
struct Counts {
    std::uint64_t liveFiles = 0, deletedFiles = 0, directories = 0, deletedDirectories = 0;
};

// Builds the volume in one pass. The constructor plans the MFT's extents and opens the outputs;
// write streams the user records in number order while clusters are handed out from m_next, and
// the system files come last because they describe the finished layout. Random choices come from
// one generator, so their order is part of the result. An object is meant for a single write.
class VolumeWriter {
public:
    explicit VolumeWriter(const Options& o)
        : m_o(o), m_random(o.seed),
          m_records((o.records + kRecordsPerCluster - 1) / kRecordsPerCluster * kRecordsPerCluster) {
        // Truncating drops an older image's contents, so whatever is not written later reads as
        // zeros.
        m_fd = ::open(o.image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (m_fd < 0)
            throw Failure("cannot create " + o.image + ": " + std::strerror(errno));
        if (!o.list.empty()) {
            m_list = std::fopen(o.list.c_str(), "w");
            if (!m_list)
                throw Failure("cannot create " + o.list + ": " + std::strerror(errno));
            std::fputs("record\tkind\tpath\n", m_list);
        }
        planFragments();
        // One bit per record, in whole 8-byte units: 1004 records need 126 bytes and get 128.
        m_mftBitmap.assign(static_cast<std::size_t>(align8((m_records + 7) / 8)), 0);
        // The root is entry 0, with sequence number 5. That has to equal systemSequence(5), or the
        // parent references of its children would not match the root's own record.
        m_directories.push_back({kRootRecord, kRootRecord, 0, 0, false, {}});
    }
    ~VolumeWriter() {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_list)
            std::fclose(m_list);
    }

    void write() {
        m_buffer.assign(kStreamRecords * kRecordBytes, 0);
        // Starts past the system records, whose place at the front of the first extent is filled
        // by writeSystemFiles.
        for (std::uint64_t n = kFirstUserRecord; n < m_records; ++n) {
            // Has to come before bufferFor: crossing into a new extent flushes the buffer, which
            // may hold records of one extent only.
            enterFragmentOf(n);
            std::uint8_t* record = bufferFor(n);
            userRecord(n, record);
        }
        flush();
        // Fixes the remaining positions and the volume size, which the system records and the boot
        // sector need, so it runs after the last file has taken its clusters.
        finishLayout();
        writeSystemFiles();
        // One cluster more than the volume counts, for the backup boot sector in its last sector.
        if (::ftruncate(m_fd, static_cast<off_t>((m_volumeClusters + 1) * kClusterBytes)) != 0)
            throw Failure("cannot size " + m_o.image + ": " + std::strerror(errno));
        // Brings out a write error while it can still be reported; the destructor's fclose ignores
        // its result.
        if (m_list && std::fflush(m_list) != 0)
            throw Failure("cannot write " + m_o.list);
    }

    void printSummary() const {
        std::printf("records %llu, deleted files %llu, directories %llu (%llu deleted), live files %llu, "
                    "clusters %llu, MFT extents %zu\n",
                    static_cast<unsigned long long>(m_records), static_cast<unsigned long long>(m_counts.deletedFiles),
                    static_cast<unsigned long long>(m_counts.directories),
                    static_cast<unsigned long long>(m_counts.deletedDirectories),
                    static_cast<unsigned long long>(m_counts.liveFiles),
                    static_cast<unsigned long long>(m_volumeClusters), m_fragments.size());
    }

private:
    // For extents after the first, lcn stays 0 until enterFragmentOf reaches them, so recordOffset
    // is of use only for records of an extent already entered.
    struct Fragment {
        std::uint64_t firstRecord;
        std::uint64_t records;
        std::uint64_t lcn = 0;
    };

    // Records per extent: an eighth, three eighths, a quarter, the rest; the first holds the
    // system records. Whole clusters each.
    void planFragments() {
        const std::uint64_t n = m_records;
        auto whole = [](std::uint64_t records) { return records / kRecordsPerCluster * kRecordsPerCluster; };
        // At least 64 records in the first extent, because writeSystemFiles writes the system
        // records there in one piece. A million records split into 125000, 375000, 250000 and
        // 250000; 128 split into 64, 48 and 16, with nothing left for a fourth.
        const std::uint64_t wanted[] = {std::max<std::uint64_t>(64, whole(n / 8)), whole(3 * n / 8), whole(n / 4)};
        std::uint64_t first = 0;
        for (std::uint64_t w : wanted) {
            std::uint64_t records = std::min(w, n - first);
            if (records > 0)
                m_fragments.push_back({first, records});
            first += records;
        }
        if (first < n)
            m_fragments.push_back({first, n - first});
        // The boot sector's two clusters, then the system files' data, then the MFT.
        m_attrDefLcn = 2;
        // With the attribute definitions in cluster 2, the upper-case table starts at 3, the
        // journal at 35, the root's index block at 1059 and the MFT at 1060.
        m_upCaseLcn = m_attrDefLcn + clustersFor(kAttrDefBytes);
        m_logFileLcn = m_upCaseLcn + clustersFor(kUpCaseBytes);
        m_rootIndexLcn = m_logFileLcn + kLogFileClusters;
        m_fragments[0].lcn = m_rootIndexLcn + 1;
        m_next = m_fragments[0].lcn + m_fragments[0].records / kRecordsPerCluster;
    }

    // Past the last record of an extent, the next extent starts after the data allocated so far
    // (with $MFTMirr before the third, near the middle of the volume).
    void enterFragmentOf(std::uint64_t n) {
        const Fragment& current = m_fragments[m_fragment];
        if (n < current.firstRecord + current.records)
            return;
        // The buffered records go out as one contiguous write, so they must leave before the first
        // record of another extent comes in.
        flush();
        ++m_fragment;
        m_next += m_random.between(8, 64); // free clusters between
        // Index 2 is the third extent. The mirror takes one cluster right before it.
        if (m_fragment == 2) {
            m_mirrorLcn = m_next;
            m_next += 1;
        }
        m_fragments[m_fragment].lcn = m_next;
        // Reserves the whole extent at once; the data of the files recorded in it then goes behind
        // it, which keeps the MFT in separate pieces.
        m_next += m_fragments[m_fragment].records / kRecordsPerCluster;
    }

    // Hands out the next slot of the stream buffer, writing the buffer out first when it is full.
    // Records must be asked for in number order, since only the first one's number is kept, and
    // the pointer must be used before the next call.
    std::uint8_t* bufferFor(std::uint64_t n) {
        if (m_buffered == kStreamRecords)
            flush();
        if (m_buffered == 0)
            m_bufferFirst = n;
        return m_buffer.data() + (m_buffered++) * kRecordBytes;
    }

    // Turns a record number into a byte offset in the image. There are at most four extents, so a
    // plain search is enough.
    std::uint64_t recordOffset(std::uint64_t n) const {
        for (const Fragment& f : m_fragments)
            if (n >= f.firstRecord && n < f.firstRecord + f.records)
                return f.lcn * kClusterBytes + (n - f.firstRecord) * kRecordBytes;
        throw Failure("record " + std::to_string(n) + " lies in no extent");
    }

    void flush() {
        if (m_buffered == 0)
            return;
        writeAt(recordOffset(m_bufferFirst), m_buffer.data(), m_buffered * kRecordBytes);
        m_buffered = 0;
    }

    // Writes everything or throws: a short write continues where it stopped, and an interrupted
    // one is tried again. Each call gives its own offset, so the order of writes to different
    // places is free.
    void writeAt(std::uint64_t offset, const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            ssize_t n = ::pwrite(m_fd, bytes, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw Failure("cannot write " + m_o.image + ": " + std::strerror(errno));
            bytes += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
    }

    void markClusters(std::uint64_t lcn, std::uint64_t count) {
        const std::uint64_t end = lcn + count;
        // Grows to at least double, so marking clusters one file after another does not copy the
        // bitmap each time. A cluster that was never marked reads as free.
        if (m_clusterBitmap.size() * 64 < end)
            m_clusterBitmap.resize(
                static_cast<std::size_t>(std::max<std::uint64_t>(end / 64 + 1, m_clusterBitmap.size() * 2)));
        // Cluster 130 is bit 2 of word 2. A count of 0 marks nothing, which finishLayout may ask
        // for.
        for (std::uint64_t c = lcn; c < end; ++c)
            m_clusterBitmap[static_cast<std::size_t>(c / 64)] |= std::uint64_t{1} << (c % 64);
    }
    void markRecord(std::uint64_t n) {
        m_mftBitmap[static_cast<std::size_t>(n / 8)] |= static_cast<std::uint8_t>(1 << (n % 8));
    }

    // Keeps the times in a believable order: created, then modified, then accessed. A deleted
    // file's record change comes last, as deletion changes the record; a live one's equals its
    // modification.
    Times randomTimes(bool deleted) {
        Times t;
        t.created = kTimeBase + m_random.below(kTimeSpan);
        t.modified = t.created + m_random.below(kTimeSpan / 8);
        t.accessed = t.modified + m_random.below(kTimeSpan / 16);
        t.recordChanged = deleted ? t.accessed + m_random.below(kTimeSpan / 16) : t.modified;
        return t;
    }

    // --- the user records ---

    std::size_t pickParent() {
        // Index 0 is the root: the one choice at first, and later picked outright 15 times in 100.
        if (m_directories.size() == 1 || m_random.chance(0.15))
            return 0;
        std::size_t d = static_cast<std::size_t>(m_random.below(m_directories.size()));
        // Climbs from a directory that is already at the greatest depth. The root's depth is 0, so
        // the loop ends.
        while (m_directories[d].depth >= kMaxDepth)
            d = m_directories[d].parent;
        return d;
    }

    // Works in groups: when one is used up, this record usually becomes a directory and the next 8
    // to 90 records are the files in it. The directory's own record does not count towards the
    // group. In the other cases the record falls through and is the first file of a group in a
    // directory that already exists.
    void userRecord(std::uint64_t n, std::uint8_t* record) {
        if (m_groupLeft == 0) {
            std::size_t parent = pickParent();
            m_groupLeft = m_random.between(8, 90);
            if (m_random.chance(0.95)) {
                directoryRecord(n, record, parent);
                return;
            }
            m_groupDirectory = parent; // a few files straight in an existing directory
        }
        --m_groupLeft;
        fileRecord(n, record);
    }

    void directoryRecord(std::uint64_t n, std::uint8_t* record, std::size_t parent) {
        // A reference into m_directories: it must not be used after the push_back below, which may
        // move the list.
        const Directory& up = m_directories[parent];
        Directory d;
        d.record = n;
        d.sequence = static_cast<std::uint16_t>(m_random.between(1, 4));
        d.parent = static_cast<std::uint32_t>(parent);
        d.depth = static_cast<std::uint8_t>(up.depth + 1);
        // A directory under a deleted one is deleted as well, so a live entry never has a deleted
        // ancestor.
        d.deleted = up.deleted || m_random.chance(m_o.deletedShare / 10); // 3% at the default share
        d.name = kDirectoryWords[m_random.below(std::size(kDirectoryWords))];
        d.name += u' ';
        appendNumber(d.name, n);
        // The root as parent, record 5 with sequence number 5, gives 0x0005000000000005.
        const std::uint64_t parentReference = up.record | std::uint64_t{up.sequence} << 48;
        Times t = randomTimes(d.deleted);
        RecordWriter w(record);
        w.resident(type::kStandardInformation, {}, standardInformation(t, 0));
        w.resident(type::kFileName, {}, fileName(parentReference, d.name, t, 0, 0, kHasIndex, kWin32).view(), true);
        w.resident(type::kIndexRoot, u"$I30", emptyIndexRoot(type::kFileName, kCollateFileName));
        // NTFS raises the sequence number when it frees a record. d.sequence keeps the old value,
        // so children of a deleted directory refer to, say, 3 while its record says 4.
        const std::uint16_t sequence = d.deleted ? static_cast<std::uint16_t>(d.sequence + 1) : d.sequence;
        // A deleted directory loses the in-use flag and keeps the directory flag, so it can still
        // be told from a file. Setting the low bit keeps the update sequence number from being 0
        // after the cut to 16 bits.
        w.finish(n, sequence, d.deleted ? kDirectory : kInUse | kDirectory, static_cast<std::uint16_t>(n | 1));
        if (!d.deleted)
            markRecord(n);
        ++m_counts.directories;
        if (d.deleted) {
            ++m_counts.deletedDirectories;
            listDeleted(n, "dir", d.parent, d.name);
        }
        // The name was still needed for the list above, so the move comes last.
        m_directories.push_back(std::move(d));
        m_groupDirectory = m_directories.size() - 1;
    }

    // Deleted files are kept near the asked share of the records made so far; those in a deleted
    // directory count towards it.
    bool fileDeleted(std::uint64_t n, const Directory& parent) {
        if (parent.deleted)
            return true;
        // Pulls the share back when it drifts. At 0.3, after 1000 records the target is 300: with
        // 290 deleted so far the chance is 0.3 + 10 * 0.05 = 0.8, and with 310 it is clamped to 0.
        // Directories count as records here, so files make up for them.
        double target = m_o.deletedShare * static_cast<double>(n - kFirstUserRecord + 1);
        double behind = target - static_cast<double>(m_counts.deletedFiles);
        return m_random.chance(std::clamp(m_o.deletedShare + behind * 0.05, 0.0, 1.0));
    }

    std::uint64_t randomSize() {
        // Of a thousand files, about 30 are empty, 120 fit in their record and 850 are given a
        // size in clusters, mostly one to four and now and then up to 2048, which is 8 MiB.
        std::uint64_t r = m_random.below(1000);
        if (r < 30)
            return 0;
        if (r < 150)
            return m_random.between(1, kResidentLimit);
        std::uint64_t clusters = 0;
        r = m_random.below(1000);
        if (r < 600)
            clusters = m_random.between(1, 4);
        else if (r < 930)
            clusters = m_random.between(5, 32);
        else if (r < 995)
            clusters = m_random.between(33, 256);
        else
            clusters = m_random.between(257, 2048);
        // Fills the last cluster with 1 to 4096 bytes, so clustersFor gives back the drawn count.
        // One cluster with 600 bytes or fewer still ends up resident, since fileRecord goes by the
        // size.
        return (clusters - 1) * kClusterBytes + m_random.between(1, kClusterBytes);
    }

    // Remembers an extent that a later live file may take. Once the list is full, a random entry
    // makes way, so old and new extents both stay in play.
    void freed(Extent e) {
        if (m_freed.size() < kFreedKept)
            m_freed.push_back(e);
        else
            m_freed[static_cast<std::size_t>(m_random.below(kFreedKept))] = e;
    }

    // New clusters come from after the current extent; now and then a live file first takes
    // clusters a deleted file left (so the deleted file is partly overwritten), and now and then
    // a file is split over a few runs with free clusters between.
    Runs allocate(std::uint64_t clusters, bool live) {
        Runs runs;
        std::uint64_t left = clusters;
        if (live && !m_freed.empty() && m_random.chance(0.08)) {
            std::size_t i = static_cast<std::size_t>(m_random.below(m_freed.size()));
            Extent e = m_freed[i];
            // Moves the last entry into the gap, so removal takes constant time; e was copied
            // beforehand. Taking the extent off the list is what keeps two live files from getting
            // the same clusters.
            m_freed[i] = m_freed.back();
            m_freed.pop_back();
            std::uint64_t take = std::min(left, e.clusters);
            runs.add(e.lcn, take);
            // The unused tail goes back on the list as an extent of its own.
            if (e.clusters > take)
                freed({e.lcn + take, e.clusters - take});
            left -= take;
        }
        // At least four clusters are needed for a split, so that each of up to four pieces gets
        // one.
        std::uint64_t pieces = left >= 4 && m_random.chance(0.04) ? m_random.between(2, 4) : 1;
        for (std::uint64_t p = 0; p < pieces && left > 0; ++p) {
            // Shares out what is left evenly and gives the last piece the rest: 10 clusters in 3
            // pieces become 3, 3 and 4.
            std::uint64_t length = p + 1 == pieces ? left : std::max<std::uint64_t>(1, left / (pieces - p));
            runs.add(m_next, length);
            m_next += length;
            left -= length;
            if (p + 1 < pieces) {
                std::uint64_t gap = m_random.between(1, 8);
                // The gap belongs to no file, so it is offered for reuse like a deleted file's
                // clusters.
                freed({m_next, gap});
                m_next += gap;
            }
        }
        // Only a live file's clusters are marked in use. A deleted file's stay free in the bitmap
        // and join the list, while its own run list goes on naming them even after a later file
        // takes them.
        for (const Extent& e : runs.view()) {
            if (live)
                markClusters(e.lcn, e.clusters);
            else
                freed(e);
        }
        return runs;
    }

    void fileRecord(std::uint64_t n, std::uint8_t* record) {
        const Directory& parent = m_directories[m_groupDirectory];
        // Decided first, since the times, the clusters, the sequence number and the flags all
        // depend on it.
        const bool deleted = fileDeleted(n, parent);
        std::u16string name(kFileWords[m_random.below(std::size(kFileWords))]);
        name += u'_';
        // The record number makes each name unique, so a file found by a tool can be traced to its
        // record.
        appendNumber(name, n);
        name += kExtensions[m_random.below(std::size(kExtensions))];
        const std::uint64_t size = randomSize();
        const std::uint64_t parentReference = parent.record | std::uint64_t{parent.sequence} << 48;
        Times t = randomTimes(deleted);
        const std::uint16_t sequence = static_cast<std::uint16_t>(m_random.between(1, 4));

        RecordWriter w(record);
        w.resident(type::kStandardInformation, {}, standardInformation(t, kArchive));
        const bool resident = size <= kResidentLimit;
        Runs runs;
        if (!resident)
            runs = allocate(clustersFor(size), !deleted);
        // The allocated size is in whole clusters, or for data in the record in multiples of
        // eight: 5 bytes give 8.
        const std::uint64_t allocated = resident ? align8(size) : runs.clusters() * kClusterBytes;
        w.resident(type::kFileName, {}, fileName(parentReference, name, t, allocated, size, kArchive, kWin32).view(),
                   true);
        if (resident) {
            std::array<std::uint8_t, kResidentLimit> content{};
            // Letters running on from the record number, so neighbouring files differ: record 27
            // starts with b, as 27 % 26 is 1.
            for (std::uint64_t i = 0; i < size; ++i)
                content[i] = static_cast<std::uint8_t>('a' + (n + i) % 26);
            // An empty file still gets its $DATA attribute, with a value of length 0.
            w.resident(type::kData, {}, {content.data(), static_cast<std::size_t>(size)});
        } else {
            w.nonResident(type::kData, {}, runs.view(), size, size);
        }
        // As for directories, a freed record shows a sequence number one higher and loses the
        // in-use flag; its bit in the MFT's bitmap also stays clear.
        w.finish(n, deleted ? static_cast<std::uint16_t>(sequence + 1) : sequence, deleted ? 0 : kInUse,
                 static_cast<std::uint16_t>(n | 1));
        if (deleted) {
            ++m_counts.deletedFiles;
            listDeleted(n, "file", m_groupDirectory, name);
        } else {
            markRecord(n);
            ++m_counts.liveFiles;
        }
    }

    // `directory`: the list index of the entry's parent directory.
    void listDeleted(std::uint64_t n, const char* kind, std::size_t directory, std::u16string_view name) {
        if (!m_list)
            return;
        std::vector<const std::u16string*> names;
        std::size_t d = directory;
        // Collects names from the parent up to the root, whose index 0 ends the walk and whose
        // name is left out. They are then written in reverse, each followed by a slash. No
        // generated name holds a tab or a line break, so the columns stay apart.
        while (d != 0) {
            names.push_back(&m_directories[d].name);
            d = m_directories[d].parent;
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            for (char16_t c : **it)
                appendUtf8(path, c);
            path += '/';
        }
        for (char16_t c : name)
            appendUtf8(path, c);
        std::fprintf(m_list, "%llu\t%s\t%s\n", static_cast<unsigned long long>(n), kind, path.c_str());
    }

    // --- the system files, once the layout is known ---

    void finishLayout() {
        m_next += m_random.between(8, 64);
        // Cluster 0 belongs to the boot sector, so 0 can mean that the mirror has no place yet.
        if (m_mirrorLcn == 0) // an MFT of fewer than three extents
            m_mirrorLcn = m_next++;
        m_mftBitmapLcn = m_next;
        m_next += clustersFor(m_mftBitmap.size());
        // The volume's bitmap covers itself: sized until it does.
        m_bitmapLcn = m_next;
        const std::uint64_t slack = 1024 + m_next / 100; // free space at the end
        std::uint64_t bitmapClusters = 1;
        // A larger bitmap makes the volume larger, which may ask for a larger bitmap. From
        // m_bitmapLcn 1000000 the slack is 11024: one cluster gives a total of 1011025, which
        // needs 31, and 31 give 1011055, which still needs 31. One bitmap cluster covers 32768
        // clusters, so this settles quickly.
        for (;;) {
            std::uint64_t total = m_bitmapLcn + bitmapClusters + slack;
            std::uint64_t needed = clustersFor(align8((total + 7) / 8));
            if (needed <= bitmapClusters)
                break;
            bitmapClusters = needed;
        }
        m_volumeClusters = m_bitmapLcn + bitmapClusters + slack;
        m_bitmapBytes = align8((m_volumeClusters + 7) / 8);

        // The file clusters were marked as they were handed out; here the system files follow, as
        // their positions are now known.
        markClusters(0, 2);
        markClusters(m_attrDefLcn, clustersFor(kAttrDefBytes));
        markClusters(m_upCaseLcn, clustersFor(kUpCaseBytes));
        markClusters(m_logFileLcn, kLogFileClusters);
        markClusters(m_rootIndexLcn, 1);
        for (const Fragment& f : m_fragments)
            markClusters(f.lcn, f.records / kRecordsPerCluster);
        markClusters(m_mirrorLcn, 1);
        markClusters(m_mftBitmapLcn, clustersFor(m_mftBitmap.size()));
        markClusters(m_bitmapLcn, bitmapClusters);
        // Past the last cluster, the bitmap's bits read as in use.
        markClusters(m_volumeClusters, m_bitmapBytes * 8 - m_volumeClusters);
        // Includes the blank records 16 to 23, so the MFT's bitmap does not offer them for new
        // files.
        for (std::uint64_t n = 0; n < kFirstUserRecord; ++n)
            markRecord(n);
    }

    // In record order, which is the order of the MFT's virtual clusters. Every extent must have
    // its place by now.
    std::vector<Extent> mftRuns() const {
        std::vector<Extent> runs;
        for (const Fragment& f : m_fragments)
            runs.push_back({f.lcn, f.records / kRecordsPerCluster});
        return runs;
    }

    // No runs means that the record has no non-resident unnamed data.
    struct SystemData {
        std::vector<Extent> runs;
        std::uint64_t size = 0;
    };

    // The unnamed data stream of each system file that has clusters. It reads the final positions,
    // so it is of use after finishLayout only.
    SystemData systemData(std::uint64_t n) const {
        switch (n) {
        case 0: return {mftRuns(), m_records * kRecordBytes};
        case 1: return {{{m_mirrorLcn, 1}}, kClusterBytes};
        case 2: return {{{m_logFileLcn, kLogFileClusters}}, kLogFileClusters * kClusterBytes};
        case 4: return {{{m_attrDefLcn, clustersFor(kAttrDefBytes)}}, kAttrDefBytes};
        case 6: return {{{m_bitmapLcn, clustersFor(m_bitmapBytes)}}, m_bitmapBytes};
        case 7: return {{{0, 2}}, 2 * kClusterBytes};
        case 10: return {{{m_upCaseLcn, clustersFor(kUpCaseBytes)}}, kUpCaseBytes};
        default: return {};
        }
    }

    // Records 1 to 15 carry their own number as sequence number, and the others 1. References in
    // names and indexes are built from the same function, so they agree with the records.
    static std::uint16_t systemSequence(std::uint64_t n) {
        return static_cast<std::uint16_t>(n == 0 || n >= 16 ? 1 : n);
    }
    static std::uint64_t systemReference(std::uint64_t n) { return n | std::uint64_t{systemSequence(n)} << 48; }

    // The $FILE_NAME of a named system file, the same in its record and in its directory's index.
    FileNameContent systemFileName(std::uint64_t n) const {
        // Indexed by record number, so n must be 0 to 11, or 24 to 26 for the names under $Extend.
        static constexpr std::u16string_view kNames[] = {u"$MFT",     u"$MFTMirr", u"$LogFile", u"$Volume",
                                                         u"$AttrDef", u".",        u"$Bitmap",  u"$Boot",
                                                         u"$BadClus", u"$Secure",  u"$UpCase",  u"$Extend"};
        static constexpr std::u16string_view kExtendNames[] = {u"$Quota", u"$ObjId", u"$Reparse"};
        const Times t{kTimeBase, kTimeBase, kTimeBase, kTimeBase};
        const bool directory = n == kRootRecord || n == kExtendRecord;
        const std::uint64_t size = systemData(n).size;
        // The root falls under the first case as well and so names itself as its parent.
        return fileName(systemReference(n < 24 ? kRootRecord : kExtendRecord),
                        n < 24 ? kNames[n] : kExtendNames[n - 24], t, clustersFor(size) * kClusterBytes, size,
                        kHiddenSystem | (directory ? kHasIndex : 0), kWin32AndDos);
    }

    // Index entries for these records, in the index's order (their names upper-cased; all ASCII),
    // and the end entry.
    std::vector<std::uint8_t> indexEntries(std::vector<std::uint64_t> children) const {
        // Takes the low byte of each UTF-16 unit, which is the whole character for these ASCII
        // names. A dollar sign sorts before a full stop, so the root's own entry comes last.
        auto key = [this](std::uint64_t n) {
            std::string upper;
            FileNameContent c = systemFileName(n);
            for (std::size_t i = 0; i < c.bytes[0x40]; ++i)
                upper += static_cast<char>(std::toupper(c.bytes[0x42 + 2 * i]));
            return upper;
        };
        std::sort(children.begin(), children.end(), [&](std::uint64_t x, std::uint64_t y) { return key(x) < key(y); });
        std::vector<std::uint8_t> out;
        for (std::uint64_t n : children) {
            FileNameContent c = systemFileName(n);
            std::size_t at = out.size();
            // Entries are padded to a multiple of eight, and resize supplies the zeros. $MFT takes
            // 16 + 66 + 8 = 90 bytes and gets 96.
            out.resize(at + align8(0x10 + c.size), 0);
            put64(&out[at], systemReference(n));
            put16(&out[at + 8], align8(0x10 + c.size));
            put16(&out[at + 10], c.size);
            std::memcpy(&out[at + 0x10], c.bytes.data(), c.size);
        }
        // The closing entry has no key; a reader stops at its flag.
        std::size_t end = out.size();
        out.resize(end + 0x10, 0);
        put16(&out[end + 8], 0x10);
        put16(&out[end + 12], 2); // the last entry
        return out;
    }

    // The root's index: its entries in one index block, which the index root points to.
    std::vector<std::uint8_t> rootIndexBlock() const {
        std::vector<std::uint8_t> entries = indexEntries({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        std::vector<std::uint8_t> b(kClusterBytes, 0);
        std::memcpy(b.data(), "INDX", 4);
        put16(&b[0x04], 0x28);
        put16(&b[0x06], kClusterBytes / kSectorBytes + 1);
        // Counts from the index header at 0x18, so the entries start at 0x40. The update sequence
        // array before them holds nine values from 0x28 and ends at 0x3A.
        put32(&b[0x18], 0x28);
        put32(&b[0x1C], 0x28 + entries.size());
        put32(&b[0x20], kClusterBytes - 0x18);
        std::memcpy(&b[0x40], entries.data(), entries.size());
        put16(&b[0x28], 1);
        // The same sector protection as in RecordWriter::finish, over eight sectors. It has to
        // follow the copying of the entries, whose bytes it saves and replaces.
        for (std::uint32_t block = 1; block <= kClusterBytes / kSectorBytes; ++block) {
            std::uint8_t* last = &b[block * kSectorBytes - 2];
            std::memcpy(&b[0x28 + 2 * block], last, 2);
            put16(last, 1);
        }
        return b;
    }

    // Builds one system record. Attributes must be added in rising type order, so the shared ones
    // come first and the switch adds what a single file needs after its unnamed data.
    void systemRecord(std::uint64_t n, std::uint8_t* record) {
        const Times t{kTimeBase, kTimeBase, kTimeBase, kTimeBase};
        RecordWriter w(record);
        if (n >= 16 && n < 24) { // kept for the MFT's own extension records: blank
            w.finish(n, 0, 0, 1);
            return;
        }
        w.resident(type::kStandardInformation, {}, standardInformation(t, kHiddenSystem));
        // The reserved records 12 to 15 are in use but have no name, and so appear in no
        // directory.
        if (n >= 12 && n < 16) {
            w.finish(n, systemSequence(n), kInUse, 1);
            return;
        }
        w.resident(type::kFileName, {}, systemFileName(n).view(), true);
        std::uint16_t flags = kInUse;
        if (n == 3) {
            std::array<std::uint8_t, 2 * 32> label{};
            constexpr std::u16string_view kLabel = u"VandrelScale";
            for (std::size_t i = 0; i < kLabel.size(); ++i)
                put16(&label[2 * i], kLabel[i]);
            w.resident(type::kVolumeName, {}, {label.data(), 2 * kLabel.size()});
            std::array<std::uint8_t, 12> info{};
            info[8] = 3; // NTFS 3.1
            info[9] = 1;
            w.resident(type::kVolumeInformation, {}, info);
        }
        SystemData data = systemData(n);
        // $Volume and $BadClus have an empty data stream; the directories and view-index files
        // have no unnamed one.
        if (!data.runs.empty())
            w.nonResident(type::kData, {}, data.runs, data.size, data.size);
        else if (n == 3 || n == 8)
            w.resident(type::kData, {}, {});
        switch (n) {
        case 0: {
            // One bit per record, filled while the user records were made; the clusters were set
            // aside by finishLayout.
            std::vector<Extent> bitmapRuns{{m_mftBitmapLcn, clustersFor(m_mftBitmap.size())}};
            w.nonResident(type::kBitmap, {}, bitmapRuns, m_mftBitmap.size(), m_mftBitmap.size());
            break;
        }
        case kRootRecord: {
            std::array<std::uint8_t, 0x38> root{};
            put32(&root[0x00], type::kFileName);
            put32(&root[0x04], kCollateFileName);
            put32(&root[0x08], kClusterBytes);
            root[0x0C] = 1;
            put32(&root[0x10], 0x10);
            put32(&root[0x14], 0x28);
            put32(&root[0x18], 0x28);
            root[0x1C] = 1; // entries in index blocks
            // The single entry is 0x18 long, 8 more than a plain end entry, because its last 8
            // bytes hold the child block's number, left at zero.
            put16(&root[0x28], 0x18);
            put16(&root[0x2C], 3); // the last entry, with a child block: VCN 0
            w.resident(type::kIndexRoot, u"$I30", root);
            std::vector<Extent> block{{m_rootIndexLcn, 1}};
            w.nonResident(type::kIndexAllocation, u"$I30", block, kClusterBytes, kClusterBytes);
            // Bit 0 set: the first and only index block is in use.
            std::array<std::uint8_t, 8> used{1};
            w.resident(type::kBitmap, u"$I30", used);
            flags |= kDirectory;
            break;
        }
        case kExtendRecord: {
            // Three entries fit in the record itself, so this directory needs no index block. The
            // sizes below count from the index header, 0x10 into the value.
            std::vector<std::uint8_t> entries = indexEntries({24, 25, 26});
            std::vector<std::uint8_t> root(0x20 + entries.size(), 0);
            put32(&root[0x00], type::kFileName);
            put32(&root[0x04], kCollateFileName);
            put32(&root[0x08], kClusterBytes);
            root[0x0C] = 1;
            put32(&root[0x10], 0x10);
            put32(&root[0x14], 0x10 + entries.size());
            put32(&root[0x18], 0x10 + entries.size());
            std::memcpy(&root[0x20], entries.data(), entries.size());
            w.resident(type::kIndexRoot, u"$I30", root);
            flags |= kDirectory;
            break;
        }
        case 8: {
            // One sparse run as long as the volume: no cluster is listed as bad, and the stream
            // takes no space.
            std::vector<Extent> bad{{kSparse, m_volumeClusters}};
            w.nonResident(type::kData, u"$Bad", bad, m_volumeClusters * kClusterBytes, 0);
            break;
        }
        case 9:
            // The security stream and its two indexes are present but empty. The index roots are
            // of type 0, as their keys are not attributes.
            w.resident(type::kData, u"$SDS", {});
            w.resident(type::kIndexRoot, u"$SDH", emptyIndexRoot(0, kCollateSecurityHash));
            w.resident(type::kIndexRoot, u"$SII", emptyIndexRoot(0, kCollateUlong));
            flags |= kViewIndex;
            break;
        case 24:
            w.resident(type::kIndexRoot, u"$O", emptyIndexRoot(0, kCollateSid));
            w.resident(type::kIndexRoot, u"$Q", emptyIndexRoot(0, kCollateUlong));
            flags |= kViewIndex;
            break;
        case 25:
            w.resident(type::kIndexRoot, u"$O", emptyIndexRoot(0, kCollateUlongs));
            flags |= kViewIndex;
            break;
        case 26:
            w.resident(type::kIndexRoot, u"$R", emptyIndexRoot(0, kCollateUlongs));
            flags |= kViewIndex;
            break;
        default: break;
        }
        w.finish(n, systemSequence(n), flags, 1);
    }

    // Describes the layout for a mounting system, so it is built once the volume size and the
    // mirror's place are fixed. The same bytes serve as the backup.
    std::vector<std::uint8_t> bootSector() const {
        std::vector<std::uint8_t> b(kSectorBytes, 0);
        b[0] = 0xEB;
        b[1] = 0x52;
        b[2] = 0x90;
        std::memcpy(&b[3], "NTFS    ", 8);
        put16(&b[0x0B], kSectorBytes);
        b[0x0D] = kClusterBytes / kSectorBytes;
        b[0x15] = 0xF8;
        put16(&b[0x18], 63);
        put16(&b[0x1A], 255);
        put32(&b[0x24], 0x00800080);
        // The last sector, past the volume, holds the backup.
        put64(&b[0x28], m_volumeClusters * (kClusterBytes / kSectorBytes) + (kClusterBytes / kSectorBytes - 1));
        put64(&b[0x30], m_fragments[0].lcn);
        put64(&b[0x38], m_mirrorLcn);
        b[0x40] = 0xF6; // 2^10 bytes per record
        b[0x44] = 1;    // one cluster per index block
        // The serial number depends on the seed, so volumes from different seeds can be told
        // apart.
        put64(&b[0x48], 0x5CA1E0000000ull ^ m_o.seed);
        b[0x1FE] = 0x55;
        b[0x1FF] = 0xAA;
        return b;
    }

    std::vector<std::uint8_t> attrDef() const {
        struct Definition {
            std::u16string_view name;
            std::uint32_t type, collation, flags;
            std::uint64_t minimum, maximum;
        };
        static constexpr Definition kDefinitions[] = {
            {u"$STANDARD_INFORMATION", 0x10, 0, 0x40, 0x30, 0x48},
            {u"$ATTRIBUTE_LIST", 0x20, 0, 0x80, 0, UINT64_MAX},
            {u"$FILE_NAME", 0x30, 1, 0x42, 0x44, 0x242},
            {u"$OBJECT_ID", 0x40, 0, 0x40, 0, 0x100},
            {u"$SECURITY_DESCRIPTOR", 0x50, 0, 0x80, 0, UINT64_MAX},
            {u"$VOLUME_NAME", 0x60, 0, 0x40, 2, 0x100},
            {u"$VOLUME_INFORMATION", 0x70, 0, 0x40, 0xC, 0xC},
            {u"$DATA", 0x80, 0, 0, 0, UINT64_MAX},
            {u"$INDEX_ROOT", 0x90, 0, 0x40, 0, UINT64_MAX},
            {u"$INDEX_ALLOCATION", 0xA0, 0, 0x80, 0, UINT64_MAX},
            {u"$BITMAP", 0xB0, 0, 0x80, 0, UINT64_MAX},
            {u"$REPARSE_POINT", 0xC0, 0, 0x80, 0, 0x4000},
            {u"$EA_INFORMATION", 0xD0, 0, 0x40, 8, 8},
            {u"$EA", 0xE0, 0, 0, 0, 0x10000},
            {u"$LOGGED_UTILITY_STREAM", 0x100, 0, 0x80, 0, 0x10000},
        };
        // A whole cluster although the file is 0xA00 bytes long; the zeros after the last
        // definition end the table.
        std::vector<std::uint8_t> b(clustersFor(kAttrDefBytes) * kClusterBytes, 0);
        std::size_t at = 0;
        for (const Definition& d : kDefinitions) {
            // The name field is 0x80 bytes, 64 characters, zero-filled behind the name.
            for (std::size_t i = 0; i < d.name.size(); ++i)
                put16(&b[at + 2 * i], d.name[i]);
            put32(&b[at + 0x80], d.type);
            put32(&b[at + 0x88], d.collation);
            put32(&b[at + 0x8C], d.flags);
            put64(&b[at + 0x90], d.minimum);
            put64(&b[at + 0x98], d.maximum);
            at += 0xA0;
        }
        return b;
    }

    // Latin-1, Greek and Cyrillic lower case mapped up; everything else maps to itself.
    static std::vector<std::uint8_t> upCase() {
        std::vector<std::uint8_t> b(kUpCaseBytes, 0);
        for (std::uint32_t c = 0; c < 0x10000; ++c) {
            // Characters outside the ranges below keep this value. The division sign 0xF7 and the
            // final sigma 0x3C2 are left out because subtracting 0x20 would not give their upper
            // case.
            std::uint32_t u = c;
            if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) ||
                (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
                u = c - 0x20;
            else if (c >= 0x450 && c <= 0x45F)
                u = c - 0x50;
            else if (c == 0xFF)
                u = 0x178;
            // Entry c lies at byte 2 * c: 0x61 maps to 0x41, and 0x451 to 0x401.
            put16(&b[2 * c], u);
        }
        return b;
    }

    void writeSystemFiles() {
        std::vector<std::uint8_t> records(kFirstUserRecord * kRecordBytes);
        // Every record is built before the first write, as the mirror needs the same bytes again.
        for (std::uint64_t n = 0; n < kFirstUserRecord; ++n)
            systemRecord(n, records.data() + n * kRecordBytes);
        writeAt(recordOffset(0), records.data(), records.size());
        // One cluster holds the first four records, byte for byte as in the MFT.
        writeAt(m_mirrorLcn * kClusterBytes, records.data(), kClusterBytes);

        std::vector<std::uint8_t> boot = bootSector();
        writeAt(0, boot.data(), boot.size());
        // The last sector of the image. With 1011055 clusters that is sector 1011055 * 8 + 7 =
        // 8088447, the same number the boot sector gives as its sector count.
        writeAt((m_volumeClusters + 1) * kClusterBytes - kSectorBytes, boot.data(), boot.size());
        std::vector<std::uint8_t> bytes = rootIndexBlock();
        writeAt(m_rootIndexLcn * kClusterBytes, bytes.data(), bytes.size());
        bytes = attrDef();
        writeAt(m_attrDefLcn * kClusterBytes, bytes.data(), bytes.size());
        bytes = upCase();
        writeAt(m_upCaseLcn * kClusterBytes, bytes.data(), bytes.size());
        // An empty journal reads as all 0xFF.
        bytes.assign(1 << 20, 0xFF);
        for (std::uint64_t done = 0; done < kLogFileClusters * kClusterBytes; done += bytes.size())
            writeAt(m_logFileLcn * kClusterBytes + done, bytes.data(), bytes.size());
        // Complete by now: finishLayout added the last bits.
        writeAt(m_mftBitmapLcn * kClusterBytes, m_mftBitmap.data(), m_mftBitmap.size());

        // Doubling may have left more words than needed, or a sparse tail fewer; this brings the
        // count to what the loop below reads.
        m_clusterBitmap.resize(static_cast<std::size_t>(m_bitmapBytes / 8 + 1));
        bytes.assign(static_cast<std::size_t>(m_bitmapBytes), 0);
        // Takes each word apart from its low byte up, so cluster 0 is bit 0 of the first byte
        // whatever the host's byte order.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(m_clusterBitmap[i / 8] >> (8 * (i % 8)));
        writeAt(m_bitmapLcn * kClusterBytes, bytes.data(), bytes.size());
    }

    // Kept by reference, so the options must outlive the writer.
    const Options& m_o;
    Random m_random;
    // The asked number rounded up to whole clusters: 1001 becomes 1004.
    const std::uint64_t m_records;
    int m_fd = -1;
    std::FILE* m_list = nullptr;

    std::vector<Fragment> m_fragments;
    // The extent the current record lies in; it moves forward only.
    std::size_t m_fragment = 0;
    std::uint64_t m_next = 0; // the next cluster nothing holds yet
    std::uint64_t m_attrDefLcn = 0, m_upCaseLcn = 0, m_logFileLcn = 0, m_rootIndexLcn = 0, m_mirrorLcn = 0;
    std::uint64_t m_mftBitmapLcn = 0, m_bitmapLcn = 0, m_bitmapBytes = 0, m_volumeClusters = 0;

    std::vector<std::uint8_t> m_buffer;
    // Records waiting in m_buffer, with consecutive numbers from m_bufferFirst on.
    std::size_t m_buffered = 0;
    std::uint64_t m_bufferFirst = 0;

    // One bit per cluster, set when in use, in 64-bit words that grow as files are placed.
    std::vector<std::uint64_t> m_clusterBitmap;
    std::vector<std::uint8_t> m_mftBitmap;
    // Extents no live file holds: deleted files' clusters, gaps between pieces and tails left from
    // reuse.
    std::vector<Extent> m_freed;
    std::vector<Directory> m_directories;
    // The directory, as an index in m_directories, that the next m_groupLeft files go into.
    std::size_t m_groupDirectory = 0;
    std::uint64_t m_groupLeft = 0;
    Counts m_counts;
};

// Returns the exit code, so that main can end with it directly.
int usage() {
    std::fprintf(stderr, "usage: vandrel-bench-volume OUT.img --records N [--deleted-share 0.3] [--seed S]\n"
                         "                            [--list DELETED.tsv]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            bool hasValue = i + 1 < argc;
            // An option without its value matches none of these, and its leading dash keeps it
            // from being the image name, so it ends in the usage text. So does a second image
            // name.
            if (a == "--records" && hasValue)
                o.records = std::stoull(argv[++i]);
            else if (a == "--deleted-share" && hasValue)
                o.deletedShare = std::stod(argv[++i]);
            else if (a == "--seed" && hasValue)
                o.seed = std::stoull(argv[++i]);
            else if (a == "--list" && hasValue)
                o.list = argv[++i];
            else if (!a.starts_with("-") && o.image.empty())
                o.image = a;
            else
                return usage();
        }
    } catch (const std::exception&) {
        // std::stoull and std::stod throw on text that is no number or is out of range.
        return usage();
    }
    if (o.image.empty() || o.records == 0)
        return usage();
    // A higher share than 0.9 is refused, as is a volume too small for the planned layout, before
    // the image is opened and truncated.
    if (o.records < kMinimumRecords || o.deletedShare < 0 || o.deletedShare > 0.9) {
        std::fprintf(stderr, "vandrel-bench-volume: at least %llu records, a deleted share from 0 to 0.9\n",
                     static_cast<unsigned long long>(kMinimumRecords));
        return 2;
    }
    try {
        // Opening the outputs can fail as well, so construction is inside the try block. On
        // failure a partly written image may remain.
        VolumeWriter writer(o);
        writer.write();
        writer.printSummary();
    } catch (const Failure& e) {
        std::fprintf(stderr, "vandrel-bench-volume: %s\n", e.what());
        return 1;
    }
    return 0;
}
