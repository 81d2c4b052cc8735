// SPDX-License-Identifier: Apache-2.0
// The MFT's records in large sequential chunks, read ahead on a thread of their own while the
// scan examines the chunk before: the disk then never waits for the parsing, nor the parsing for
// the disk, and a scan takes about the time of the longer of the two instead of their sum.
#pragma once

#include "ntfs/mft_map.h"
#include "platform/volume.h"
#include "scan/record_source.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace vandrel::scan {

class RecordChunks final : public RecordSource {
public:
    // Records [first, end) of the map's MFT on `volume`. With `ahead`, `volume` is read on a
    // thread of its own (it must allow reads from two threads); without, each chunk is read when
    // asked for. After a short read the rest of the chunk is retried record by record.
    RecordChunks(platform::Volume& volume, const ntfs::MftMap& map, std::size_t recordSize, std::int64_t first,
                 std::int64_t end, std::size_t chunkBytes, bool ahead);
    ~RecordChunks();
    RecordChunks(const RecordChunks&) = delete;
    RecordChunks& operator=(const RecordChunks&) = delete;

    const Chunk* next(const StillWanted& stillWanted) override;

private:
    struct Slot {
        Chunk chunk;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> read;
        bool filled = false;
    };
    static constexpr std::size_t kSlots = 3; // one examined, two read ahead

    // False when `stillWanted` gave up before the chunk was whole.
    bool fill(Slot& slot, std::int64_t chunkIndex, const StillWanted& stillWanted);
    void readAhead();

    platform::Volume& m_volume;
    const ntfs::MftMap& m_map;
    const std::size_t m_recordSize;
    const std::int64_t m_first, m_end, m_perChunk, m_chunks;
    std::vector<Slot> m_slots;
    std::int64_t m_nextChunk = 0; // the next one handed out
    bool m_holding = false;       // the caller holds the chunk before m_nextChunk

    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_stop = false; // also read between the reader's retries, without the lock
};

} // namespace vandrel::scan
