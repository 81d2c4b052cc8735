// SPDX-License-Identifier: Apache-2.0
// Sorting the found-files rows by one column, as text, with a locale-aware comparison that
// ignores case and weighs the hyphen and the apostrophe less than other punctuation.
#pragma once

#include "list/found_rows.h"

#include <string>
#include <string_view>

namespace vandrel::list {

// Sorts rows 1.. by the sort entry: the key cell, "|", then the row's cells each followed by
// CR LF. Row 0 keeps its titles; the current row number does not change.
void SortStringGrid(FoundRows& rows, std::size_t column);

// Rows 1.. in the opposite order (row 0 keeps its titles), their details with them.
void reverseRows(FoundRows& rows);
// Rows 1.. by the share of their clusters overwritten, least first, unknown shares last; ties
// keep their order.
void sortByOverwritten(FoundRows& rows);

// A byte string whose order is the comparison's order (ties between texts that compare equal but
// differ are left to the caller).
std::string collationKey(std::string_view text);

// The comparison itself, exposed for tests: negative, zero or positive.
int compareEntries(const std::string& a, const std::string& b);

} // namespace vandrel::list
