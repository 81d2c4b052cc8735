// SPDX-License-Identifier: Apache-2.0
// What the scan finds: one row's worth of a deleted file (or of one named stream of it), handed
// to whoever lists it. The list, the window and the command line build their rows from it.
#pragma once

#include "ntfs/attribute.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::scan {

// How far a rebuilt path can be trusted. Each parent reference carries the sequence number its
// directory's record had; a record freed since is one ahead (deleted directory), a record given
// to something else since is further off (its name is not the one the file was under). The worst
// link of the chain decides, in this order.
enum class PathConfidence : std::uint8_t { Exact, ParentDeleted, Unknown, ParentReused };

const char* pathConfidenceText(PathConfidence confidence); // "exact", "parent deleted", ...

// How many of a stream's clusters on the volume are allocated to something else now.
struct ClusterReuse {
    std::uint64_t clusters = 0; // on the volume (sparse and missing ones are not)
    std::uint64_t reused = 0;
    // 0 only when none is reused, 100 only when all are.
    std::uint32_t percent() const;
};

// What a row stands for: a deleted file of the volume's MFT; a file whose record survives
// outside that MFT (an MFT the volume had before it was formatted again, a stray copy), in use
// or deleted when that MFT was lost; a file only the journal or an index still names; or one
// known by its contents alone, carved from clusters no record claims.
enum class RowKind : std::uint8_t { Deleted, Lost, Known, Carved };

const char* rowKindText(RowKind kind); // "deleted", "lost", "known", "carved"

// What a carved row's contents are: they begin at its location and lie in one piece there.
struct CarvedContent {
    std::string format;      // "JPEG", as the carver names it
    std::uint64_t bytes = 0; // from the location that belong to the file (its size when whole)
    // Its structure's end was found and every check it carries held; else it was cut short
    // (fragmented, or its end overwritten) and `cut` says where and why.
    bool whole = false;
    std::string cut;
    // Where its bytes lie when not in one piece from the row's location: (volume offset, length)
    // pieces in order, the clusters between them in use (it was written around them). Empty: one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
};

struct FoundFile {
    RowKind kind = RowKind::Deleted;
    std::uint64_t recordIndex = 0;
    std::uint64_t location = 0; // byte location of the record on the volume
    std::uint16_t sequence = 0; // the record's sequence number
    std::string name;           // "name:stream" for a named stream
    std::string stream;         // the named $DATA stream the row stands for; empty for the main one
    std::string path;
    PathConfidence pathConfidence = PathConfidence::Unknown;
    std::uint64_t size = 0;
    std::uint64_t allocatedSize = 0; // bytes of the clusters it holds; 0 for a resident stream
    ntfs::FileTimes times;           // from $STANDARD_INFORMATION
    ntfs::FileTimes nameTimes;       // from $FILE_NAME; all 0 without one
    std::uint32_t attributes = 0;    // $STANDARD_INFORMATION's file attribute flags
    // Of a non-resident stream; a resident one is {0, 0}; nothing when the bitmap could not say.
    std::optional<ClusterReuse> reuse;
    std::string note; // what the row is beside a deleted file, e.g. the pieces of one whose base is gone
    std::uint64_t deletedTime = 0; // when it was deleted, where a journal says; 0 when not known
    std::optional<CarvedContent> carved; // a carved row's; `location` is then its first byte's
};

} // namespace vandrel::scan
