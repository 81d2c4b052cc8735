// SPDX-License-Identifier: Apache-2.0
// A file as its records hold it. A file with many attributes or a long run list keeps only some
// of them in its base record; the rest lie in extension records that its $ATTRIBUTE_LIST names
// and that point back at the base. This gathers what all of them hold: the times, the name, and
// every $DATA stream with its pieces (VCN ranges) in order.
#pragma once

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/mft_map.h"
#include "ntfs/stream_reader.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel::ntfs {

using Bytes = std::span<const std::uint8_t>;

// The attribute's own name (a stream's name for $DATA), UTF-8; empty for an unnamed attribute.
std::string attributeName(Bytes attribute);

std::uint16_t recordSequence(Bytes record);

// The cluster size a record was written with, as its non-resident attributes give it (their
// allocated bytes over their clusters); none for a record whose attributes are all resident.
// A record found outside the MFT may come from a format with clusters of another size.
struct RecordClusters {
    std::optional<std::uint32_t> size; // the smallest reading
    // Every attribute read the same, and each plain one's allocation is its data rounded up to
    // whole clusters of that size: a damaged size field, or a first piece of a stream split over
    // several records, does not pass.
    bool certain = false;
};
RecordClusters recordClusterSize(Bytes record);

// How a reference (record number and sequence number) fits the record it names now. Freeing a
// record bumps its sequence number (skipping 0), so a deleted record's own number is one ahead
// of the references made while it was in use.
enum class ReferenceFit { Same, Freed, Other };
ReferenceFit fitReference(std::uint16_t referenceSequence, std::uint16_t recordSequence);

// True when `extension` is an extension record whose base reference names record `baseIndex`
// with a sequence number that fits `baseSequence`.
bool extendsRecord(Bytes extension, std::uint64_t baseIndex, std::uint16_t baseSequence);

struct DataStream {
    std::string name; // UTF-8; empty for the file's unnamed (main) stream
    // Its attribute records: one for a resident stream; for a non-resident one every piece
    // found, in first-VCN order, no two with the same first VCN.
    std::vector<Bytes> pieces;
    bool resident() const;
};

struct FileAttributes {
    Bytes standard;      // $STANDARD_INFORMATION; empty when none was found
    Bytes fileName;      // the first $FILE_NAME not in the DOS namespace; empty when none
    Bytes attributeList; // in the base record; empty when it has none
    std::vector<DataStream> streams; // the unnamed stream first when there is one
    bool damaged = false;            // a record's attribute walk ended before its end marker
    const DataStream* stream(std::string_view name) const;
};

// What the base record and the extension records hold together, the base record's attributes
// first. The spans point into the records given, which must outlive the result.
FileAttributes gatherAttributes(Bytes base, std::span<const Bytes> extensions);

// A non-resident stream's runs from VCN 0, assembled from its pieces in VCN order: clusters that
// no piece found covers are Run::kMissing runs (their record was not found). The sizes come from
// the piece at VCN 0, the only one that holds them; without it the stream is `sizeKnown` false
// and its data size is what its pieces cover.
struct AssembledStream {
    std::vector<Run> runs;
    StreamSizes sizes;
    bool sizeKnown = true;
    std::uint64_t clusters = 0; // VCNs covered by the runs, missing ones included
};
platform::Result<AssembledStream> assembleStream(const DataStream& stream, std::uint32_t bytesPerCluster);

// The extension records of a base record: those its attribute list names and those in
// `alsoKnown` (found by their base reference), each read through the MFT's map, fixed up, and
// kept only when it points back at the base. Records that could not be used are named in
// `problems`.
struct ExtensionRecords {
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::string> problems;
    std::vector<Bytes> views() const;
};
ExtensionRecords readExtensionRecords(platform::Volume& volume, const MftMap& map, std::uint32_t bytesPerSector,
                                      std::uint32_t bytesPerCluster, Bytes base, std::uint64_t baseIndex,
                                      std::span<const std::uint64_t> alsoKnown);

// Every deleted extension record in the MFT whose base reference names `baseIndex`, by one pass
// over the first `recordCount` records: for a file whose attribute list lost entries, when no
// scan gathered them already.
std::vector<std::uint64_t> findExtensionRecords(platform::Volume& volume, const MftMap& map, std::uint64_t recordCount,
                                                std::uint64_t baseIndex);

// Whether the assembled stream lacks pieces: clusters of the stream no piece found covers.
bool lacksPieces(const AssembledStream& stream, std::uint32_t bytesPerCluster);

// The contents of an $ATTRIBUTE_LIST attribute (resident, or non-resident up to 1 MiB and read
// whole); empty when they cannot be had.
std::vector<std::uint8_t> attributeListContents(platform::Volume& volume, Bytes list, std::uint32_t bytesPerCluster);

// The record numbers an attribute list's entries name, each once, in order.
std::vector<std::uint64_t> attributeListRecords(Bytes contents);

} // namespace vandrel::ntfs
