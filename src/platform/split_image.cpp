// SPDX-License-Identifier: Apache-2.0
#include "platform/split_image.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

namespace vandrel::platform {
namespace {

namespace fs = std::filesystem;

// How the segments of one split image are named: a stem, then a numbered suffix. Numbers run
// "001", "002"... (or from "000") in a fixed width; letters "aa", "ab"... "az", "ba"...
struct SegmentNaming {
    std::string stem; // up to and including the dot
    bool letters = false;
    // The suffix has exactly this many characters, which also bounds the run: with three digits,
    // 999 is the last number that has a name.
    std::size_t width = 0;
    std::uint64_t first = 0;

    // The inverse of index(): gives the file name for a number, or nothing when the number does
    // not fit the width.
    std::optional<std::string> name(std::uint64_t index) const {
        std::string suffix;
        if (letters) {
            // Base 26 with the last letter produced first: 28 at width 2 gives "c", then "b"
            // before it, so "bc". 676 still has 1 left after two letters and so has no name.
            for (std::size_t i = 0; i < width; ++i, index /= 26)
                suffix.insert(suffix.begin(), static_cast<char>('a' + index % 26));
            if (index != 0)
                return std::nullopt;
        } else {
            suffix = std::to_string(index);
            if (suffix.size() > width)
                return std::nullopt;
            suffix.insert(0, width - suffix.size(), '0');
        }
        return stem + suffix;
    }
    // The index a suffix gives, when it is one of this naming's.
    std::optional<std::uint64_t> index(const std::string& suffix) const {
        // The exact width keeps other numberings apart: "0002" is no segment of an image that
        // began with "001".
        if (suffix.size() != width)
            return std::nullopt;
        std::uint64_t n = 0;
        for (char c : suffix) {
            if (letters ? (c < 'a' || c > 'z') : (c < '0' || c > '9'))
                return std::nullopt;
            // Letters count from "aa" as 0, so "ba" gives 1 * 26 + 0 = 26; digits are read as
            // plain decimal.
            n = n * (letters ? 26 : 10) + static_cast<std::uint64_t>(letters ? c - 'a' : c - '0');
        }
        return n;
    }
};

// The naming a first segment's name follows: "NAME.000", "NAME.001" (three digits or more) or
// "NAME.aa".
std::optional<SegmentNaming> namingOf(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    // The last dot must belong to the file name: in "dir.001/disk" a separator follows it, so the
    // path has no suffix.
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
        return std::nullopt;
    const std::string suffix = path.substr(dot + 1);
    SegmentNaming naming{path.substr(0, dot + 1), false, suffix.size(), 0};
    if (suffix == "aa") {
        naming.letters = true;
        return naming;
    }
    // Zeros must fill all but the last digit, which may be 0 or 1: "0001" starts an image, while
    // "010" and "002" do not.
    if (suffix.size() < 3 || suffix.size() > 6 ||
        suffix.substr(0, suffix.size() - 1).find_first_not_of('0') != std::string::npos)
        return std::nullopt;
    if (suffix.back() != '0' && suffix.back() != '1')
        return std::nullopt;
    naming.first = static_cast<std::uint64_t>(suffix.back() - '0');
    return naming;
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A look-up that fails with an error counts as absent rather than throwing.
bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::u8path(path), error);
}

} // namespace

// Collects names upward from the first until one is absent, then scans the directory for higher
// numbers that would betray a gap. The first segment itself is taken as given, without a check
// that it exists.
Result<std::vector<std::string>> splitImageSegments(const std::string& first) {
    std::optional<SegmentNaming> naming = namingOf(first);
    if (!naming)
        return std::vector<std::string>{};
    std::vector<std::string> segments{first};
    for (std::uint64_t i = naming->first + 1;; ++i) {
        std::optional<std::string> next = naming->name(i);
        if (!next || !exists(*next))
            break;
        segments.push_back(*next);
    }
    // A later segment beside the run found means one in between is missing; the image would
    // otherwise be read as if it ended there.
    const fs::path stem = fs::u8path(naming->stem);
    const fs::path directory = stem.has_parent_path() ? stem.parent_path() : fs::path(".");
    const std::string prefix = utf8(stem.filename());
    // The number that was found absent: with "001" and "002" there, 1 + 2 = 3. Only numbers above
    // it can prove a gap.
    const std::uint64_t end = naming->first + segments.size();
    std::set<std::uint64_t> later;
    std::error_code error;
    // A directory that cannot be listed ends the scan without an error to the caller; the run is
    // then judged by what was seen up to that point.
    for (fs::directory_iterator it(directory, error), last; !error && it != last; it.increment(error)) {
        const std::string name = utf8(it->path().filename());
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (std::optional<std::uint64_t> index = naming->index(name.substr(prefix.size())); index && *index > end)
            later.insert(*index);
    }
    if (!later.empty()) {
        const std::string missing = naming->name(end).value_or("?");
        return Error{ENOENT,
                     "cannot open " + first + ": segment " + missing + " of the split image is missing (" +
                         std::to_string(segments.size()) + " segments before it, " + std::to_string(later.size()) +
                         " after it)",
                     ErrorKind::Io};
    }
    // A lone first segment gives the same empty list as a name that is no first segment, so
    // callers have one case to handle for both.
    if (segments.size() < 2)
        return std::vector<std::string>{};
    return segments;
}

SplitImageVolume::SplitImageVolume(std::vector<std::shared_ptr<Volume>> segments) {
    for (auto& segment : segments) {
        // The size is read before the move below, which leaves this pointer null.
        const std::uint64_t length = segment->size();
        m_segments.push_back({std::move(segment), m_size});
        m_size += length;
    }
}

// Fills the buffer across segment borders and returns the bytes read, which are fewer than asked
// for at the image's end or where a segment falls short.
std::size_t SplitImageVolume::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Clears what an earlier call noted, so that lastReadError() speaks of this read alone.
    noteReadError(0);
    if (offset >= m_size)
        return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_size - offset));
    // Finds the first segment that starts beyond the offset; the one before it holds the offset.
    // With two segments of 100 bytes, offset 150 gives the end, and stepping back lands on start
    // 100, at 50 within it. The step back is always possible, as the first segment starts at 0.
    auto it = std::upper_bound(m_segments.begin(), m_segments.end(), offset,
                               [](std::uint64_t at, const Segment& s) { return at < s.start; });
    std::size_t done = 0;
    for (--it; done < wanted && it != m_segments.end(); ++it) {
        const std::uint64_t at = offset + done - it->start;
        const std::uint64_t length = it->volume->size();
        if (at >= length)
            continue; // an empty segment
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - done, length - at));
        const std::size_t got = it->volume->readAt(at, out.subspan(done, take));
        done += got;
        if (got < take) {
            // A segment that ends before the size it had when it was opened is damage too.
            noteReadError(it->volume->lastReadError() ? it->volume->lastReadError() : EIO);
            // Going on to the next segment would put its bytes where the missing ones belong.
            break;
        }
    }
    return done;
}

void SplitImageVolume::adviseSequential() {
    for (Segment& segment : m_segments)
        segment.volume->adviseSequential();
}

std::vector<std::string> SplitImageVolume::backingFiles() const {
    std::vector<std::string> files;
    for (const Segment& segment : m_segments)
        for (std::string& file : segment.volume->backingFiles())
            files.push_back(std::move(file));
    return files;
}

// One segment that cannot be read concurrently rules it out for the whole image.
bool SplitImageVolume::concurrentReads() const {
    return std::all_of(m_segments.begin(), m_segments.end(),
                       [](const Segment& s) { return s.volume->concurrentReads(); });
}

} // namespace vandrel::platform
