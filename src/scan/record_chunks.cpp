// SPDX-License-Identifier: Apache-2.0
#include "scan/record_chunks.h"

#include <algorithm>
#include <chrono>

namespace vandrel::scan {

// Records are handed out in chunks that go round a ring of slots: fill() loads a slot, next()
// lends it to the caller until the following call. With `ahead` and more than one chunk,
// readAhead() does the filling on its own thread, and each slot's `filled` flag, guarded by
// m_mutex, says whose turn it is; otherwise next() fills slot 0 itself. For records 16 to 2600 of
// 1024 bytes in 1 MiB chunks, m_perChunk is 1024 and m_chunks is 3, the last holding 536. An empty
// range gives no chunks.
RecordChunks::RecordChunks(platform::Volume& volume, const ntfs::MftMap& map, std::size_t recordSize,
                           std::int64_t first, std::int64_t end, std::size_t chunkBytes, bool ahead)
    : m_volume(volume), m_map(map), m_recordSize(recordSize), m_first(first), m_end(std::max(first, end)),
      // A small MFT needs no buffer larger than itself.
      m_perChunk(std::clamp<std::int64_t>(
          static_cast<std::int64_t>(chunkBytes / std::max<std::size_t>(1, recordSize)), 1, std::max<std::int64_t>(1, m_end - m_first))),
      m_chunks((m_end - m_first + m_perChunk - 1) / m_perChunk), m_slots(ahead ? kSlots : 1) {
    for (Slot& slot : m_slots) {
        slot.bytes.resize(static_cast<std::size_t>(m_perChunk) * recordSize);
        slot.read.resize(static_cast<std::size_t>(m_perChunk));
    }
    if (ahead && m_chunks > 1)
        m_reader = std::thread([this] { readAhead(); });
}

RecordChunks::~RecordChunks() {
    if (m_reader.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            // Set under the lock, so that the reader cannot test it, miss the notification and
            // then sleep for good. The join must end before the slots it writes to are destroyed.
            m_stop = true;
        }
        m_changed.notify_all();
        m_reader.join();
    }
}

bool RecordChunks::fill(Slot& slot, std::int64_t chunkIndex, const StillWanted& stillWanted) {
    const std::int64_t first = m_first + chunkIndex * m_perChunk;
    const std::int64_t count = std::min(m_perChunk, m_end - first);
    std::span<std::uint8_t> bytes(slot.bytes.data(), static_cast<std::size_t>(count) * m_recordSize);
    // Rounded down to whole records: one that the bulk read got only part of is retried below with
    // the rest.
    const std::size_t whole = m_map.read(m_volume, static_cast<std::uint64_t>(first) * m_recordSize, bytes) / m_recordSize;
    for (std::int64_t k = 0; k < count; ++k) {
        const auto at = static_cast<std::size_t>(k);
        // Asked before each retry, as one record on a failing disk can take long.
        if (at >= whole && !stillWanted())
            return false;
        slot.read[at] = at < whole || m_map.readRecord(m_volume, static_cast<std::uint64_t>(first + k),
                                                        bytes.subspan(at * m_recordSize, m_recordSize));
    }
    slot.chunk = {first, count, bytes, std::span<const std::uint8_t>(slot.read.data(), static_cast<std::size_t>(count))};
    return true;
}

void RecordChunks::readAhead() {
    for (std::int64_t c = 0; c < m_chunks; ++c) {
        Slot& slot = m_slots[static_cast<std::size_t>(c) % m_slots.size()];
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stop || !slot.filled; });
            if (m_stop)
                return;
        }
        // Filled without the lock: while `filled` is false the caller does not touch the slot.
        if (!fill(slot, c, [this] { return !m_stop; }))
            return;
        {
            std::lock_guard lock(m_mutex);
            slot.filled = true;
        }
        m_changed.notify_all();
    }
}

const RecordChunks::Chunk* RecordChunks::next(const StillWanted& stillWanted) {
    if (!m_reader.joinable()) {
        if (m_nextChunk >= m_chunks || !fill(m_slots[0], m_nextChunk, stillWanted))
            return nullptr;
        ++m_nextChunk;
        return &m_slots[0].chunk;
    }
    std::unique_lock lock(m_mutex);
    if (m_holding) {
        // Only now is the previous chunk given back, as the caller could use it until this call.
        // The reader may overwrite it at once.
        m_slots[static_cast<std::size_t>(m_nextChunk - 1) % m_slots.size()].filled = false;
        m_holding = false;
        m_changed.notify_all();
    }
    if (m_nextChunk >= m_chunks)
        return nullptr;
    Slot& slot = m_slots[static_cast<std::size_t>(m_nextChunk) % m_slots.size()];
    while (!m_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return slot.filled; })) {
        // The callback runs unlocked, so that a slow one does not keep the reader from marking its
        // slot filled.
        lock.unlock();
        const bool wanted = stillWanted();
        lock.lock();
        if (!wanted)
            return nullptr;
    }
    // Not reached when the wait is given up, so a later call would wait for the same chunk.
    ++m_nextChunk;
    m_holding = true;
    return &slot.chunk;
}

} // namespace vandrel::scan
