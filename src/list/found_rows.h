// SPDX-License-Identifier: Apache-2.0
// The found-files rows as the grid holds them: row 0 the titles, six text cells per row, an
// empty value stored as a single blank. No UI dependency; the window's model sits on top.
#pragma once

#include "scan/found_file.h"

#include <array>
#include <cstddef>
#include <string>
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

class FoundRows {
public:
    FoundRows();
    std::size_t rowCount() const { return m_rows.size(); } // titles included
    const Row& row(std::size_t index) const { return m_rows[index]; }
    Row& row(std::size_t index) { return m_rows[index]; }
    std::vector<Row>& rows() { return m_rows; }
    const std::vector<Row>& rows() const { return m_rows; }

    void reset(); // back to the title row alone
    void append(Row cells, RowDetails details);

    // A row's details; empty ones for the title row.
    const RowDetails& details(std::size_t index) const;
    // Kept in step with rows() by whatever reorders them.
    std::vector<RowDetails>& allDetails() { return m_details; }

    std::size_t currentRow() const { return m_current; }
    void setCurrentRow(std::size_t row) { m_current = row; }
    bool headerFixed() const { return m_headerFixed; }
    void setHeaderFixed(bool fixed) { m_headerFixed = fixed; }

private:
    std::vector<Row> m_rows;
    std::vector<RowDetails> m_details; // index 0 stands for the title row
    std::size_t m_current = 0;
    bool m_headerFixed = false;
};

} // namespace vandrel::list
