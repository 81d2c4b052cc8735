// SPDX-License-Identifier: Apache-2.0
#include "ntfs/usn_journal.h"

#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/index_entries.h"
#include "ntfs/layout.h"
#include "ntfs/stream_reader.h"
#include "platform/byte_reader.h"
#include "platform/text.h"

#include <algorithm>

namespace vandrel::ntfs {

namespace {

// Parsing unit: a record has to lie within one page, so PageSink never buffers more than this and
// damage in one page does not spoil the next.
constexpr std::size_t kPage = 4096;
constexpr std::uint64_t kExtendRecord = 11;
constexpr std::uint32_t kReasonFileDelete = 0x00000200;
// Deletions kept: a journal of several GiB on a busy server logs millions.
constexpr std::size_t kMaxDeletions = 4'000'000;

// Pages as the stream's bytes arrive, sparse ranges skipped whole.
class PageSink final : public StreamSink {
public:
    explicit PageSink(UsnJournal& journal) : m_journal(journal) { m_page.reserve(kPage); }
    bool write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            // Takes no more than the current page still lacks. With 4000 bytes buffered and 500
            // arriving, 96 complete the page, which is parsed, and the other 404 start the next
            // one.
            const std::size_t take = std::min(bytes.size(), kPage - m_page.size());
            m_page.insert(m_page.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (m_page.size() == kPage)
                flush();
        }
        return true;
    }
    bool zeros(std::uint64_t length) override {
        if (!m_page.empty()) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPage - m_page.size()));
            m_page.insert(m_page.end(), take, 0);
            length -= take;
            if (m_page.size() == kPage)
                flush();
        }
        m_offset += length / kPage * kPage; // whole pages of zeros hold no record
        m_page.assign(static_cast<std::size_t>(length % kPage), 0);
        return true;
    }
    // Must follow the last write, because a final page shorter than kPage is parsed only here.
    // With nothing buffered it does nothing.
    void finish() {
        if (!m_page.empty())
            flush();
    }

private:
    void flush() {
        readUsnPage(m_page, m_offset, m_journal);
        m_offset += m_page.size();
        m_page.clear();
    }
    UsnJournal& m_journal;
    std::vector<std::uint8_t> m_page;
    std::uint64_t m_offset = 0;
};

} // namespace

// Adds the page's records to the journal's counters and list. The next record is found only
// through the length of the current one, so damage ends the page: what was collected before it
// stays, the rest is dropped, and the page counts once as damaged.
void readUsnPage(std::span<const std::uint8_t> page, std::uint64_t offset, UsnJournal& journal) {
    for (std::size_t at = 0; at + 8 <= page.size();) {
        platform::ByteReader r(page.subspan(at));
        const std::uint32_t length = r.u32or0(0);
        // Steps on instead of stopping, so a record behind a gap of zeros is still found.
        if (length == 0) {
            at += 8; // the padding after a page's last record
            continue;
        }
        const std::uint16_t major = r.u16or0(4);
        // Version 2 holds 64-bit references, version 3 128-bit ones (an NTFS reference in the low
        // half); version 4 holds ranges, no name.
        const bool v3 = major == 3;
        const std::size_t fixed = v3 ? 76 : 60;
        // Once this passes, the fixed fields lie inside the page and the walk moves on by at least
        // 60 bytes, still aligned to 8. The subtraction cannot wrap, since the loop condition
        // keeps the position below the page size.
        if (length % 8 != 0 || length < fixed || length > page.size() - at || (major != 2 && major != 3 && major != 4)) {
            ++journal.damagedPages;
            return;
        }
        ++journal.records;
        if (major == 4) {
            at += length;
            continue;
        }
        // Both references are 8 bytes wider in version 3, so the parent moves by 8 (16 to 24) and
        // every field after it by 16, as here from 40 to 56.
        const std::uint32_t reason = r.u32or0(v3 ? 56 : 40);
        if (reason & kReasonFileDelete) {
            UsnDeletion d;
            d.fileReference = r.u64or0(8);
            d.parentReference = r.u64or0(v3 ? 24 : 16);
            d.usn = r.u64or0(v3 ? 40 : 24);
            d.time = r.u64or0(v3 ? 48 : 32);
            d.attributes = r.u32or0(v3 ? 68 : 52);
            const std::uint16_t nameLength = r.u16or0(v3 ? 72 : 56);
            const std::uint16_t nameOffset = r.u16or0(v3 ? 74 : 58);
            // The name length is in bytes. In a version 2 record of 80 bytes, a name at 60 may
            // take 20; with 22 it would end at 82, outside the record, and the page is given up.
            if (nameOffset < fixed || std::size_t{nameOffset} + nameLength > length) {
                ++journal.damagedPages;
                return;
            }
            d.name = platform::utf16leToUtf8(page.subspan(at + nameOffset, nameLength));
            (void)offset;
            // Beyond the cap, records are still checked and counted; the deletions met first are
            // the ones kept.
            if (journal.deletions.size() < kMaxDeletions)
                journal.deletions.push_back(std::move(d));
            else
                journal.capped = true;
        }
        at += length;
    }
}

// An empty optional means the directory has no such entry; an entry whose record or stream cannot
// be used is an error.
platform::Result<std::optional<UsnJournal>> readUsnJournal(NtfsVolume& volume) {
    auto found = findInDirectory(volume, kExtendRecord, "$UsnJrnl");
    if (!found)
        return found.error();
    if (!*found)
        return std::optional<UsnJournal>();
    UsnJournal journal;
    journal.record = **found & layout::kRecordNumberMask;
    std::vector<std::uint8_t> record(volume.recordSize());
    if (journal.record >= static_cast<std::uint64_t>(volume.recordsCount()) || !volume.readRecord(journal.record, record))
        return platform::Error{volume.volume().lastReadError(),
                               "its record " + std::to_string(journal.record) + " cannot be read", platform::ErrorKind::Io};
    // NTFS overwrites the last two bytes of each sector with a check value, so the real bytes must
    // be restored before attributes are parsed.
    if (auto failure = fixupRecord(record, volume.bytesPerSector()))
        return platform::Error{0, "its record " + std::to_string(journal.record) + ": " + failure->message(),
                               platform::ErrorKind::Corrupt};
    ExtensionRecords extensions;
    if (!findAttribute(record, layout::attr::kAttributeList, false).empty())
        extensions = readExtensionRecords(volume.volume(), volume.mftMap(), volume.bytesPerSector(),
                                          volume.bytesPerCluster(), record, journal.record, {});
    const auto views = extensions.views();
    FileAttributes attributes = gatherAttributes(record, views);
    const DataStream* stream = attributes.stream("$J");
    if (!stream)
        return platform::Error{0, "it has no $J stream", platform::ErrorKind::Corrupt};
    UsnJournal& out = journal;
    PageSink sink(out);
    if (stream->resident()) {
        auto content = residentContent(stream->pieces.front());
        sink.write(content);
        sink.finish();
        return std::optional<UsnJournal>(std::move(journal));
    }
    auto assembled = assembleStream(*stream, volume.bytesPerCluster());
    if (!assembled)
        return assembled.error();
    const StreamGeometry geometry{volume.bytesPerCluster(), volume.bytesPerSector(), volume.volume().size()};
    auto plan = planStream(assembled->runs, assembled->sizes, geometry);
    if (!plan)
        return plan.error();
    // Missing ranges also reach the sink as zeros, so records lost there leave no trace in the
    // parsing; only the missing byte count tells of them.
    StreamCopy copied = copyStream(volume.volume(), *plan, geometry, sink);
    // Has to come before the journal is moved out, as the sink writes into it by reference.
    sink.finish();
    journal.missingBytes = copied.missingBytes;
    return std::optional<UsnJournal>(std::move(journal));
}

} // namespace vandrel::ntfs
