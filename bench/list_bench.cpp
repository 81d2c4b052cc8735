// SPDX-License-Identifier: Apache-2.0
// Sorting and searching a found-files list of a million rows: prints seconds per operation.
#include "list/found_rows.h"
#include "list/search.h"
#include "list/sort.h"
#include "ntfs/format.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <string>
#include <sys/resource.h>

using namespace vandrel;
using namespace vandrel::list;

namespace {

// Stands in for the window while the list functions run: log lines and messages are dropped,
// questions get a no, and row and focus requests do nothing, so the timings hold no drawing.
class QuietUi : public ListUi {
public:
    // Both edit-field getters return this one string, so main sets it before each kind of search.
    std::string text;
    void Log(const std::string&, platform::Severity) override {}
    void tell(platform::Severity, const std::string&) override {}
    bool ask(const std::string&) override { return false; }
    // Kept as the opposite of enabled, so that UIBusy answers with what the last call asked for.
    void ChangeUIEnableStatus(bool enabled, bool) override { m_busy = !enabled; }
    bool UIBusy() override { return m_busy; }
    void selectRow(std::size_t) override {}
    void focus(FocusTarget) override {}
    std::string fileNameEditText() override { return text; }
    std::string offsetEditText() override { return text; }

private:
    bool m_busy = false;
};

template <class F>
double seconds(F&& f) {
    // A monotonic clock, so a change of the system time cannot bend a figure. f runs once: each
    // figure is a single sample, not an average.
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    static const char* kWords[] = {"report", "Photo", "caf\u00e9", "letter", "budget", "IMG", "notes", "backup",
                                   "co-op", "draft", "\u00e9t\u00e9", "archive"};
    static const char* kExt[] = {".txt", ".jpg", ".docx", ".pdf", ".dat", ""};
    FoundRows rows;
    std::uint64_t seed = 12345;
    // A linear congruential generator modulo 2^64. The comma stores the new state and yields its
    // top 31 bits, because the low bits of such a generator repeat after short periods.
    auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
    scan::FoundFile file;
    for (std::size_t i = 0; i < count; ++i) {
        // Each record once, in no order; one row in fifty is a named stream of the file before it.
        if (i % 50 == 49) {
            // Builds on the file left from the pass before, so path, offset and times are the same
            // in both rows.
            file.name += ":Zone.Identifier";
            file.stream = "Zone.Identifier";
            file.size = 26;
            rows.append(file);
            // The branch below never sets the stream, so without this the next ordinary file would
            // carry it too.
            file.stream.clear();
            continue;
        }
        file.name = std::string(kWords[next() % 12]) + "_" + std::to_string(next() % 100000) + kExt[next() % 6];
        file.path = "/dev/sdb1\\" + std::string(kWords[next() % 12]) + "\\" + kWords[next() % 12] + "\\";
        // The multiplier is a prime, so different i give different multiples of 1 KiB. With a
        // million rows, i = 1 gives 2654435761 % 4000000 = 2435761, hence 2435761 KiB past the
        // base.
        file.location = 0xC0000000ull + (i * 2654435761ull % (4 * count)) * 1024;
        file.size = next() % 1'000'000;
        // Times within a year of 2026-12-15, to the second.
        file.times.created = 134100000000000000ull + (next() % 31'536'000) * 10'000'000ull;
        file.times.modified = file.times.created + (next() % 86'400) * 10'000'000ull;
        rows.append(file);
    }
    rows.setCurrentRow(1);
    QuietUi ui;
    std::printf("%zu rows\n", count);
    // A second argument (a column: name, path, offset, size, changed) times that sort alone, for a
    // profiler.
    const std::string only = argc > 2 ? argv[2] : "";
    // A second argument (name, path or offset) times that sort alone, for a profiler.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("rows held in %.1f MiB, %.0f bytes per row (text included)\n",
                static_cast<double>(rows.bytesHeld()) / 1048576.0,
                static_cast<double>(rows.bytesHeld()) / static_cast<double>(count));
    static const char* kColumnNames[] = {"offset", "name", "path", "size", "created", "changed"};
    // The sorts share one list, so each starts from the order the one before left. Naming a column
    // times it from the appended order.
    for (std::size_t column : {std::size_t{1}, std::size_t{2}, std::size_t{0}, std::size_t{3}, std::size_t{5}})
        if (only.empty() || only == kColumnNames[column])
            std::printf("sort by %-7s %8.3f s\n", kColumnNames[column], seconds([&] { SortStringGrid(rows, column); }));
    // The generated names hold no space, so this text cannot match and the search has no early hit
    // to stop at.
    ui.text = "no such name";
    std::printf("name search, no match, first (folds every name) %8.3f s\n",
                seconds([&] { ScannedFiles_FileNameSearchBtnClick(rows, ui, true); }));
    std::printf("name search, no match, again %8.3f s\n",
                seconds([&] { ScannedFiles_FileNameSearchBtnClick(rows, ui, true); }));
    // Takes the last row in the order the sorts left, and drops the first character of its offset
    // cell.
    ui.text = rows.cell(count, 0).substr(1);
    std::printf("offset search, last row %8.3f s\n", seconds([&] { ScannedFiles_OffsetSearchBtnClick(rows, ui); }));
    // ru_maxrss is a high-water mark in KiB on Linux, so this reading covers the sorts and
    // searches above.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory %ld MiB\n", usage.ru_maxrss / 1024);
    return 0;
}
