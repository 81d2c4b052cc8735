// SPDX-License-Identifier: Apache-2.0
#include "cli/row_filter.h"

#include "cli/row_output.h"
#include "list/search.h"
#include "list/sort.h"
#include "scan/path_resolver.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <numeric>

namespace vandrel::cli {

namespace {

// Turns selection options into a RowSelection, tests rows against it and sorts rows.
// takeSelectionOption checks each value, with parseSize, parseDate or parseNumber where it holds
// numbers, and stores the result; matches compares the stored values with one row, and orderRows
// applies the chosen order. Dates become 100 ns counts since 1601, the unit of the row times, so
// they compare as plain integers.
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
// 134774 days of 86400 seconds.
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// Days from 1970-01-01 to a Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // last in the year: 2024-01-31 is worked out in 2023.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2024-01-31: era 5, yoe 23, doy 336, doe 8736, so 730485 + 8736 - 719468 = 19753 days.
    return era * 146097 + doe - 719468;
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit and reports overflow as an error,
    // so comparing `end` is what refuses "12x".
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

std::optional<std::uint64_t> parseSize(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t multiplier = 1;
    std::string_view digits = text;
    switch (text.back()) {
    case 'k':
    case 'K': multiplier = 1ull << 10; break;
    case 'M':
    case 'm': multiplier = 1ull << 20; break;
    case 'G':
    case 'g': multiplier = 1ull << 30; break;
    default: break;
    }
    // A lone "k" leaves no digits here, and parseNumber refuses it.
    if (multiplier != 1)
        digits.remove_suffix(1);
    std::uint64_t value = 0, bytes = 0;
    // "10k" gives 10 * 1024 = 10240; a product beyond 64 bits is refused instead of wrapping to a
    // small size.
    if (!parseNumber(digits, value) || __builtin_mul_overflow(value, multiplier, &bytes))
        return std::nullopt;
    return bytes;
}

std::optional<std::uint64_t> parseDate(const std::string& text) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int used = 0;
    const char* t = text.c_str();
    // %2u also takes a single digit, so the count from %n and the text's size pin the length:
    // "2024-1-31" stops at 9 and fails, as does text after a complete date. A longer form
    // overwrites what a shorter attempt stored.
    bool ok = (std::sscanf(t, "%4u-%2u-%2u%n", &y, &mo, &d, &used) == 3 && used == 10 && text.size() == 10) ||
              (std::sscanf(t, "%4u-%2u-%2uT%2u:%2u%n", &y, &mo, &d, &h, &mi, &used) == 5 && used == 16 &&
               text.size() == 16) ||
              (std::sscanf(t, "%4u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s, &used) == 6 && used == 19 &&
               text.size() == 19);
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month's range is tested before kDays is indexed with it. Years from 1601 on keep the sum
    // below from going negative before its cast.
    if (!ok || y < 1601 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    // kDays allows 29 days in February; this refuses them outside leap years, so 1900-02-29 fails
    // and 2000-02-29 passes.
    if (mo == 2 && d == 29 && !(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)))
        return std::nullopt;
    std::int64_t seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s + kSecondsFrom1601To1970;
    return static_cast<std::uint64_t>(seconds) * kTicksPerSecond;
}

// A sort order alone does not count as a filter.
bool RowSelection::filters() const {
    return nameGlob || pathGlob || minSize || maxSize || changedAfter || changedBefore || createdAfter ||
           createdBefore || !records.empty();
}

// The filters combine with "and", and an unset one lets the row through; within `records`, one
// equal number is enough.
bool RowSelection::matches(const scan::FoundFile& f, const std::string& volume) const {
    if (!records.empty() && std::find(records.begin(), records.end(), f.recordIndex) == records.end())
        return false;
    // Both bounds are inclusive: a minimum and maximum of 1k keep rows of exactly 1024 bytes.
    if ((minSize && f.size < *minSize) || (maxSize && f.size > *maxSize))
        return false;
    // With one bound inclusive and the other not, adjoining ranges share no row: after 2024-01-01
    // and before 2024-02-01 is exactly January.
    if ((changedAfter && f.times.modified < *changedAfter) || (changedBefore && f.times.modified >= *changedBefore))
        return false;
    if ((createdAfter && f.times.created < *createdAfter) || (createdBefore && f.times.created >= *createdBefore))
        return false;
    if (nameGlob && !list::matchesFolded(*nameGlob, f.name))
        return false;
    return !pathGlob || list::matchesFolded(*pathGlob, scan::volumeRelativeDirectory(f.path, volume));
}

std::optional<std::string> takeSelectionOption(const std::string& option, const std::string& value,
                                               RowSelection& selection) {
    // Names missing here are turned away before `selection` is touched. The last branch below
    // takes whatever is left as a date option, so a new name needs its own branch unless it is
    // one.
    static const char* const kOptions[] = {
        "--name",           "--path",          "--min-size",       "--max-size", "--changed-after",
        "--changed-before", "--created-after", "--created-before", "--record",   "--sort"};
    if (std::find_if(std::begin(kOptions), std::end(kOptions), [&](const char* o) { return option == o; }) ==
        std::end(kOptions))
        return std::nullopt;
    auto bad = [&](const std::string& what) { return option + " " + value + ": " + what; };
    if (option == "--name") {
        selection.nameGlob = value;
    } else if (option == "--path") {
        selection.pathGlob = value;
    } else if (option == "--min-size" || option == "--max-size") {
        auto size = parseSize(value);
        if (!size)
            return bad("not a size (digits, then k, M or G)");
        (option == "--min-size" ? selection.minSize : selection.maxSize) = size;
    } else if (option == "--record") {
        // "5,7" yields 5, then 7, and ends with start at 4. The `<=` gives "5," a last, empty
        // piece, which is refused. Repeated options add to the list, and numbers read before a bad
        // piece stay in it.
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t comma = std::min(value.find(',', start), value.size());
            std::uint64_t record = 0;
            if (!parseNumber(std::string_view(value).substr(start, comma - start), record))
                return bad("not a list of record numbers");
            selection.records.push_back(record);
            start = comma + 1;
        }
    } else if (option == "--sort") {
        static const std::pair<const char*, RowOrder> kOrders[] = {{"offset", RowOrder::Offset},
                                                                   {"name", RowOrder::Name},
                                                                   {"path", RowOrder::Path},
                                                                   {"size", RowOrder::Size},
                                                                   {"changed", RowOrder::Changed}};
        auto it = std::find_if(std::begin(kOrders), std::end(kOrders), [&](const auto& o) { return value == o.first; });
        if (it == std::end(kOrders))
            return bad("sorts by offset, name, path, size or changed");
        selection.order = it->second;
    } else {
        auto date = parseDate(value);
        if (!date)
            return bad("not a date (YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS)");
        if (option == "--changed-after")
            selection.changedAfter = date;
        else if (option == "--changed-before")
            selection.changedBefore = date;
        else if (option == "--created-after")
            selection.createdAfter = date;
        else
            selection.createdBefore = date;
    }
    return std::string();
}

void orderRows(std::vector<scan::FoundFile>& rows, RowOrder order, const std::string& volume) {
    if (order == RowOrder::Scan)
        return;
    // Positions are sorted instead of the rows, so that keys can be looked up by a row's original
    // index and each row is moved just once.
    std::vector<std::size_t> index(rows.size());
    std::iota(index.begin(), index.end(), std::size_t{0});
    auto by = [&](auto key) {
        // Stable sorting from ascending positions is what keeps ties in their incoming order.
        std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    };
    switch (order) {
    case RowOrder::Offset: by([&](std::size_t i) { return rows[i].location; }); break;
    case RowOrder::Size: by([&](std::size_t i) { return rows[i].size; }); break;
    case RowOrder::Changed: by([&](std::size_t i) { return rows[i].times.modified; }); break;
    // Serves Name and Path. A path key is the directory followed by the name, so rows of one
    // directory sort by name.
    default: {
        // Names and paths in the list's own order, each key made once.
        std::vector<std::string> keys(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i)
            keys[i] = list::collationKey(order == RowOrder::Name
                                             ? rows[i].name
                                             : scan::volumeRelativeDirectory(rows[i].path, volume) + rows[i].name);
        by([&](std::size_t i) -> const std::string& { return keys[i]; });
    }
    }
    std::vector<scan::FoundFile> sorted;
    sorted.reserve(rows.size());
    // `index` holds each position once, so no row is read after it was moved from.
    for (std::size_t i : index)
        sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

} // namespace vandrel::cli
