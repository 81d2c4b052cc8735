// SPDX-License-Identifier: Apache-2.0
// A raw image cut into segments ("disk.001", "disk.002"... or "disk.aa", "disk.ab"...), read as
// the one image they make in order.
#pragma once

#include "platform/result.h"
#include "platform/volume.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::platform {

// The segments of the split image whose first segment is `first`, in order: nothing when the
// name is no first segment ("disk.002", "disk.img") or no second segment follows it. A gap in
// the numbering (disk.003 there, disk.002 not) is an error naming the missing segment.
Result<std::vector<std::string>> splitImageSegments(const std::string& first);

class SplitImageVolume final : public Volume {
public:
    struct Segment {
        std::shared_ptr<Volume> volume;
        std::uint64_t start = 0; // where it begins in the whole image
    };
    explicit SplitImageVolume(std::vector<std::shared_ptr<Volume>> segments);
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return m_size; }
    int lastReadError() const override { return notedReadError(); }
    void adviseSequential() override;
    std::vector<std::string> backingFiles() const override;
    bool concurrentReads() const override;
    std::uint32_t sectorSize() const override { return m_segments.front().volume->sectorSize(); }
    SourceDescription describe() const override {
        return {"split raw image (" + std::to_string(m_segments.size()) + " segments)", {}, {}, {}};
    }

private:
    std::vector<Segment> m_segments;
    std::uint64_t m_size = 0;
};

} // namespace vandrel::platform
