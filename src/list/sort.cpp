// SPDX-License-Identifier: Apache-2.0
#include "list/sort.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vandrel::list {
namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};
using Collator = std::unique_ptr<UCollator, CollatorCloser>;

// The user's locale (ICU reads LANG and LC_* as the C library does), case ignored: secondary
// strength keeps accents apart but not letter case.
Collator openCollator() {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale maps to en_US_POSIX, whose tailoring orders by code point and so keeps case
    // apart at every strength; the root collation stands in for it.
    std::string locale = uloc_getDefault();
    Collator c(ucol_open(locale.find("POSIX") == std::string::npos ? locale.c_str() : "", &status));
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        c.reset(ucol_open("", &status));
    }
    if (U_FAILURE(status))
        throw std::runtime_error("cannot open a collator");
    ucol_setStrength(c.get(), UCOL_SECONDARY);
    return c;
}

// The hyphen and the apostrophe only break ties, as in a word sort.
std::string withoutWordMarks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != '-' && ch != '\'')
            out += ch;
    return out;
}

std::string sortKey(UCollator* collator, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // A list's worth of keys is made at a time: one conversion buffer serves them all.
    thread_local std::u16string utf16;
    if (utf16.size() < text.size())
        utf16.resize(text.size());
    int32_t length = 0;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string key(static_cast<std::size_t>(length) * 3 + 16, '\0');
    int32_t needed = ucol_getSortKey(collator, utf16.data(), length, reinterpret_cast<uint8_t*>(key.data()),
                                     static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed = ucol_getSortKey(collator, utf16.data(), length, reinterpret_cast<uint8_t*>(key.data()), needed);
    }
    key.resize(needed > 0 ? static_cast<std::size_t>(needed) : 0);
    return key;
}

int collate(UCollator* collator, std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                          static_cast<int32_t>(b.size()), &status);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

bool isLocation(const std::string& cell) {
    return cell.size() >= 3 && cell[0] == '$' &&
           std::all_of(cell.begin() + 1, cell.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string entryRest(const Row& row) {
    std::string rest;
    for (const std::string& cell : row) {
        rest += cell;
        rest += "\r\n";
    }
    return rest;
}

} // namespace

std::string collationKey(std::string_view text) {
    static Collator collator = openCollator();
    return sortKey(collator.get(), withoutWordMarks(text));
}

namespace {

// Moves rows 1.. (and their details, when they are kept in step) into `order`.
void reorder(FoundRows& rows, const std::vector<std::size_t>& order) {
    std::vector<Row>& all = rows.rows();
    std::vector<Row> sorted;
    sorted.reserve(all.size());
    sorted.push_back(std::move(all[0]));
    for (std::size_t i : order)
        sorted.push_back(std::move(all[i + 1]));
    std::vector<RowDetails>& details = rows.allDetails();
    if (details.size() == all.size()) {
        std::vector<RowDetails> moved;
        moved.reserve(details.size());
        moved.push_back(std::move(details[0]));
        for (std::size_t i : order)
            moved.push_back(std::move(details[i + 1]));
        details = std::move(moved);
    }
    all = std::move(sorted);
}

} // namespace

int compareEntries(const std::string& a, const std::string& b) {
    static Collator collator = openCollator();
    if (int r = collate(collator.get(), withoutWordMarks(a), withoutWordMarks(b)))
        return r;
    return collate(collator.get(), a, b);
}

void SortStringGrid(FoundRows& rows, std::size_t column) {
    std::vector<Row>& all = rows.rows();
    if (all.size() <= 2 || column >= kColumns)
        return;
    Collator collator = openCollator();
    const std::size_t n = all.size() - 1;

    // Sort keys of "key|" decide most comparisons. A column holds far fewer distinct values
    // than rows (a path is shared by every file of its directory): each distinct cell gets its
    // key once, the distinct keys are ranked once, and the rows are sorted by rank.
    std::unordered_map<std::string_view, std::uint32_t> distinct;
    distinct.reserve(n);
    std::vector<std::string> keys;
    keys.reserve(n);
    std::vector<std::uint32_t> keyOfRow(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto [at, added] = distinct.try_emplace(all[i + 1][column], static_cast<std::uint32_t>(keys.size()));
        if (added)
            keys.push_back(sortKey(collator.get(), withoutWordMarks(all[i + 1][column]) + "|"));
        keyOfRow[i] = at->second;
    }
    std::vector<std::uint32_t> byKey(keys.size());
    std::iota(byKey.begin(), byKey.end(), std::uint32_t{0});
    std::sort(byKey.begin(), byKey.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<std::uint32_t> rankOfKey(keys.size());
    for (std::size_t k = 0, rank = 0; k < byKey.size(); ++k) {
        if (k > 0 && keys[byKey[k]] != keys[byKey[k - 1]])
            ++rank; // cells that collate equal ("Report", "report") share a rank
        rankOfKey[byKey[k]] = static_cast<std::uint32_t>(rank);
    }
    std::vector<std::uint32_t> rank(n);
    for (std::size_t i = 0; i < n; ++i)
        rank[i] = rankOfKey[keyOfRow[i]];
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });

    // Rows of one rank are ordered by the whole entry (the key, its separator, then the row's
    // cells). Locations are "$" and upper-case hex digits: two of the same length differ at a
    // character whose collation order is its byte order (digits before letters), and the whole
    // entries are decided there. Anything else is compared whole; a collation stops at the
    // first difference, which for these long entries is cheaper than making their sort keys.
    auto restLess = [&](std::size_t a, std::size_t b) {
        const Row& ra = all[a + 1];
        const Row& rb = all[b + 1];
        if (ra[0].size() == rb[0].size() && ra[0] != rb[0] && isLocation(ra[0]) && isLocation(rb[0]))
            return ra[0] < rb[0];
        std::string ea = ra[column] + "|" + entryRest(ra);
        std::string eb = rb[column] + "|" + entryRest(rb);
        if (int r = collate(collator.get(), withoutWordMarks(ea), withoutWordMarks(eb)))
            return r < 0;
        return collate(collator.get(), ea, eb) < 0;
    };
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && rank[order[last]] == rank[order[first]])
            ++last;
        if (last - first > 1)
            std::sort(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(last),
                      restLess);
        first = last;
    }
    reorder(rows, order);
}

void reverseRows(FoundRows& rows) {
    const std::size_t n = rows.rowCount() - 1;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = n - 1 - i;
    reorder(rows, order);
}

void sortByOverwritten(FoundRows& rows) {
    const std::size_t n = rows.rowCount() - 1;
    std::vector<int> share(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& text = rows.details(i + 1).overwritten; // "37 %", or empty
        share[i] = text.empty() ? 1000 : std::atoi(text.c_str());
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return share[a] < share[b]; });
    reorder(rows, order);
}

} // namespace vandrel::list
