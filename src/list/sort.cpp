// SPDX-License-Identifier: Apache-2.0
#include "list/sort.h"

#include "list/collation.h"
#include "ntfs/format.h"

#include <algorithm>
#include <bit>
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

// The hyphen and the apostrophe only break ties, as in a word sort.
std::string withoutWordMarks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != '-' && ch != '\'')
            out += ch;
    return out;
}

std::string sortKey(Collation& collation, std::string_view text) {
    std::string key;
    collation.appendKey(text, key);
    return key;
}

} // namespace

std::string collationKey(std::string_view text) {
    static Collation collation(Collation::Strength::Accents);
    return sortKey(collation, withoutWordMarks(text));
}

int compareEntries(const std::string& a, const std::string& b) {
    static Collation collation(Collation::Strength::Accents);
    if (int r = collation.compare(withoutWordMarks(a), withoutWordMarks(b)))
        return r;
    return collation.compare(a, b);
}

namespace {

// Each entry's cell in one column, as the number of a distinct cell, and one entry holding each
// distinct cell. A column holds far fewer distinct cells than rows (a path is shared by every
// file of its directory, a time by the files written together): each distinct cell is given its
// key once.
struct DistinctCells {
    std::vector<std::uint32_t> ofEntry;
    std::vector<std::uint32_t> firstEntry;
};

// Found through an open-addressed table of first entries; `same(a, b)` tells whether entries a
// and b hold the same cell, `hash(e)` hashes e's.
template <class Hash, class Same>
DistinctCells findDistinct(std::size_t entries, Hash hash, Same same) {
    DistinctCells out;
    out.ofEntry.resize(entries);
    std::size_t slots = 16;
    int bits = 4;
    while (slots < 2 * entries) {
        slots *= 2;
        ++bits;
    }
    constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::vector<std::uint32_t> entryAt(slots, kEmpty), cellAt(slots, kEmpty);
    for (std::uint32_t e = 0; e < entries; ++e) {
        // The high bits of a multiplicative hash: locations and times share their low bits.
        std::size_t slot = (static_cast<std::uint64_t>(hash(e)) * 0x9E3779B97F4A7C15ull) >> (64 - bits);
        while (entryAt[slot] != kEmpty && !same(entryAt[slot], e))
            slot = (slot + 1) & (slots - 1);
        if (entryAt[slot] == kEmpty) {
            entryAt[slot] = e;
            cellAt[slot] = static_cast<std::uint32_t>(out.firstEntry.size());
            out.firstEntry.push_back(e);
        }
        out.ofEntry[e] = cellAt[slot];
    }
    return out;
}

DistinctCells distinctCells(const FoundRows& rows, std::size_t column) {
    const ListedFiles& all = rows.entries();
    if (column == 1) {
        const std::hash<std::string_view> hash;
        return findDistinct(
            all.size(), [&](std::uint32_t e) { return hash(rows.nameOf(all[e])); },
            [&](std::uint32_t a, std::uint32_t b) { return rows.nameOf(all[a]) == rows.nameOf(all[b]); });
    }
    if (column == 2) {
        // Paths are kept once per directory already.
        DistinctCells out;
        out.ofEntry.resize(all.size());
        out.firstEntry.assign(rows.pathCount(), 0);
        for (auto e = static_cast<std::uint32_t>(all.size()); e-- > 0;) {
            out.ofEntry[e] = all[e].path;
            out.firstEntry[all[e].path] = e;
        }
        return out;
    }
    auto value = [column](const ListedFile& f) {
        return column == 0 ? f.location : column == 3 ? f.size : column == 4 ? f.created : f.modified;
    };
    return findDistinct(
        all.size(), [&](std::uint32_t e) { return value(all[e]); },
        [&](std::uint32_t a, std::uint32_t b) { return value(all[a]) == value(all[b]); });
}

// Whether texts of one or two of these digits, each followed by the separator, collate in the
// order of their bytes (a text before the longer ones it begins): true for every language that
// does not combine two of them into one letter.
bool digitsCollateAsBytes(std::string_view digits) {
    Collation primary(Collation::Strength::BaseLetters);
    std::vector<std::string> texts;
    for (char first : digits) {
        texts.push_back(std::string(1, first) + "|");
        for (char second : digits)
            texts.push_back(std::string{first, second, '|'});
    }
    for (std::size_t i = 1; i < texts.size(); ++i)
        if (primary.compare(texts[i - 1], texts[i]) >= 0)
            return false;
    return true;
}

// How many hex digits ntfs::locationText writes: at least two.
int locationDigits(std::uint64_t location) {
    return std::max(2, static_cast<int>(std::bit_width(location) + 3) / 4);
}

// The sort entry: the key, "|", then each cell followed by CR LF.
std::string wholeEntry(const FoundRows& rows, const ListedFile& file, std::size_t column) {
    std::string entry = rows.cellOf(file, column) + "|";
    for (std::size_t c = 0; c < kColumns; ++c) {
        entry += rows.cellOf(file, c);
        entry += "\r\n";
    }
    return entry;
}

// The rank of each distinct cell by the primary sort keys of "cell|": cells of the same base
// letters share a rank. The keys are made one after the other in one buffer (a million rows make
// no million allocations), in parts on up to four threads: a million names take a second on one.
// `mixed[r]` is set for a rank whose cells' keys are not all the same (one begins another).
std::vector<std::uint32_t> rankTexts(const FoundRows& rows, const DistinctCells& cells, std::size_t column,
                                     std::vector<std::uint8_t>& mixed) {
    const ListedFiles& all = rows.entries();
    const std::size_t distinct = cells.firstEntry.size();
    struct KeyPart {
        std::string bytes;
        std::vector<std::size_t> ends;
    };
    auto makeKeys = [&](std::size_t from, std::size_t to, KeyPart& part) {
        Collation primary(Collation::Strength::BaseLetters);
        std::string text;
        part.ends.reserve(to - from);
        for (std::size_t d = from; d < to; ++d) {
            const ListedFile& file = all[cells.firstEntry[d]];
            text.clear();
            if (column == 1 || column == 2) {
                const std::string_view cell = column == 1 ? rows.nameOf(file) : rows.pathOf(file);
                for (char ch : cell.empty() ? std::string_view(" ") : cell)
                    if (ch != '-' && ch != '\'')
                        text += ch;
            } else {
                text = withoutWordMarks(rows.cellOf(file, column));
            }
            text += '|';
            primary.appendKey(text, part.bytes);
            part.ends.push_back(part.bytes.size());
        }
    };
    constexpr std::size_t kKeysPerThread = 100'000;
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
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
    // The keys' first sixteen bytes travel with them as numbers: most comparisons end there,
    // without following the key into the buffer. (24 bytes helped a column of dates, whose keys
    // share their day, by a tenth, and cost names as much.)
    struct Head {
        std::uint64_t word[2];
        std::uint32_t key;
    };
    constexpr std::size_t kHeadBytes = sizeof(Head::word);
    auto word = [](std::string_view bytes, std::size_t from) {
        std::uint64_t w = 0;
        for (std::size_t i = from; i < from + 8; ++i)
            w = (w << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u);
        return w;
    };
    std::vector<Head> heads(distinct);
    for (std::uint32_t k = 0; k < distinct; ++k)
        heads[k] = {{word(key(k), 0), word(key(k), 8)}, k};
    // Keys end in a zero byte, which no other byte of a key is: equal heads with a key ending
    // inside them are equal keys.
    std::sort(heads.begin(), heads.end(), [&](const Head& a, const Head& b) {
        for (std::size_t w = 0; w < 2; ++w)
            if (a.word[w] != b.word[w])
                return a.word[w] < b.word[w];
        const std::string_view ka = key(a.key), kb = key(b.key);
        return ka.size() > kHeadBytes && kb.size() > kHeadBytes && ka.substr(kHeadBytes) < kb.substr(kHeadBytes);
    });
    std::vector<std::uint32_t> rankOfKey(distinct);
    std::string_view first; // the key that began the rank
    for (std::size_t k = 0, rank = 0; k < heads.size(); ++k) {
        // Cells of the same base letters ("Report", "report", "r\u00e9port") share a rank, and so
        // do the cells whose keys begin with the rank's first key up to its end: "a|" begins
        // "a|!|", and the cells after the separator decide between "a" and "a|!". (Every key
        // sorted between a key and one it begins begins with it too.)
        const std::string_view current = key(heads[k].key);
        if (k > 0 && current != key(heads[k - 1].key)) {
            if (current.starts_with(first.substr(0, first.size() - 1))) {
                mixed.resize(rank + 1);
                mixed[rank] = 1;
            } else {
                ++rank;
                first = current;
            }
        }
        if (k == 0)
            first = current;
        rankOfKey[heads[k].key] = static_cast<std::uint32_t>(rank);
    }
    return rankOfKey;
}

// Locations ("$" and at least two upper-case hex digits) and sizes (decimal digits) collate as
// their digits do as bytes (digits before letters; "$1A|" before "$1A0|", since the separator
// comes before every digit): as numbers with their digits aligned on the left, the shorter text
// first when one begins the other. Those columns need no collation at all.
std::vector<std::uint32_t> rankNumbers(const FoundRows& rows, std::size_t column) {
    __extension__ using Wide = unsigned __int128;
    struct Key {
        Wide aligned;
        std::uint32_t digits;
        std::uint32_t entry;
        bool sameText(const Key& o) const { return aligned == o.aligned && digits == o.digits; }
    };
    const ListedFiles& all = rows.entries();
    std::vector<Key> keys(all.size());
    for (std::uint32_t e = 0; e < all.size(); ++e) {
        const ListedFile& file = all[e];
        if (column == 0) {
            const int digits = locationDigits(file.location);
            keys[e] = {Wide{file.location} << (4 * (32 - digits)), static_cast<std::uint32_t>(digits), e};
        } else {
            std::uint32_t digits = 1;
            Wide scale = 1;
            for (std::uint64_t v = file.size; v >= 10; v /= 10)
                ++digits;
            for (std::uint32_t k = digits; k < 20; ++k) // 20 digits at most: below 10^20 once aligned
                scale *= 10;
            keys[e] = {Wide{file.size} * scale, digits, e};
        }
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.aligned != b.aligned ? a.aligned < b.aligned : a.digits < b.digits;
    });
    std::vector<std::uint32_t> rankOfEntry(all.size());
    for (std::size_t k = 0, rank = 0; k < keys.size(); ++k) {
        if (k > 0 && !keys[k].sameText(keys[k - 1]))
            ++rank;
        rankOfEntry[keys[k].entry] = static_cast<std::uint32_t>(rank);
    }
    return rankOfEntry;
}

} // namespace

void SortStringGrid(FoundRows& rows, std::size_t column) {
    std::vector<std::uint32_t>& order = rows.order();
    if (order.size() < 2 || column >= kColumns)
        return;
    const ListedFiles& all = rows.entries();
    Collation collation(Collation::Strength::Accents);

    // Entries compare their base letters first, across the whole entry, and only then accents
    // and case: the primary sort keys of "key|" order every two rows whose keys differ in their
    // base letters, and rows whose keys do not are compared whole below. Each distinct cell gets
    // its key once, the distinct keys are ranked once, and the rows are sorted by rank.
    // Locations and sizes go by their numbers where the language collates their digits as their
    // bytes; a few combine letters ("AA" is \u00c5 after Z in Danish, "DD" and "FF" are letters
    // in Welsh), and there locations are collated as any text.
    const bool hexAsBytes = digitsCollateAsBytes("0123456789ABCDEF");
    std::vector<std::uint32_t> rank;
    std::vector<std::uint8_t> mixed;
    if ((column == 0 && hexAsBytes) || (column == 3 && digitsCollateAsBytes("0123456789"))) {
        rank = rankNumbers(rows, column);
    } else {
        const DistinctCells cells = distinctCells(rows, column);
        const std::vector<std::uint32_t> rankOfKey = rankTexts(rows, cells, column, mixed);
        rank.resize(all.size());
        for (std::size_t e = 0; e < all.size(); ++e)
            rank[e] = rankOfKey[cells.ofEntry[e]];
    }
    // By rank, counted: ranks run from 0 without gaps.
    {
        std::vector<std::uint32_t> firstOfRank(all.size() + 1);
        for (std::uint32_t e : order)
            ++firstOfRank[rank[e] + 1];
        std::partial_sum(firstOfRank.begin(), firstOfRank.end(), firstOfRank.begin());
        std::vector<std::uint32_t> byRank(order.size());
        for (std::uint32_t e : order)
            byRank[firstOfRank[rank[e]]++] = e;
        order.swap(byRank);
    }

    // Rows of one rank are ordered by the whole entry (the key, its separator, then the row's
    // cells). Locations are "$" and upper-case hex digits, whose collation order is their byte
    // order (digits before letters): two that differ before either ends decide the whole entries
    // there. Anything else (a location that begins another, which the cells after it then
    // decide) is compared whole.
    // A group's locations are copied beside their entries first: the comparisons then read one
    // array instead of the entries scattered across the list.
    struct Member {
        std::uint64_t location;
        int digits;
        std::uint32_t entry;
    };
    bool byLocation = false; // the group's cells all have the same key: their locations come next
    auto restLess = [&](const Member& a, const Member& b) {
        // The leading digits both locations have: equal-length runs of hex digits compare as
        // their values do.
        const int both = std::min(a.digits, b.digits);
        const std::uint64_t la = a.location >> (4 * (a.digits - both)), lb = b.location >> (4 * (b.digits - both));
        if (la != lb && byLocation)
            return la < lb;
        const std::string ea = wholeEntry(rows, all[a.entry], column);
        const std::string eb = wholeEntry(rows, all[b.entry], column);
        if (int r = collation.compare(withoutWordMarks(ea), withoutWordMarks(eb)))
            return r < 0;
        return collation.compare(ea, eb) < 0;
    };
    std::vector<Member> group;
    for (std::size_t first = 0; first < order.size();) {
        std::size_t last = first + 1;
        while (last < order.size() && rank[order[last]] == rank[order[first]])
            ++last;
        if (last - first > 1) {
            const std::uint32_t r = rank[order[first]];
            byLocation = hexAsBytes && !(r < mixed.size() && mixed[r]);
            group.clear();
            for (std::size_t k = first; k < last; ++k)
                group.push_back({all[order[k]].location, locationDigits(all[order[k]].location), order[k]});
            std::sort(group.begin(), group.end(), restLess);
            for (std::size_t k = first; k < last; ++k)
                order[k] = group[k - first].entry;
        }
        first = last;
    }
}

void reverseRows(FoundRows& rows) {
    std::reverse(rows.order().begin(), rows.order().end());
}

void sortByOverwritten(FoundRows& rows) {
    // Unknown shares (kUnknownShare) come after every percentage.
    const ListedFiles& all = rows.entries();
    std::stable_sort(rows.order().begin(), rows.order().end(),
                     [&](std::uint32_t a, std::uint32_t b) { return all[a].overwritten < all[b].overwritten; });
}

} // namespace vandrel::list
