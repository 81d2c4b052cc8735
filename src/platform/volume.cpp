// SPDX-License-Identifier: Apache-2.0
#include "platform/volume.h"

#include "platform/partitions.h"
#include "platform/split_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vandrel::platform {

namespace {
// Per thread, as errno: the volume whose read came back short last, and why.
struct NotedReadError {
    const Volume* volume = nullptr;
    int code = 0;
};
thread_local NotedReadError t_readError;
} // namespace

void Volume::noteReadError(int code) const {
    t_readError = {this, code};
}

int Volume::notedReadError() const {
    return t_readError.volume == this ? t_readError.code : 0;
}

std::size_t SliceVolume::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= m_length)
        return 0;
    return m_whole->readAt(m_base + offset, out.first(std::min<std::uint64_t>(out.size(), m_length - offset)));
}

std::size_t MemoryVolume::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= m_bytes.size())
        return 0;
    std::size_t count = std::min<std::uint64_t>(out.size(), m_bytes.size() - offset);
    std::memcpy(out.data(), m_bytes.data() + offset, count);
    return count;
}

std::size_t ViewVolume::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset >= m_bytes.size())
        return 0;
    std::size_t count = std::min<std::uint64_t>(out.size(), m_bytes.size() - offset);
    std::memcpy(out.data(), m_bytes.data() + offset, count);
    return count;
}

VolumeName parseVolumeName(const std::string& name) {
    // A path that exists as named wins over the PATH@N reading, so odd file names still open.
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::u8path(name), error))
        return {name, 0, std::nullopt, {}};
    const std::size_t at = name.rfind('@');
    if (at == std::string::npos || name.find_first_of("/\\", at) != std::string::npos)
        return {name, 0, std::nullopt, {}};
    const std::string path = name.substr(0, at), suffix = name.substr(at + 1);
    const bool sector = suffix.starts_with('s');
    const std::string digits = sector ? suffix.substr(1) : suffix;
    const bool allDigits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most 15 digits: the sector's byte offset cannot overflow.
    if (sector && allDigits && digits.size() <= 15)
        return {path, 0, std::stoull(digits), {}};
    if (!sector && allDigits && digits.size() <= 5 && std::stoi(digits) != 0)
        return {path, std::stoi(digits), std::nullopt, {}};
    // What follows the "@" is no partition or sector: a usage error when it was meant as one (the
    // path before it exists), else the name of a file that is not there.
    if (!std::filesystem::exists(std::filesystem::u8path(path), error))
        return {name, 0, std::nullopt, {}};
    std::string problem;
    if (allDigits && sector)
        problem = "the sector number in " + name + " is too large (at most 15 digits)";
    else if (allDigits && digits.find_first_not_of('0') == std::string::npos)
        problem = "partitions are numbered from 1: " + name;
    else if (allDigits)
        problem = "no disk has partition " + digits + ": " + name;
    else
        problem = name + " names no volume: after the @ comes a partition number (PATH@2) or a start sector "
                         "(PATH@s2048)";
    return {name, 0, std::nullopt, problem};
}

std::vector<std::string> sourceFiles(const std::string& path) {
    auto segments = splitImageSegments(path);
    if (segments && !segments->empty())
        return *segments;
    return {path};
}

Result<std::shared_ptr<Volume>> openSource(const std::string& path) {
    auto segments = splitImageSegments(path);
    if (!segments)
        return segments.error();
    if (segments->empty()) {
        auto whole = openWholeVolume(path);
        if (!whole)
            return whole.error();
        return std::shared_ptr<Volume>(std::move(*whole));
    }
    std::vector<std::shared_ptr<Volume>> opened;
    for (const std::string& segment : *segments) {
        auto one = openWholeVolume(segment);
        if (!one)
            return one.error();
        opened.push_back(std::move(*one));
    }
    return std::shared_ptr<Volume>(std::make_shared<SplitImageVolume>(std::move(opened)));
}

Result<std::shared_ptr<Volume>> openVolume(const std::string& name) {
    SystemVolumeOpener opener;
    return opener.open(name);
}

Result<std::shared_ptr<Volume>> SystemVolumeOpener::source(const std::string& path) {
    for (const auto& [opened, volume] : m_sources)
        if (opened == path)
            return volume;
    auto whole = openSource(path);
    if (whole)
        m_sources.emplace_back(path, *whole);
    return whole;
}

Result<std::shared_ptr<Volume>> SystemVolumeOpener::open(const std::string& name) {
    VolumeName parsed = parseVolumeName(name);
    if (!parsed.problem.empty())
        return Error{EINVAL, "cannot open " + name + ": " + parsed.problem, ErrorKind::Other};
    auto whole = source(parsed.path);
    if (!whole)
        return whole;
    return volumeIn(*whole, parsed, name);
}

Result<std::shared_ptr<Volume>> volumeIn(std::shared_ptr<Volume> whole, const VolumeName& parsed,
                                         const std::string& name) {
    if (parsed.partition == 0 && !parsed.startSector)
        return whole;
    const std::uint64_t diskSize = whole->size();
    if (parsed.startSector) {
        // At most 15 digits: the product cannot overflow.
        std::uint64_t start = *parsed.startSector * kVolumeNameSectorBytes;
        if (start >= diskSize)
            return Error{ENXIO, "cannot open " + name + ": sector " + std::to_string(*parsed.startSector) +
                                    " lies beyond the end of " + parsed.path + " (" + std::to_string(diskSize) +
                                    " bytes)", ErrorKind::Io};
        return std::shared_ptr<Volume>(std::make_shared<SliceVolume>(whole, start, diskSize - start));
    }

    std::vector<Partition> table = readPartitionTable(*whole);
    const Partition* found = nullptr;
    for (const Partition& p : table)
        if (p.number == parsed.partition)
            found = &p;
    if (!found) {
        std::string numbers;
        for (const Partition& p : table)
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(p.number);
        return Error{ENOENT, "cannot open " + name + ": the disk has no partition " + std::to_string(parsed.partition) +
                                 (numbers.empty() ? " (it has no partition table)" : " (partitions: " + numbers + ")"), ErrorKind::Io};
    }
    if (found->startBytes >= diskSize)
        return Error{ENXIO, "partition " + std::to_string(parsed.partition) + " of " + parsed.path +
                                " starts beyond the end of the disk", ErrorKind::Io};
    // Reads stop at the disk's end even when the table claims more.
    return std::shared_ptr<Volume>(std::make_shared<SliceVolume>(
        whole, found->startBytes, std::min(found->lengthBytes, diskSize - found->startBytes)));
}

} // namespace vandrel::platform
