// SPDX-License-Identifier: Apache-2.0
// The found-files rows as the grid shows them: row 0 the titles, six text cells per row, an
// empty value shown as a single blank. No UI dependency; the window's model sits on top.
//
// A disk holds millions of deleted entries, so a row is not kept as its six texts: each is a
// compact entry (numbers and times as they were read, the name in a shared text arena, the
// directory path once per directory) and its cells are made when they are shown, sorted or
// searched. The order the list shows is a permutation of the entries.
#pragma once

#include "scan/found_file.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vandrel::list {

inline constexpr std::size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

const Row& titleRow();

// What a row holds beside its six cells: which stream of the file it stands for, and what the
// window and the command line show around the cells.
struct RowDetails {
    std::string stream;         // a named $DATA stream; empty for the file's main stream
    std::string overwritten;    // "37 %" of its clusters allocated again; empty when not known
    std::string pathConfidence; // "exact", "parent deleted", "parent reused" or "unknown"
    std::string note;
};
inline constexpr const char* kOverwrittenTitle = "Overwritten";

// The row of what the scan found: location, name, path, size, the two times.
Row makeRow(const scan::FoundFile& file);
// What the row holds beside its six cells.
RowDetails rowDetails(const scan::FoundFile& file);

// Strings that stay where they are put: blocks are added, never moved, so views into them hold
// until clear().
class TextArena {
public:
    std::string_view add(std::string_view text);
    void clear();
    std::size_t bytes() const { return m_bytes; }

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = 0, m_capacity = 0, m_bytes = 0;
};

// One listed file (or named stream of one).
struct ListedFile {
    static constexpr std::uint8_t kUnknownShare = 0xFF;
    std::uint64_t location = 0;
    std::uint64_t size = 0;
    std::uint64_t created = 0; // file times, formatted when shown
    std::uint64_t modified = 0;
    const char* name = nullptr; // in the list's arena; "name:stream" for a named stream
    std::uint32_t nameLength = 0;
    std::uint32_t path = 0;                   // the directory's number in the list
    std::uint32_t extra = 0;                  // 1 + the index of its stream and note; 0 when it has neither
    std::uint8_t overwritten = kUnknownShare; // percent of its clusters allocated again
    scan::PathConfidence confidence = scan::PathConfidence::Unknown;
    scan::RowKind kind = scan::RowKind::Deleted;
};

// The entries, in blocks that stay where they are: ten million rows grow the list without
// copying it (and without holding the old copy and the new one at once).
class ListedFiles {
public:
    std::size_t size() const { return m_size; }
    const ListedFile& operator[](std::size_t index) const { return m_blocks[index >> kShift][index & kMask]; }
    void push_back(const ListedFile& file);
    void clear();
    std::size_t capacity() const { return m_blocks.size() << kShift; }

private:
    static constexpr std::size_t kShift = 16, kMask = (std::size_t{1} << kShift) - 1;
    std::vector<std::unique_ptr<ListedFile[]>> m_blocks;
    std::size_t m_size = 0;
};

// The folded names and directory paths the name search scans: built once after the rows change.
struct FoldedText {
    std::string bytes;                // each text followed by '\n', which no folded text holds
    std::vector<std::uint64_t> start; // of each text, and one past the last
};
struct SearchIndex {
    FoldedText names; // by entry
    FoldedText paths; // by directory
};

class FoundRows {
public:
    FoundRows();
    FoundRows(FoundRows&&) noexcept = default;
    FoundRows& operator=(FoundRows&&) noexcept = default;
    FoundRows(const FoundRows&) = delete; // its entries point into its own arena
    FoundRows& operator=(const FoundRows&) = delete;

    std::size_t rowCount() const { return m_order.size() + 1; } // titles included

    void reset(); // back to the title row alone
    void append(const scan::FoundFile& file);

    // Row 1.. of the list as it is ordered now.
    const ListedFile& file(std::size_t row) const { return m_entries[m_order[row - 1]]; }
    // The cell as the grid shows it (controls as they are), for rows 0 (the titles) and up.
    std::string cell(std::size_t row, std::size_t column) const;
    std::string cellOf(const ListedFile& file, std::size_t column) const;
    Row cells(std::size_t row) const;
    std::string_view nameOf(const ListedFile& file) const { return {file.name, file.nameLength}; }
    std::string_view pathOf(const ListedFile& file) const { return m_paths[file.path]; }
    // A row's details; empty ones for the title row.
    RowDetails details(std::size_t row) const;
    std::string_view streamOf(const ListedFile& file) const;

    // The entries in the order they were appended, and the order the list shows them in: list
    // row r is entry order()[r - 1]. Whatever sorts the list permutes order().
    const ListedFiles& entries() const { return m_entries; }
    std::vector<std::uint32_t>& order() { return m_order; }
    const std::vector<std::uint32_t>& order() const { return m_order; }
    std::size_t pathCount() const { return m_paths.size(); }
    std::string_view pathText(std::uint32_t path) const { return m_paths[path]; }

    // Made by the search at its first use after the rows change.
    const SearchIndex* searchIndex() const { return m_search.get(); }
    void setSearchIndex(std::unique_ptr<SearchIndex> index) const { m_search = std::move(index); }

    std::size_t currentRow() const { return m_current; }
    void setCurrentRow(std::size_t row) { m_current = row; }
    bool headerFixed() const { return m_headerFixed; }
    void setHeaderFixed(bool fixed) { m_headerFixed = fixed; }

    // Memory held, for the benchmarks.
    std::size_t bytesHeld() const;

private:
    struct Extra {
        std::string_view stream, note;
    };
    std::uint32_t pathNumber(std::string_view path);

    TextArena m_text;
    ListedFiles m_entries;
    std::vector<std::uint32_t> m_order;
    std::vector<std::string_view> m_paths; // in m_text
    std::unordered_map<std::string_view, std::uint32_t> m_pathNumbers;
    std::vector<Extra> m_extras;
    mutable std::unique_ptr<SearchIndex> m_search;
    std::size_t m_current = 0;
    bool m_headerFixed = false;
};

} // namespace vandrel::list
