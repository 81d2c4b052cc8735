// SPDX-License-Identifier: Apache-2.0
// Choosing rows: the filters and the order that `scan` and `recover --all` share.
#pragma once

#include "scan/found_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::cli {

enum class RowOrder { Scan, Offset, Name, Path, Size, Changed };

struct RowSelection {
    std::optional<std::string> nameGlob, pathGlob;
    std::optional<std::uint64_t> minSize, maxSize;
    // File times (100 ns since 1601, UTC): "after" includes its instant, "before" does not.
    std::optional<std::uint64_t> changedAfter, changedBefore, createdAfter, createdBefore;
    std::vector<std::uint64_t> records;
    RowOrder order = RowOrder::Scan;

    bool filters() const;
    // `volume`: as the scan was given it, for the path the glob sees ("/docs/letters/").
    bool matches(const scan::FoundFile& file, const std::string& volume) const;
};

// Takes a selection option with its value: nothing when `option` is not one, else the problem
// with its value, or an empty string when it was taken.
std::optional<std::string> takeSelectionOption(const std::string& option, const std::string& value,
                                               RowSelection& selection);

// "1234", "10k", "5M", "2G" (powers of 1024).
std::optional<std::uint64_t> parseSize(const std::string& text);
// "2024-01-31", "2024-01-31T12:30" or "2024-01-31T12:30:15", in UTC, as a file time.
std::optional<std::uint64_t> parseDate(const std::string& text);

// Sorts in place; ties keep the scan's order.
void orderRows(std::vector<scan::FoundFile>& rows, RowOrder order, const std::string& volume);

} // namespace vandrel::cli
