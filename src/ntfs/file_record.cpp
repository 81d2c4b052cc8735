// SPDX-License-Identifier: Apache-2.0
#include "ntfs/file_record.h"

#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "platform/byte_reader.h"
#include "platform/text.h"

#include <algorithm>
#include <set>

namespace vandrel::ntfs {

namespace a = layout::attr;

// Collects a file's attributes from its MFT records, including files spread over several records.
// readExtensionRecords loads the further records named by the attribute list or by the caller,
// keeping those that extendsRecord ties to the base. gatherAttributes merges base and extension
// records and sorts each stream's pieces; assembleStream then joins the pieces into one run list,
// which lacksPieces can test for gaps. findExtensionRecords scans the MFT for deleted extension
// records instead of using the list. recordClusterSize stands apart and estimates the cluster size
// from a single record.
std::string attributeName(Bytes attribute) {
    platform::ByteReader r(attribute);
    std::size_t units = r.u8or0(a::kNameLength);
    if (units == 0)
        return {};
    return platform::utf16leToUtf8(r.clampedSlice(r.u16or0(a::kNameOffset), units * 2).bytes());
}

// Each non-resident attribute starting at VCN 0 gives a reading, its allocated size over its
// clusters: last VCN 15 with 65536 bytes allocated gives 4096. The first 16 clusters of a split 1
// MiB stream would give 65536 instead.
RecordClusters recordClusterSize(Bytes record) {
    // A stream split over several records gives, in its first piece, the whole stream's bytes
    // over that piece's clusters: more than a cluster. The smallest reading is the likeliest.
    RecordClusters out;
    std::vector<std::pair<std::uint32_t, bool>> readings; // size, and whether its allocation fits it
    AttributeWalker walk(record);
    while (auto a = walk.next()) {
        platform::ByteReader r(a->bytes);
        if (r.u8or0(layout::attr::kNonResident) != 1 || r.u64or0(layout::attr::kFirstVcn) != 0)
            continue;
        // A last VCN of all ones wraps to 0 here, which the next test refuses before it can be
        // used as a divisor.
        const std::uint64_t clusters = r.u64or0(layout::attr::kLastVcn) + 1;
        const std::uint64_t allocated = r.u64or0(layout::attr::kAllocatedSize);
        if (clusters == 0 || allocated == 0 || allocated % clusters != 0)
            continue;
        const std::uint64_t size = allocated / clusters;
        // size & (size - 1) clears the lowest set bit, so it is 0 just for powers of two: 4096
        // passes and 6144 does not.
        if (size < 256 || size > (2u << 20) || (size & (size - 1)) != 0)
            continue;
        const std::uint64_t data = r.u64or0(layout::attr::kDataSize);
        const bool plain = r.u16or0(layout::attr::kFlags) == 0;
        // A stream without flags is expected to fill its allocation to within one cluster: for
        // 65536 bytes in 4096-byte clusters, a data size from 61441 to 65536. Flagged streams are
        // excused, as compression or sparse ranges break that relation.
        readings.emplace_back(static_cast<std::uint32_t>(size), !plain || (data <= allocated && allocated - data < size));
        out.size = std::min<std::uint32_t>(out.size.value_or(UINT32_MAX), static_cast<std::uint32_t>(size));
    }
    // Certain when all readings agree and each fits its allocation. has_value is needed because
    // all_of is true for an empty list.
    out.certain = out.size.has_value() && std::all_of(readings.begin(), readings.end(), [&](const auto& reading) {
                      return reading.first == *out.size && reading.second;
                  });
    return out;
}

std::uint16_t recordSequence(Bytes record) {
    return platform::ByteReader(record).u16or0(layout::record::kSequence);
}

ReferenceFit fitReference(std::uint16_t referenceSequence, std::uint16_t recordSequence) {
    // A sequence number of 0 in a reference means "not checked".
    if (referenceSequence == recordSequence || referenceSequence == 0)
        return ReferenceFit::Same;
    // NTFS raises a record's sequence number when the record is freed, passing over 0. A reference
    // holding 7 therefore gives Freed for a record at 8, and one holding 65535 wraps to 0 and
    // gives Freed for a record at 1.
    std::uint16_t bumped = static_cast<std::uint16_t>(referenceSequence + 1);
    if (bumped == 0)
        bumped = 1;
    return bumped == recordSequence ? ReferenceFit::Freed : ReferenceFit::Other;
}

// The top 16 bits of the reference are the base's sequence number as it was when the link was
// written, so a base freed since then is still accepted. Index 0 is refused because a reference of
// 0 is what a record that extends nothing carries.
bool extendsRecord(Bytes extension, std::uint64_t baseIndex, std::uint16_t baseSequence) {
    std::uint64_t reference = baseReference(extension);
    if ((reference & layout::kRecordNumberMask) != baseIndex || baseIndex == 0)
        return false;
    return fitReference(static_cast<std::uint16_t>(reference >> 48), baseSequence) != ReferenceFit::Other;
}

// Only non-resident streams are split, so a stream with several pieces, or with none, does not
// count as resident.
bool DataStream::resident() const {
    return pieces.size() == 1 && platform::ByteReader(pieces.front()).u8or0(a::kNonResident) != 1;
}

const DataStream* FileAttributes::stream(std::string_view name) const {
    for (const DataStream& s : streams)
        if (s.name == name)
            return &s;
    return nullptr;
}

FileAttributes gatherAttributes(Bytes base, std::span<const Bytes> extensions) {
    FileAttributes out;
    // Run on the base first. The first usable standard information and file name are kept, so the
    // base's own win over those in extension records.
    auto take = [&](Bytes record, bool isBase) {
        if (record.empty()) // no base record: a file known from its extension records alone
            return;
        AttributeWalker walker(record);
        while (auto attribute = walker.next()) {
            switch (attribute->type) {
            case a::kStandardInformation:
                // Cut short, its times would read as zeros: damage, not a time.
                if (!standardWhole(attribute->bytes))
                    out.damaged = true;
                else if (out.standard.empty())
                    out.standard = attribute->bytes;
                break;
            case a::kAttributeList:
                if (isBase && out.attributeList.empty())
                    out.attributeList = attribute->bytes;
                break;
            case a::kFileName: {
                // DOS names and unknown namespaces are passed over, as everywhere names are read.
                auto nameSpace = platform::ByteReader(attribute->bytes).u8(layout::file_name::kNamespace);
                // Tested before nameSpace is dereferenced; the branch after it relies on a whole
                // attribute having that byte.
                if (!fileNameWhole(attribute->bytes))
                    out.damaged = true;
                else if (out.fileName.empty() && *nameSpace != layout::file_name::kNamespaceDos && *nameSpace <= 3)
                    out.fileName = attribute->bytes;
                break;
            }
            case a::kData: {
                std::string name = attributeName(attribute->bytes);
                auto it = std::find_if(out.streams.begin(), out.streams.end(),
                                       [&](const DataStream& s) { return s.name == name; });
                if (it == out.streams.end()) {
                    out.streams.push_back({std::move(name), {attribute->bytes}});
                    break;
                }
                // A resident stream is one attribute; a second piece of one is damage.
                platform::ByteReader r(attribute->bytes);
                if (r.u8or0(a::kNonResident) != 1 || it->resident())
                    break;
                std::uint64_t firstVcn = r.u64or0(a::kFirstVcn);
                // A piece whose first VCN is already held is a duplicate, and the one met first
                // stays.
                bool known = std::any_of(it->pieces.begin(), it->pieces.end(), [&](Bytes p) {
                    return platform::ByteReader(p).u64or0(a::kFirstVcn) == firstVcn;
                });
                if (!known)
                    it->pieces.push_back(attribute->bytes);
                break;
            }
            default:
                break;
            }
        }
        out.damaged |= walker.broken();
    };
    take(base, true);
    for (Bytes extension : extensions)
        take(extension, false);
    // Extension records can arrive in any VCN order, but assembleStream drops a piece that starts
    // before the point already covered, so the pieces must ascend.
    for (DataStream& s : out.streams)
        if (s.pieces.size() > 1)
            std::stable_sort(s.pieces.begin(), s.pieces.end(), [](Bytes x, Bytes y) {
                return platform::ByteReader(x).u64or0(a::kFirstVcn) < platform::ByteReader(y).u64or0(a::kFirstVcn);
            });
    // The unnamed stream holds the file's main contents and goes first; the named ones keep the
    // order in which they were found.
    if (out.streams.size() > 1)
        std::stable_partition(out.streams.begin(), out.streams.end(), [](const DataStream& s) { return s.name.empty(); });
    return out;
}

// Builds one run list counted from VCN 0 and needs the pieces sorted by first VCN, as
// gatherAttributes leaves them. Pieces at VCN 0 with 100 clusters and at VCN 150 with 20 give the
// first runs, a kMissing run of 50, the second runs, and 170 clusters in all.
platform::Result<AssembledStream> assembleStream(const DataStream& stream, std::uint32_t bytesPerCluster) {
    AssembledStream out;
    out.sizeKnown = false;
    std::uint64_t next = 0;
    for (Bytes piece : stream.pieces) {
        DataAttribute info = readDataAttribute(piece);
        if (info.nonResidentFlag != 1)
            return platform::Error{0, "a resident attribute among the pieces of a non-resident stream", platform::ErrorKind::Corrupt};
        // In a split stream, the piece at VCN 0 is the one that carries the sizes of the whole
        // stream.
        if (info.firstVcn == 0) {
            out.sizes = streamSizesOf(info);
            out.sizeKnown = true;
        }
        if (info.firstVcn < next)
            continue; // overlaps what came before: damaged, left out
        auto runs = decodeRunList(runListBytes(piece));
        if (!runs)
            return runs.error();
        // The filler keeps later runs at their own VCN; without it they would slide down into the
        // place of the lost piece.
        if (info.firstVcn > next)
            out.runs.push_back({Run::kMissing, info.firstVcn - next});
        std::uint64_t covered = 0;
        // The lengths are 64-bit values taken straight from the record. A wrapped sum would move
        // next backwards and spoil the overlap test for the pieces that follow.
        for (const Run& run : *runs)
            if (__builtin_add_overflow(covered, run.clusters, &covered))
                return platform::Error{0, "a run list longer than any volume", platform::ErrorKind::Corrupt};
        if (__builtin_add_overflow(info.firstVcn, covered, &next))
            return platform::Error{0, "a run list longer than any volume", platform::ErrorKind::Corrupt};
        out.runs.insert(out.runs.end(), runs->begin(), runs->end());
    }
    out.clusters = next;
    if (!out.sizeKnown) {
        if (stream.pieces.empty())
            return platform::Error{0, "no piece of the stream was found", platform::ErrorKind::Corrupt};
        // With the first piece lost, the front piece supplies the other fields and the clusters
        // covered stand in for the size: 170 clusters of 4096 bytes count as 696320 bytes.
        // sizeKnown stays false, so lacksPieces still reports the stream as incomplete.
        DataAttribute any = readDataAttribute(stream.pieces.front());
        StreamSizes sizes = streamSizesOf(any);
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(next, std::uint64_t{bytesPerCluster}, &bytes))
            return platform::Error{0, "a run list longer than any volume", platform::ErrorKind::Corrupt};
        sizes.dataSize = sizes.initializedSize = bytes;
        sizes.firstVcn = 0;
        out.sizes = sizes;
    }
    // The joined runs start at VCN 0, whichever piece the sizes came from.
    out.sizes.firstVcn = 0;
    return out;
}

std::vector<std::uint64_t> findExtensionRecords(platform::Volume& volume, const MftMap& map, std::uint64_t recordCount,
                                                std::uint64_t baseIndex) {
    std::vector<std::uint64_t> out;
    const std::size_t recordBytes = map.bytesPerFileRecord();
    if (recordBytes == 0)
        return out;
    // Reads about 1 MiB at a time, which is 1024 records of 1024 bytes. The lower bound of 1
    // matters for larger records: a step of 0 would keep the loop from advancing.
    const std::uint64_t perChunk = std::max<std::uint64_t>(1, (1 << 20) / recordBytes);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(perChunk) * recordBytes);
    for (std::uint64_t first = 0; first < recordCount; first += perChunk) {
        std::uint64_t n = std::min(perChunk, recordCount - first);
        std::span<std::uint8_t> bytes(chunk.data(), static_cast<std::size_t>(n) * recordBytes);
        // got can be less than was asked. Records not wholly inside it are skipped and the scan
        // goes on with the next chunk, so one unreadable area does not hide later matches.
        std::size_t got = map.read(volume, first * recordBytes, bytes);
        // The header fields looked at lie before the first fix-up position of any record.
        for (std::uint64_t k = 0; k < n && (k + 1) * recordBytes <= got; ++k) {
            Bytes record = bytes.subspan(static_cast<std::size_t>(k) * recordBytes, recordBytes);
            // Compares only the record number of the base reference. The sequence number is tested
            // by extendsRecord once an index found here is given to readExtensionRecords.
            if (record[0] == 'F' && record[1] == 'I' && record[2] == 'L' && record[3] == 'E' &&
                recordFlags(record) == layout::record::kFlagsDeletedFile &&
                (baseReference(record) & layout::kRecordNumberMask) == baseIndex && first + k != baseIndex)
                out.push_back(first + k);
        }
    }
    return out;
}

bool lacksPieces(const AssembledStream& stream, std::uint32_t bytesPerCluster) {
    if (std::any_of(stream.runs.begin(), stream.runs.end(), [](const Run& r) { return r.lcn == Run::kMissing; }))
        return true;
    // Rounded up, so 10000 bytes in 4096-byte clusters need 3. This finds pieces lost at the end
    // of the stream, which leave no kMissing run behind. With a cluster size of 0 the count cannot
    // be judged and needed stays 0.
    std::uint64_t needed = bytesPerCluster ? (stream.sizes.dataSize + bytesPerCluster - 1) / bytesPerCluster : 0;
    return !stream.sizeKnown || stream.clusters < needed;
}

std::vector<Bytes> ExtensionRecords::views() const {
    return {records.begin(), records.end()};
}

std::vector<std::uint8_t> attributeListContents(platform::Volume& volume, Bytes list, std::uint32_t bytesPerCluster) {
    constexpr std::uint64_t kMaxAttributeListBytes = 1 << 20;
    DataAttribute info = readDataAttribute(list);
    if (info.nonResidentFlag != 1) {
        auto content = residentContent(list);
        return {content.begin(), content.end()};
    }
    if (info.dataSize > kMaxAttributeListBytes)
        return {};
    auto stream = ProcessDataRuns(list, volume, bytesPerCluster);
    // A partly read list is refused because its gaps are zeros: an entry length of 0 would end
    // attributeListRecords early, as if the list stopped there. The empty result lets
    // readExtensionRecords note the problem.
    if (!stream || !stream->complete())
        return {};
    return {stream->bytes.begin(), stream->bytes.end()};
}

std::vector<std::uint64_t> attributeListRecords(Bytes contents) {
    namespace e = layout::attr_list;
    std::vector<std::uint64_t> out;
    std::set<std::uint64_t> seen;
    platform::ByteReader r(contents);
    for (std::size_t at = 0; r.has(at, e::kMinimum);) {
        std::uint16_t length = r.u16or0(at + e::kLength);
        // Also ends the walk on a length of 0, which would otherwise leave at where it is and loop
        // forever.
        if (length < e::kMinimum)
            break;
        std::uint64_t record = r.u64or0(at + e::kReference) & layout::kRecordNumberMask;
        // A record that holds several of the file's attributes has several entries; it is returned
        // once, at the place of its first mention.
        if (seen.insert(record).second)
            out.push_back(record);
        at += length;
    }
    return out;
}

ExtensionRecords readExtensionRecords(platform::Volume& volume, const MftMap& map, std::uint32_t bytesPerSector,
                                      std::uint32_t bytesPerCluster, Bytes base, std::uint64_t baseIndex,
                                      std::span<const std::uint64_t> alsoKnown) {
    ExtensionRecords out;
    std::vector<std::uint64_t> wanted;
    auto list = findAttribute(base, a::kAttributeList, false);
    if (!list.empty()) {
        std::vector<std::uint8_t> contents = attributeListContents(volume, list, bytesPerCluster);
        // Noted but not fatal: the records in alsoKnown are still tried.
        if (contents.empty())
            out.problems.push_back("its attribute list cannot be read");
        wanted = attributeListRecords(contents);
    }
    wanted.insert(wanted.end(), alsoKnown.begin(), alsoKnown.end());
    // Starts with the base, since an attribute list also has entries for attributes kept in the
    // base record itself. The set also keeps an index that is both in the list and in alsoKnown
    // from being loaded twice.
    std::set<std::uint64_t> done{baseIndex};
    const std::uint16_t sequence = recordSequence(base);
    for (std::uint64_t index : wanted) {
        if (!done.insert(index).second)
            continue;
        // A record that fails one of the steps below is left out with a note in problems, and the
        // others still contribute their attributes.
        std::vector<std::uint8_t> record(map.bytesPerFileRecord());
        std::string name = "File Record " + std::to_string(index);
        if (record.empty() || !map.readRecord(volume, index, record)) {
            out.problems.push_back(name + " cannot be read");
            continue;
        }
        if (auto failure = fixupRecord(record, static_cast<std::uint16_t>(bytesPerSector))) {
            out.problems.push_back(name + " : " + failure->message());
            continue;
        }
        // A record number can outlive its use: the record may since have been given to another
        // file, whose attributes must not be merged into this one.
        if (!extendsRecord(record, baseIndex, sequence)) {
            out.problems.push_back(name + " belongs to another file now");
            continue;
        }
        out.records.push_back(std::move(record));
    }
    return out;
}

} // namespace vandrel::ntfs
