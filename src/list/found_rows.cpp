// SPDX-License-Identifier: Apache-2.0
#include "list/found_rows.h"

#include "ntfs/format.h"
#include "platform/date_time.h"

#include <algorithm>
#include <cstring>

namespace vandrel::list {

// Turns found files into the texts of the list, and holds millions of them in compact form.
// FoundRows::append puts the name in the arena, looks up or adds the directory path, stores the
// numbers in an entry and adds that entry's index to the order. Reading goes the other way: a row
// number leads through the order to an entry, and cellOf formats one cell of it when asked. Names,
// paths and notes are views into the arena, so they last until reset, which empties everything
// together. Both append and reset drop the search index, which was built from the rows as they
// were.
const Row& titleRow() {
    static const Row kTitles{"Record Location", "File Name", "File Path", "Size (Bytes)", "Creation Date",
                             "Last Change Date"};
    return kTitles;
}

namespace {

std::string timeText(std::uint64_t fileTime) {
    return platform::formatGeneral(platform::FileTimeToLocalDateTime(fileTime));
}

// An empty value is shown as a blank, so that every cell has a field of its own.
std::string shown(std::string value) {
    if (value.empty())
        value = " ";
    return value;
}

// Shared by rowDetails and FoundRows::details, so that both word a share alike: 37 gives "37 %".
std::string shareText(std::uint32_t percent) {
    return std::to_string(percent) + " %";
}

} // namespace

// Makes the six cells straight from a scan result, in the order of titleRow; cellOf numbers its
// columns the same way and must be kept in step.
Row makeRow(const scan::FoundFile& file) {
    return {shown(ntfs::locationText(file.location)),
            shown(file.name),
            shown(file.path),
            shown(std::to_string(file.size)),
            shown(timeText(file.times.created)),
            shown(timeText(file.times.modified))};
}

RowDetails rowDetails(const scan::FoundFile& file) {
    return {file.stream, file.reuse ? shareText(file.reuse->percent()) : std::string(),
            scan::pathConfidenceText(file.pathConfidence), file.note};
}

// ---- the arena --------------------------------------------------------------------------------

std::string_view TextArena::add(std::string_view text) {
    // An empty text takes no room and gives a view with a null pointer and length 0.
    if (text.empty())
        return {};
    // Blocks of 1 MiB: a million names make a few hundred allocations and no copy.
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    // m_used does not pass m_capacity, so the subtraction cannot wrap. With 6 bytes left and a
    // text of 10, a new block is begun and the 6 stay unused; a text longer than kBlock gets a
    // block of exactly its size. Both counts start at 0, so the first text also allocates.
    if (m_capacity - m_used < text.size()) {
        m_capacity = std::max(kBlock, text.size());
        m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_capacity));
        m_used = 0;
    }
    char* at = m_blocks.back().get() + m_used;
    // No zero byte is added after the text, so whoever keeps the bare pointer must keep the length
    // too, as append does.
    std::memcpy(at, text.data(), text.size());
    m_used += text.size();
    m_bytes += text.size();
    return {at, text.size()};
}

void TextArena::clear() {
    m_blocks.clear();
    m_used = m_capacity = m_bytes = 0;
}

// ---- the entries ------------------------------------------------------------------------------

void ListedFiles::push_back(const ListedFile& file) {
    if (m_size == capacity())
        m_blocks.push_back(std::make_unique<ListedFile[]>(kMask + 1));
    // The high bits choose the block and the low 16 the place in it: entry 70000 lies in block 1
    // at place 4464.
    m_blocks[m_size >> kShift][m_size & kMask] = file;
    ++m_size;
}

void ListedFiles::clear() {
    m_blocks.clear();
    m_size = 0;
}

// ---- the rows ---------------------------------------------------------------------------------

FoundRows::FoundRows() {
    reset();
}

void FoundRows::reset() {
    m_text.clear();
    m_entries.clear();
    m_order.clear();
    // clear() alone would keep the memory of the old list.
    m_order.shrink_to_fit();
    m_paths.clear();
    m_pathNumbers.clear();
    m_extras.clear();
    m_search.reset();
    m_headerFixed = false;
    // The order is empty by now, so rowCount() is 1 and any current row but the title row goes
    // back to 0.
    if (m_current >= rowCount())
        m_current = 0;
}

std::uint32_t FoundRows::pathNumber(std::string_view path) {
    // Every file of a directory has the same path: it is kept once.
    if (auto it = m_pathNumbers.find(path); it != m_pathNumbers.end())
        return it->second;
    const auto number = static_cast<std::uint32_t>(m_paths.size());
    const std::string_view kept = m_text.add(path);
    m_paths.push_back(kept);
    // The key must be the arena's copy: path is a view of the caller's string, which may be gone
    // by the next lookup.
    m_pathNumbers.emplace(kept, number);
    return number;
}

void FoundRows::append(const scan::FoundFile& file) {
    ListedFile entry;
    entry.location = file.location;
    entry.size = file.size;
    entry.created = file.times.created;
    entry.modified = file.times.modified;
    const std::string_view name = m_text.add(file.name);
    entry.name = name.data();
    entry.nameLength = static_cast<std::uint32_t>(name.size());
    entry.path = pathNumber(file.path);
    if (!file.stream.empty() || !file.note.empty()) {
        m_extras.push_back({m_text.add(file.stream), m_text.add(file.note)});
        // Taken after the push, the size is the index plus one: the first extra gets 1, and 0 is
        // left to mean none. streamOf and details subtract the 1 again.
        entry.extra = static_cast<std::uint32_t>(m_extras.size());
    }
    // Without a reuse result the entry keeps kUnknownShare, so that an unknown share is told apart
    // from one of 0 percent.
    if (file.reuse)
        entry.overwritten = static_cast<std::uint8_t>(file.reuse->percent());
    entry.confidence = file.pathConfidence;
    entry.kind = file.kind;
    // The order is extended before the entry is stored, while size() is still the index the entry
    // will get. A new file thus comes last in the list, even if the rows before it have been
    // sorted.
    m_order.push_back(static_cast<std::uint32_t>(m_entries.size()));
    m_entries.push_back(entry);
    m_search.reset();
}

std::string FoundRows::cellOf(const ListedFile& file, std::size_t column) const {
    switch (column) {
    case 0: return ntfs::locationText(file.location);
    case 1: return shown(std::string(nameOf(file)));
    case 2: return shown(std::string(pathOf(file)));
    case 3: return std::to_string(file.size);
    case 4: return shown(timeText(file.created));
    case 5: return shown(timeText(file.modified));
    default: return {};
    }
}

std::string FoundRows::cell(std::size_t row, std::size_t column) const {
    // Row 0 has no entry behind it and takes its text from the titles. Other rows must be below
    // rowCount(), which is not checked here.
    if (row == 0)
        return column < kColumns ? titleRow()[column] : std::string();
    return cellOf(file(row), column);
}

Row FoundRows::cells(std::size_t row) const {
    Row out;
    for (std::size_t c = 0; c < kColumns; ++c)
        out[c] = cell(row, c);
    return out;
}

std::string_view FoundRows::streamOf(const ListedFile& file) const {
    return file.extra ? m_extras[file.extra - 1].stream : std::string_view();
}

RowDetails FoundRows::details(std::size_t row) const {
    if (row == 0 || row >= rowCount())
        return {};
    const ListedFile& f = file(row);
    RowDetails out;
    out.stream = streamOf(f);
    if (f.extra)
        out.note = m_extras[f.extra - 1].note;
    if (f.overwritten != ListedFile::kUnknownShare)
        out.overwritten = shareText(f.overwritten);
    out.pathConfidence = scan::pathConfidenceText(f.confidence);
    return out;
}

std::size_t FoundRows::bytesHeld() const {
    // An estimate: a path's map node is reckoned as a view, a 4-byte number and two pointers, 36
    // bytes where pointers and sizes have 8. The arena counts its texts, not the unused ends of
    // its blocks.
    std::size_t bytes = m_text.bytes() + m_entries.capacity() * sizeof(ListedFile) +
                        m_order.capacity() * sizeof(std::uint32_t) + m_paths.capacity() * sizeof(std::string_view) +
                        m_pathNumbers.size() * (sizeof(std::string_view) + 4 + 2 * sizeof(void*)) +
                        m_extras.capacity() * sizeof(Extra);
    if (m_search)
        bytes += m_search->names.bytes.capacity() + m_search->paths.bytes.capacity() +
                 (m_search->names.start.capacity() + m_search->paths.start.capacity()) * sizeof(std::uint64_t);
    return bytes;
}

} // namespace vandrel::list
