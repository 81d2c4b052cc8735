// SPDX-License-Identifier: Apache-2.0
// Recovering one listed file: read its record again, check it is still deleted, gather its
// times, name and path, and work out where its contents lie. Copying them out is a separate
// step, so the window can show its details dialog and save dialog in between; the contents are
// streamed from the volume to the output then, never held whole. No UI here.
#pragma once

#include "ntfs/dynamic_char_array.h"
#include "ntfs/stream_reader.h"
#include "platform/date_time.h"
#include "platform/reporting.h"
#include "platform/result.h"
#include "platform/volume.h"
#include "scan/found_file.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::recovery {

struct RecoveredFile {
    std::uint64_t location = 0;
    std::optional<std::uint64_t> recordIndex; // when the location is a record of the MFT's map
    std::string name;   // UTF-8, as on the volume (or "UntitledFile.xxx"); "name:stream" for a named stream
    std::string stream; // the named $DATA stream recovered; empty for the file's main stream
    std::string path;   // parent path + "\", empty without $FILE_NAME
    platform::LocalDateTime creation, change;
    std::uint64_t changeFileTime = 0; // raw, 0 when the record had no $STANDARD_INFORMATION
    bool hasTimes = false;

    std::uint64_t size = 0;         // the content's length in bytes
    bool resident = true;
    ntfs::ContentBuffer residentContent; // resident: the content itself (at most a record's size)
    ntfs::StreamPlan plan;          // non-resident: where each byte lies
    // Why the bytes that can be written are not the file's whole content as such (a compressed
    // or encrypted stream copied in its stored form, resident content cut short by the end of its
    // attribute); empty when they are.
    std::string caveat;
    // Why it cannot be told whether some of its clusters were given to other files since the
    // deletion; empty when the volume's bitmap said.
    std::string reuseUnknown;

    std::string extension() const;
    // The name to write it under: a named stream's "name:stream" as "name_stream".
    std::string outputName() const;
};

struct RecoverOptions {
    // The recovery rebuilds the PathCache for its lookup; a batch that already holds the
    // scan's resolved paths keeps them instead.
    bool keepPathCache = false;
    // The named $DATA stream to recover; empty for the file's main stream.
    std::string stream;
    // The name the list gave the file ("record-N:stream"), taken when its records hold none;
    // without it such a file gets the default name, with a warning.
    std::string listedName;
    // A file in use on the volume read (a shadow copy's): taken as it is, its clusters its own.
    bool inUseToo = false;
};

// Steps from the "Attempting to restore" line to the file's description, with their log lines
// and boxes. When the recovery ended with an error (already logged and shown), its kind: the
// volume could not be read, the record is damaged, or it is not a deleted file's.
// The record is read through the volume the state's scan opened.
platform::Result<RecoveredFile> recoverRecord(std::uint64_t location, scan::VolumeState& state,
                                              platform::Reporter& reporter, const RecoverOptions& options = {});

// A carved row's contents: the bytes its match followed, in one piece from its location, from
// the volume the state's scan opened (or a saved scan's, checked to be the same). Cut short, only
// those bytes are written and the result is never complete. No record is read.
platform::Result<RecoveredFile> recoverCarved(const scan::FoundFile& row, scan::VolumeState& state,
                                              platform::Reporter& reporter);

} // namespace vandrel::recovery
