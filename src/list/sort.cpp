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
#include <thread>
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

// Appends the sort key of `text` (its terminating zero included) to `out`.
void appendSortKey(UCollator* collator, std::string_view text, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    // A list's worth of keys is made at a time: one conversion buffer serves them all.
    thread_local std::u16string utf16;
    if (utf16.size() < text.size())
        utf16.resize(text.size());
    int32_t length = 0;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        out += text;
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(length) * 3 + 16);
    auto room = static_cast<int32_t>(out.size() - at);
    int32_t needed = ucol_getSortKey(collator, utf16.data(), length, reinterpret_cast<uint8_t*>(out.data() + at), room);
    if (needed > room) {
        out.resize(at + static_cast<std::size_t>(needed));
        needed = ucol_getSortKey(collator, utf16.data(), length, reinterpret_cast<uint8_t*>(out.data() + at), needed);
    }
    out.resize(at + (needed > 0 ? static_cast<std::size_t>(needed) : 0));
}

std::string sortKey(UCollator* collator, std::string_view text) {
    std::string key;
    appendSortKey(collator, text, key);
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
// Puts element order[k] + 1 of `items` at k + 1, in place, cycle by cycle: each row is moved
// once, and no second list of a million rows is made (its fresh memory cost more than the moves).
template <class T>
void permute(std::vector<T>& items, const std::vector<std::size_t>& order, std::vector<std::uint8_t>& done) {
    done.assign(order.size(), 0);
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (done[start] || order[start] == start) {
            done[start] = 1;
            continue;
        }
        T held = std::move(items[start + 1]);
        std::size_t k = start;
        while (order[k] != start) {
            items[k + 1] = std::move(items[order[k] + 1]);
            done[k] = 1;
            k = order[k];
        }
        items[k + 1] = std::move(held);
        done[k] = 1;
    }
}

void reorder(FoundRows& rows, const std::vector<std::size_t>& order) {
    std::vector<std::uint8_t> done;
    permute(rows.rows(), order, done);
    if (rows.allDetails().size() == rows.rows().size())
        permute(rows.allDetails(), order, done);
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

    // Entries compare their base letters first, across the whole entry, and only then accents
    // and case: the primary sort keys of "key|" order every two rows whose keys differ in their
    // base letters, and rows whose keys do not are compared whole below. A column holds far
    // fewer distinct values than rows (a path is shared by every file of its directory): each
    // distinct cell gets its key once, the distinct keys are ranked once, and the rows are sorted
    // by rank.
    // The distinct cells, found through an open-addressed table of their first rows.
    std::size_t slots = 16;
    while (slots < 2 * n)
        slots *= 2;
    constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::vector<std::uint32_t> firstRowOf(slots, kEmpty), keyAtSlot(slots, kEmpty);
    std::vector<std::uint32_t> distinctRows; // the first row of each distinct cell
    std::vector<std::uint32_t> keyOfRow(n);
    const std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& cell = all[i + 1][column];
        std::size_t slot = hash(cell) & (slots - 1);
        while (firstRowOf[slot] != kEmpty && all[firstRowOf[slot] + 1][column] != cell)
            slot = (slot + 1) & (slots - 1);
        if (firstRowOf[slot] == kEmpty) {
            firstRowOf[slot] = static_cast<std::uint32_t>(i);
            keyAtSlot[slot] = static_cast<std::uint32_t>(distinctRows.size());
            distinctRows.push_back(static_cast<std::uint32_t>(i));
        }
        keyOfRow[i] = keyAtSlot[slot];
    }
    const std::size_t distinct = distinctRows.size();

    // Their keys, one after the other in one buffer (a million rows make no million
    // allocations), made in parts on up to four threads: a million names take a second on one.
    // Locations ("$" and upper-case hex digits) collate as their bytes do: digits before letters,
    // and "$1A|" before "$1A0|" since the separator comes before every digit. A column of them
    // needs no collation at all.
    const bool locations = std::all_of(all.begin() + 1, all.end(), [&](const Row& r) { return isLocation(r[column]); });
    struct KeyPart {
        std::string bytes;
        std::vector<std::size_t> ends;
    };
    auto makeKeys = [&](std::size_t from, std::size_t to, KeyPart& part) {
        Collator primary = openCollator();
        ucol_setStrength(primary.get(), UCOL_PRIMARY);
        std::string text;
        part.ends.reserve(to - from);
        for (std::size_t d = from; d < to; ++d) {
            const std::string& cell = all[distinctRows[d] + 1][column];
            if (locations) {
                part.bytes += cell;
            } else {
                text.clear();
                for (char ch : cell)
                    if (ch != '-' && ch != '\'')
                        text += ch;
                text += '|';
                appendSortKey(primary.get(), text, part.bytes);
            }
            part.ends.push_back(part.bytes.size());
        }
    };
    constexpr std::size_t kKeysPerThread = 100'000;
    const std::size_t threads = locations
                                    ? 1
                                    : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                                              std::min<std::size_t>(4, 1 + distinct / kKeysPerThread));
    std::vector<KeyPart> parts(threads);
    {
        std::vector<std::thread> workers;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(makeKeys, distinct * t / threads, distinct * (t + 1) / threads, std::ref(parts[t]));
        makeKeys(0, distinct / threads, parts[0]);
        for (std::thread& worker : workers)
            worker.join();
    }
    std::string keyBytes = std::move(parts[0].bytes);
    std::vector<std::size_t> keyStart{0};
    keyStart.reserve(distinct + 1);
    keyStart.insert(keyStart.end(), parts[0].ends.begin(), parts[0].ends.end());
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t base = keyBytes.size();
        keyBytes += parts[t].bytes;
        for (std::size_t end : parts[t].ends)
            keyStart.push_back(base + end);
    }
    auto key = [&](std::uint32_t k) {
        return std::string_view(keyBytes.data() + keyStart[k], keyStart[k + 1] - keyStart[k]);
    };
    std::vector<std::uint32_t> byKey(distinct);
    std::iota(byKey.begin(), byKey.end(), std::uint32_t{0});
    std::sort(byKey.begin(), byKey.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
    std::vector<std::uint32_t> rankOfKey(distinct);
    for (std::size_t k = 0, rank = 0; k < byKey.size(); ++k) {
        if (k > 0 && key(byKey[k]) != key(byKey[k - 1]))
            ++rank; // cells of the same base letters ("Report", "report", "r\u00e9port") share a rank
        rankOfKey[byKey[k]] = static_cast<std::uint32_t>(rank);
    }
    std::vector<std::uint32_t> rank(n);
    for (std::size_t i = 0; i < n; ++i)
        rank[i] = rankOfKey[keyOfRow[i]];
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });

    // Rows of one rank are ordered by the whole entry (the key, its separator, then the row's
    // cells). Locations are "$" and upper-case hex digits, whose collation order is their byte
    // order (digits before letters): two that differ before either ends decide the whole entries
    // there. Anything else (a location that begins another, which the cells after it then
    // decide) is compared whole.
    std::vector<std::uint8_t> locationRow(n);
    for (std::size_t i = 0; i < n; ++i)
        locationRow[i] = isLocation(all[i + 1][0]);
    auto restLess = [&](std::size_t a, std::size_t b) {
        const Row& ra = all[a + 1];
        const Row& rb = all[b + 1];
        if (locationRow[a] && locationRow[b]) {
            const std::string& la = ra[0];
            const std::string& lb = rb[0];
            auto [ia, ib] = std::mismatch(la.begin(), la.end(), lb.begin(), lb.end());
            if (ia != la.end() && ib != lb.end())
                return *ia < *ib;
        }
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
