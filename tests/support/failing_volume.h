// SPDX-License-Identifier: Apache-2.0
// A volume with bad sectors: reads that touch chosen byte ranges stop at the first bad byte and
// fail with EIO, as a failing disk's do. Wraps the real volume the opener would give.
#pragma once

#include "image/source.h"
#include "platform/volume.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace vandrel::testing {

using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>; // offset, length

class FailingVolume final : public platform::Volume {
public:
    FailingVolume(std::shared_ptr<platform::Volume> inner, ByteRanges bad)
        : m_inner(std::move(inner)), m_bad(std::move(bad)) {}
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        std::uint64_t end = offset + out.size();
        std::uint64_t firstBad = end;
        for (const auto& [start, length] : m_bad)
            if (start < end && start + length > offset)
                firstBad = std::min(firstBad, std::max(start, offset));
        std::size_t wanted = static_cast<std::size_t>(firstBad - offset);
        std::size_t got = m_inner->readAt(offset, out.first(wanted));
        m_error = got < wanted ? m_inner->lastReadError() : (wanted < out.size() ? EIO : 0);
        return got;
    }
    std::uint64_t size() const override { return m_inner->size(); }
    int lastReadError() const override { return m_error; }

private:
    std::shared_ptr<platform::Volume> m_inner;
    ByteRanges m_bad;
    int m_error = 0;
};

class FailingOpener final : public platform::VolumeOpener {
public:
    explicit FailingOpener(ByteRanges bad) : m_bad(std::move(bad)) {}
    platform::Result<std::shared_ptr<platform::Volume>> open(const std::string& name) override {
        auto volume = image::openVolume(name);
        if (!volume)
            return volume;
        return std::shared_ptr<platform::Volume>(std::make_shared<FailingVolume>(std::move(*volume), m_bad));
    }

private:
    ByteRanges m_bad;
};

} // namespace vandrel::testing
