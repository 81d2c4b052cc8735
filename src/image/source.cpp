// SPDX-License-Identifier: Apache-2.0
#include "image/source.h"

#include "image/containers.h"
#include "image/shadow_copies.h"
#include "platform/partitions.h"
#include "platform/split_image.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;
using platform::SliceVolume;

namespace {
// The container a file is, from its bytes: its first sector, and its last where a fixed VHD
// keeps its footer (511 bytes long in the oldest VHDs).
ContainerFormat identify(Volume& file) {
    std::array<std::uint8_t, 512> head{}, tail{};
    // A file shorter than a sector gives a smaller `got`, and only those bytes are judged, not the
    // zeros that pad the array.
    const std::size_t got = file.readAt(0, head);
    ContainerFormat format = identifyContainer(std::span(head).first(got), {});
    // The tail is read only while the head has identified nothing: first the last 512 bytes, then
    // the last 511. The size test (at least 1024, then 1022 bytes) also keeps the subtraction from
    // wrapping on a tiny file.
    for (std::uint64_t back : {512, 511})
        if (format == ContainerFormat::None && file.size() >= 2 * back) {
            const std::size_t end = file.readAt(file.size() - back, std::span(tail).first(back));
            format = identifyContainer(std::span(head).first(got), std::span(tail).first(end));
        }
    return format;
}
} // namespace

#ifndef VANDREL_HAVE_LIBVSHADOW
std::vector<ShadowCopy> shadowCopiesOf(std::shared_ptr<Volume>) {
    return {};
}
#endif

// When the open fails, the segments of a split image are still returned if they can be listed, for
// example when one of them cannot be opened. `path` alone is the last resort.
std::vector<std::string> sourceFiles(const std::string& path) {
    if (auto opened = openSource(path))
        return (*opened)->backingFiles();
    auto segments = platform::splitImageSegments(path);
    if (segments && !segments->empty())
        return *segments;
    return {path};
}

Result<std::shared_ptr<Volume>> openSource(const std::string& path) {
    auto segments = platform::splitImageSegments(path);
    if (!segments)
        return segments.error();
    // An empty list means that `path` is not a split image. Only then are the bytes checked for a
    // container; listed segments are joined as raw data without that check.
    if (segments->empty()) {
        auto whole = platform::openWholeVolume(path);
        if (!whole)
            return whole.error();
        if (ContainerFormat format = identify(**whole); format != ContainerFormat::None) {
            whole->reset(); // the library opens the file its own way
            return openContainer(path, format);
        }
        return std::shared_ptr<Volume>(std::move(*whole));
    }
    std::vector<std::shared_ptr<Volume>> opened;
    for (const std::string& segment : *segments) {
        auto one = platform::openWholeVolume(segment);
        // One segment that cannot be opened fails the whole source: left out, it would shift the
        // position of everything after it.
        if (!one)
            return one.error();
        opened.push_back(std::move(*one));
    }
    return std::shared_ptr<Volume>(std::make_shared<platform::SplitImageVolume>(std::move(opened)));
}

// The opener lives for this call only, so nothing is reused between calls; the returned shared_ptr
// keeps the volume alive. No keys are set on it, so a BitLocker volume meets default-constructed
// UnlockKeys.
Result<std::shared_ptr<Volume>> openVolume(const std::string& name) {
    SystemVolumeOpener opener;
    return opener.open(name);
}

// Compares the path text exactly, so two spellings of one file are opened separately. Failures are
// not stored, and the next call tries again. m_sources changes without a lock, so calls on one
// opener must not overlap.
Result<std::shared_ptr<Volume>> SystemVolumeOpener::source(const std::string& path) {
    for (const auto& [opened, volume] : m_sources)
        if (opened == path)
            return volume;
    auto whole = openSource(path);
    if (whole)
        m_sources.emplace_back(path, *whole);
    return whole;
}

// A name becomes a volume in three steps: parseVolumeName splits it, source() opens or reuses the
// whole disk, and volumeIn narrows that to what was named. Volumes opened from the same path
// through this opener therefore share one source.
Result<std::shared_ptr<Volume>> SystemVolumeOpener::open(const std::string& name) {
    platform::VolumeName parsed = platform::parseVolumeName(name);
    if (!parsed.problem.empty())
        return Error{EINVAL, "cannot open " + name + ": " + parsed.problem, ErrorKind::Other};
    auto whole = source(parsed.path);
    if (!whole)
        return whole;
    return volumeIn(*whole, parsed, name, m_keys);
}

namespace {
// The source itself, a partition of it, or what follows a start sector.
Result<std::shared_ptr<Volume>> sliceIn(std::shared_ptr<Volume> whole, const platform::VolumeName& parsed,
                                        const std::string& name);
} // namespace

// The order of the steps matters. The slice comes first because the BitLocker test has to see the
// start of the partition, not of the disk. Shadow copies come last because they lie inside the
// file system, which is readable only once decrypted.
Result<std::shared_ptr<Volume>> volumeIn(std::shared_ptr<Volume> whole, const platform::VolumeName& parsed,
                                         const std::string& name, const UnlockKeys& keys) {
    auto found = sliceIn(std::move(whole), parsed, name);
    if (found && looksLikeBitLocker(**found)) {
#ifdef VANDREL_HAVE_LIBBDE
        found = openBitLocker(*found, keys, name);
#else
        (void)keys;
        return Error{ENOTSUP, "cannot open " + name + ": it is a BitLocker volume, and BitLocker is not supported by this build",
                     ErrorKind::Unsupported};
#endif
    }
    // Also returns a failed unlock, whose error has replaced the slice in `found`. Copies are
    // numbered from 1, so 0 means that none was asked for.
    if (!found || parsed.shadowCopy == 0)
        return found;
#ifdef VANDREL_HAVE_LIBVSHADOW
    return openShadowCopy(*found, parsed.shadowCopy, name);
#else
    return Error{ENOTSUP, "cannot open " + name + ": shadow copies are not supported by this build", ErrorKind::Unsupported};
#endif
}

namespace {
Result<std::shared_ptr<Volume>> sliceIn(std::shared_ptr<Volume> whole, const platform::VolumeName& parsed,
                                        const std::string& name) {
    if (parsed.partition == 0 && !parsed.startSector)
        return whole;
    const std::uint64_t diskSize = whole->size();
    // A start sector wins over a partition number, and the slice runs from there to the end of the
    // disk without a look at the partition table.
    if (parsed.startSector) {
        // At most 15 digits: the product cannot overflow.
        std::uint64_t start = *parsed.startSector * platform::kVolumeNameSectorBytes;
        if (start >= diskSize)
            return Error{ENXIO, "cannot open " + name + ": sector " + std::to_string(*parsed.startSector) +
                                    " lies beyond the end of " + parsed.path + " (" + std::to_string(diskSize) +
                                    " bytes)", ErrorKind::Io};
        return std::shared_ptr<Volume>(std::make_shared<SliceVolume>(whole, start, diskSize - start));
    }

    std::vector<platform::Partition> table = platform::readPartitionTable(*whole);
    const platform::Partition* found = nullptr;
    // `found` points into `table`, which must not change until the slice is made. The loop does
    // not stop at a match, so the last entry with the number is taken.
    for (const platform::Partition& p : table)
        if (p.number == parsed.partition)
            found = &p;
    if (!found) {
        std::string numbers;
        for (const platform::Partition& p : table)
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(p.number);
        return Error{ENOENT, "cannot open " + name + ": the disk has no partition " + std::to_string(parsed.partition) +
                                 (numbers.empty() ? " (it has no partition table)" : " (partitions: " + numbers + ")"), ErrorKind::Io};
    }
    // Also keeps the unsigned subtraction below from wrapping. On a disk of 1,000,000 bytes, a
    // partition at 400,000 that claims 900,000 is cut to 600,000.
    if (found->startBytes >= diskSize)
        return Error{ENXIO, "partition " + std::to_string(parsed.partition) + " of " + parsed.path +
                                " starts beyond the end of the disk", ErrorKind::Io};
    // Reads stop at the disk's end even when the table claims more.
    return std::shared_ptr<Volume>(std::make_shared<SliceVolume>(
        whole, found->startBytes, std::min(found->lengthBytes, diskSize - found->startBytes)));
}

} // namespace

std::vector<VolumeEntry> withShadowCopies(const std::vector<VolumeEntry>& entries, const FileSystemTest& recognised,
                                          SystemVolumeOpener& opener) {
    std::vector<VolumeEntry> all;
    for (const VolumeEntry& entry : entries) {
        all.push_back(entry);
        // The entry's own flag is not consulted: the test runs again on the volume as opened,
        // which for BitLocker means decrypted. Copies in an encrypted volume are thus listed only
        // if the opener's keys unlock it. An entry that does not open stays in the list without
        // copies.
        if (auto volume = opener.open(entry.name); volume && recognised(**volume))
            for (const ShadowCopy& copy : shadowCopiesOf(*volume))
                all.push_back({entry.name + ":vss" + std::to_string(copy.number), true});
    }
    return all;
}

std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised) {
    SystemVolumeOpener opener;
    return listVolumesIn(path, recognised, opener);
}

std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised,
                                       SystemVolumeOpener& opener) {
    auto whole = opener.source(path);
    if (!whole)
        return {{path, false}};
    // An encrypted volume is a candidate: the scan says what unlocks it.
    if (recognised(**whole) || looksLikeBitLocker(**whole))
        return {{path, true}};
    std::vector<platform::Partition> table = platform::readPartitionTable(**whole);
    if (table.empty())
        return {{path, false}};
    std::vector<VolumeEntry> result;
    for (const platform::Partition& p : table) {
        std::string name = path + "@" + std::to_string(p.number);
        const std::uint64_t size = (*whole)->size();
        bool holds = false;
        // A partition that starts beyond the end is still listed, as not recognised. `part` lives
        // only inside this block, so the tests must not keep a reference to it.
        if (p.startBytes < size) {
            SliceVolume part(*whole, p.startBytes, std::min(p.lengthBytes, size - p.startBytes));
            holds = recognised(part) || looksLikeBitLocker(part);
        }
        result.push_back({name, holds});
    }
    return result;
}

} // namespace vandrel::image
