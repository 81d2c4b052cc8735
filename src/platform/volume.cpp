// SPDX-License-Identifier: Apache-2.0
#include "platform/volume.h"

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
        return {name, 0, std::nullopt, 0, {}};
    constexpr std::string_view kShadow = ":vss";
    if (const std::size_t at = name.rfind(kShadow); at != std::string::npos && at > 0) {
        const std::string digits = name.substr(at + kShadow.size());
        if (!digits.empty() && digits.size() <= 4 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            VolumeName inner = parseVolumeName(name.substr(0, at));
            inner.shadowCopy = std::stoi(digits);
            if (inner.shadowCopy == 0 && inner.problem.empty())
                inner.problem = "shadow copies are numbered from 1: " + name;
            return inner;
        }
    }
    const std::size_t at = name.rfind('@');
    if (at == std::string::npos || name.find_first_of("/\\", at) != std::string::npos)
        return {name, 0, std::nullopt, 0, {}};
    const std::string path = name.substr(0, at), suffix = name.substr(at + 1);
    const bool sector = suffix.starts_with('s');
    const std::string digits = sector ? suffix.substr(1) : suffix;
    const bool allDigits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most 15 digits: the sector's byte offset cannot overflow.
    if (sector && allDigits && digits.size() <= 15)
        return {path, 0, std::stoull(digits), 0, {}};
    if (!sector && allDigits && digits.size() <= 5 && std::stoi(digits) != 0)
        return {path, std::stoi(digits), std::nullopt, 0, {}};
    // What follows the "@" is no partition or sector: a usage error when it was meant as one (the
    // path before it exists), else the name of a file that is not there.
    if (!std::filesystem::exists(std::filesystem::u8path(path), error))
        return {name, 0, std::nullopt, 0, {}};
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
    return {name, 0, std::nullopt, 0, problem};
}

} // namespace vandrel::platform
