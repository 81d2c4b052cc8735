// SPDX-License-Identifier: Apache-2.0
// Container files recognised by their bytes, and the disk each holds, opened through the field's
// libraries. A format whose library this build lacks is still recognised, and refused by name.
#pragma once

#include "platform/volume.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vandrel::image {

enum class ContainerFormat : std::uint8_t {
    None, // raw bytes: the disk or volume itself
    Ewf,  // EnCase E01 / SMART S01, and the sets they start
    Ex01, // EnCase 7's EWF2
    LogicalEwf, // L01 / Lx01: files, not a disk
    Vhd,
    Vhdx,
    Vmdk,
    Qcow,
};

// The format the file's first bytes (`head`, at least 512 when the file has them) and last 512
// bytes (`tail`, where a fixed VHD keeps its footer) say it is.
ContainerFormat identifyContainer(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
const char* containerName(ContainerFormat format); // "E01", "VHDX"...
// Whether this build reads it.
bool containerSupported(ContainerFormat format);

// The disk inside the container file at `path`, of a format identifyContainer gave.
platform::Result<std::shared_ptr<platform::Volume>> openContainer(const std::string& path, ContainerFormat format);

// One per library, each in a file of its own; the build leaves out those whose library it lacks.
platform::Result<std::shared_ptr<platform::Volume>> openEwf(const std::string& path);
platform::Result<std::shared_ptr<platform::Volume>> openVhdi(const std::string& path, ContainerFormat format);
platform::Result<std::shared_ptr<platform::Volume>> openVmdk(const std::string& path);
platform::Result<std::shared_ptr<platform::Volume>> openQcow(const std::string& path);

} // namespace vandrel::image
