// SPDX-License-Identifier: Apache-2.0
#include "list/search.h"

#include "ntfs/format.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace vandrel::list {
namespace {

using platform::Severity;

// Decodes one UTF-8 character at i (advancing i); invalid bytes count as one character each.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra == 0 || i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = c & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (next & 0x3Fu);
    }
    i += extra + 1;
    return cp;
}

// What each ASCII character folds to: letters to upper case, digits, '-', '_' and '\\' as they
// are, anything else to a space. A search folds every name and path of the list, so this is a
// table rather than a chain of tests.
constexpr std::array<char, 128> kAsciiFold = [] {
    std::array<char, 128> table{};
    for (int c = 0; c < 128; ++c) {
        const bool kept = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '\\' || c == '_' ||
                          (c >= 'a' && c <= 'z');
        table[static_cast<std::size_t>(c)] = !kept                    ? ' '
                                             : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A')
                                                                      : static_cast<char>(c);
    }
    return table;
}();

char fold(char32_t c) {
    if (c < 0x80)
        return kAsciiFold[c];
    // The accented letters that fold, and what they fold to.
    static constexpr char32_t kAccented[] = U"\u00e0\u00e4\u00e2\u00e3\u00e7\u00e9\u00e8\u00ea\u00eb\u00ec\u00ef\u00ee"
                                            U"\u00f4\u00f6\u00f2\u00fb\u00fc\u00f9\u00ff\u00c1\u00c0\u00c4\u00c2\u00c3"
                                            U"\u00c9\u00c8\u00ca\u00cb\u00cd\u00ce\u00cc\u00d4\u00d6\u00d2\u00d3\u00d5"
                                            U"\u00dc\u00db\u00d9\u00da\u00dd";
    static constexpr char kPlain[] = "AAAACEEEEIIIOOOUUUYAAAAAEEEEIIIOOOOOUUUUY";
    for (std::size_t k = 0; k + 1 < sizeof kPlain; ++k)
        if (kAccented[k] == c)
            return kPlain[k];
    return ' ';
}

// Appends the folded text to `out`: a search of the whole list folds into one buffer.
void foldAppend(std::string& out, std::string_view text) {
    // A folded character is one byte, never more than the UTF-8 it comes from: written in place.
    const std::size_t at = out.size();
    out.resize(at + text.size());
    char* to = out.data() + at;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            *to++ = kAsciiFold[c];
            ++i;
        } else {
            *to++ = fold(nextCodePoint(text, i));
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
}

std::u32string foldedCodePoints(std::string_view text, bool pattern) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = nextCodePoint(text, i);
        bool wildcard = pattern && (c == '*' || c == '?');
        char folded = fold(c);
        // Wildcards stay apart from every folded character: those are below 0x80.
        out += wildcard        ? (c == '*' ? char32_t{0x110000} : char32_t{0x110001})
               : folded != ' ' ? static_cast<char32_t>(folded)
                               : c;
    }
    return out;
}

} // namespace

bool matchesFolded(std::string_view pattern, std::string_view text) {
    const std::u32string p = foldedCodePoints(pattern, true), t = foldedCodePoints(text, false);
    constexpr char32_t kAny = 0x110000, kOne = 0x110001;
    // The classic greedy match: on a mismatch, the last "*" takes one more character.
    std::size_t pi = 0, ti = 0, starP = std::u32string::npos, starT = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == kOne || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == kAny) {
            starP = pi++;
            starT = ti;
        } else if (starP != std::u32string::npos) {
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == kAny)
        ++pi;
    return pi == p.size();
}

namespace {

// Without the blanks and control characters at either end.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32)
        --end;
    return text.substr(begin, end - begin);
}

// Each text folded as the search folds it, trimmed first, one after the other.
template <class TextOf>
void foldAll(FoldedText& out, std::size_t count, TextOf textOf) {
    out.start.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        out.start.push_back(out.bytes.size());
        foldAppend(out.bytes, trimmed(textOf(i)));
        out.bytes += '\n';
    }
    out.start.push_back(out.bytes.size());
}

const SearchIndex& searchIndexOf(const FoundRows& rows) {
    if (const SearchIndex* index = rows.searchIndex())
        return *index;
    auto index = std::make_unique<SearchIndex>();
    const ListedFiles& entries = rows.entries();
    foldAll(index->names, entries.size(), [&](std::size_t e) { return rows.nameOf(entries[e]); });
    foldAll(index->paths, rows.pathCount(),
            [&](std::size_t p) { return rows.pathText(static_cast<std::uint32_t>(p)); });
    rows.setSearchIndex(std::move(index));
    return *rows.searchIndex();
}

// Which of the folded texts hold `needle` (which holds no line break, as no folded text does).
std::vector<std::uint8_t> holding(const FoldedText& folded, std::string_view needle) {
    std::vector<std::uint8_t> holds(folded.start.size() - 1);
    const std::string_view all(folded.bytes);
    for (std::size_t at = all.find(needle); at != std::string_view::npos;) {
        const auto text = static_cast<std::size_t>(std::upper_bound(folded.start.begin(), folded.start.end(), at) -
                                                   folded.start.begin()) -
                          1;
        holds[text] = 1;
        at = all.find(needle, folded.start[text + 1]); // the next text's first match
    }
    return holds;
}

} // namespace

std::string NormalizeSearchText(std::string_view text) {
    std::string out;
    foldAppend(out, trimmed(text));
    return out;
}

void ScannedFiles_FileNameSearchBtnClick(FoundRows& rows, ListUi& ui, bool hasSender) {
    if (ui.UIBusy() && hasSender)
        return;
    ui.ChangeUIEnableStatus(false, false);
    const std::size_t last = rows.rowCount() - 1;
    std::size_t start = rows.currentRow() + 1;
    if (rows.currentRow() == last || !hasSender)
        start = 1;
    std::string needle = NormalizeSearchText(ui.fileNameEditText());
    std::string searching = "Searching for any FileName or Path attribute containing \"" + needle + "\" from line #" +
                            std::to_string(start);
    ui.Log(searching, Severity::Aside);
    ui.progress(searching);

    std::size_t found = 0;
    if (!needle.empty()) {
        // One pass over the folded names and one over the folded directory paths, then the first
        // row at or after the start whose name or path holds the text.
        const SearchIndex& index = searchIndexOf(rows);
        const std::vector<std::uint8_t> nameHolds = holding(index.names, needle);
        const std::vector<std::uint8_t> pathHolds = holding(index.paths, needle);
        const ListedFiles& entries = rows.entries();
        const std::vector<std::uint32_t>& order = rows.order();
        for (std::size_t row = start; row <= last; ++row) {
            const std::uint32_t e = order[row - 1];
            if (nameHolds[e] || pathHolds[entries[e].path]) {
                found = row;
                break;
            }
        }
    }
    if (found != 0) {
        rows.setCurrentRow(found);
        ui.selectRow(found);
        ui.Log("Next Occurrence found on line #" + std::to_string(found), Severity::Aside);
    } else {
        ui.Log("The research did not return any matches.", Severity::Aside);
        if (start <= 2) {
            ui.tell(platform::Severity::Info, "The research did not return any matches");
        } else if (ui.ask("The research did not return any matches starting from line #" + std::to_string(start) +
                          "\r\n" + "Do you want to launch it again from the beginning of the list ?")) {
            ScannedFiles_FileNameSearchBtnClick(rows, ui, false);
        }
    }
    ui.ChangeUIEnableStatus(true, false);
    ui.focus(FocusTarget::FileNameSearchBtn);
}

void ScannedFiles_OffsetSearchBtnClick(FoundRows& rows, ListUi& ui) {
    if (ui.UIBusy())
        return;
    ui.ChangeUIEnableStatus(false, false);
    std::string needle = "$" + NormalizeSearchText(ui.offsetEditText());
    std::string searching = "Searching for the record corresponding to the Offset " + needle;
    ui.Log(searching, Severity::Aside);
    ui.progress(searching);
    // The cell is the location written as ntfs::locationText writes it: only a text written
    // that way can equal one, and it names one location.
    std::size_t found = 0;
    const std::optional<std::uint64_t> location = ntfs::parseLocationText(needle);
    if (location && ntfs::locationText(*location) == needle) {
        for (std::size_t row = 1; row < rows.rowCount(); ++row)
            if (rows.file(row).location == *location) {
                found = row;
                break;
            }
    }
    if (found != 0) {
        rows.setCurrentRow(found);
        ui.selectRow(found);
        ui.Log("File Record Found", Severity::Aside);
    } else {
        ui.Log("The research did not return any matches.", Severity::Aside);
        ui.tell(platform::Severity::Info, "The research did not return any matches");
    }
    ui.ChangeUIEnableStatus(true, false);
    ui.focus(FocusTarget::OffsetSearchBtn);
}

bool ScannedFiles_FileNameEditKeyPress(FoundRows& rows, ListUi& ui, char key) {
    if (key != 13)
        return false;
    ScannedFiles_FileNameSearchBtnClick(rows, ui, true);
    return true;
}

bool ScannedFiles_OffsetEditKeyPress(FoundRows& rows, ListUi& ui, char key) {
    if (key != 13)
        return false;
    ScannedFiles_OffsetSearchBtnClick(rows, ui);
    return true;
}

} // namespace vandrel::list
