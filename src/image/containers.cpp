// SPDX-License-Identifier: Apache-2.0
#include "image/containers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {
// Recognises disk image containers by their signatures and hands each to the library that reads
// it. identifyContainer turns a file's first and last bytes into a ContainerFormat, which
// openContainer then uses to refuse the file by name or call the matching opener. What is
// supported is fixed at build time by the VANDREL_HAVE macros, which guard both containerSupported
// and the openers' cases, so the two must be kept in step.
bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}
} // namespace

// The first match wins. Input shorter than a signature does not match it, so an empty head or tail
// is allowed.
ContainerFormat identifyContainer(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the closing zero byte: this signature is compared over 8 bytes, where a
    // plain C string would stop after 7.
    if (startsWith(head, "EVF\x09\x0d\x0a\xff\x00"sv))
        return ContainerFormat::Ewf;
    if (startsWith(head, "EVF2\x0d\x0a\x81\x00"sv))
        return ContainerFormat::Ex01;
    if (startsWith(head, "LVF\x09\x0d\x0a\xff\x00"sv) || startsWith(head, "LEF2\x0d\x0a\x81\x00"sv))
        return ContainerFormat::LogicalEwf;
    if (startsWith(head, "vhdxfile"sv))
        return ContainerFormat::Vhdx;
    // A dynamic or differencing VHD starts with a copy of its footer; a fixed one has it only at
    // its end, after the raw disk.
    if (startsWith(head, "conectix"sv) || startsWith(tail, "conectix"sv))
        return ContainerFormat::Vhd;
    if (startsWith(head, "KDMV"sv) || startsWith(head, "COWD"sv) || startsWith(head, "# Disk DescriptorFile"sv))
        return ContainerFormat::Vmdk;
    if (startsWith(head, "QFI\xfb"sv))
        return ContainerFormat::Qcow;
    // No signature is not an error: the file is taken as raw bytes.
    return ContainerFormat::None;
}

const char* containerName(ContainerFormat format) {
    switch (format) {
    case ContainerFormat::Ewf: return "E01";
    case ContainerFormat::Ex01: return "Ex01";
    case ContainerFormat::LogicalEwf: return "L01";
    case ContainerFormat::Vhd: return "VHD";
    case ContainerFormat::Vhdx: return "VHDX";
    case ContainerFormat::Vmdk: return "VMDK";
    case ContainerFormat::Qcow: return "QCOW2";
    case ContainerFormat::None: break;
    }
    return "raw image";
}

// VHD and VHDX share one library and so one macro. Raw images need none, and Ex01 and L01 have no
// reader in any build.
bool containerSupported(ContainerFormat format) {
    switch (format) {
    case ContainerFormat::Ewf:
#ifdef VANDREL_HAVE_LIBEWF
        return true;
#else
        return false;
#endif
    case ContainerFormat::Vhd:
    case ContainerFormat::Vhdx:
#ifdef VANDREL_HAVE_LIBVHDI
        return true;
#else
        return false;
#endif
    case ContainerFormat::Vmdk:
#ifdef VANDREL_HAVE_LIBVMDK
        return true;
#else
        return false;
#endif
    case ContainerFormat::Qcow:
#ifdef VANDREL_HAVE_LIBQCOW
        return true;
#else
        return false;
#endif
    case ContainerFormat::None: return true;
    case ContainerFormat::Ex01:
    case ContainerFormat::LogicalEwf: return false;
    }
    return false;
}

// Ex01 and L01 are refused first because they have their own explanations; otherwise the general
// refusal after them would catch both.
platform::Result<std::shared_ptr<platform::Volume>> openContainer(const std::string& path, ContainerFormat format) {
    if (format == ContainerFormat::Ex01)
        return Error{ENOTSUP, "cannot open " + path + ": Ex01 (EnCase 7) images are not supported by this build",
                     ErrorKind::Unsupported};
    if (format == ContainerFormat::LogicalEwf)
        return Error{ENOTSUP, "cannot open " + path + ": it is a logical evidence file (L01), which holds files "
                                  "copied from a volume, not the volume itself",
                     ErrorKind::Unsupported};
    // The article follows the name: "an E01 image", but "a VHDX image".
    if (!containerSupported(format))
        return Error{ENOTSUP, "cannot open " + path + ": it is " + (format == ContainerFormat::Ewf ? "an " : "a ") +
                                  containerName(format) +
                                  " image, and " + containerName(format) + " images are not supported by this build",
                     ErrorKind::Unsupported};
    // A format that containerSupported accepts but that has no case here would be reported as "not
    // a container".
    switch (format) {
#ifdef VANDREL_HAVE_LIBEWF
    case ContainerFormat::Ewf: return openEwf(path);
#endif
#ifdef VANDREL_HAVE_LIBVHDI
    case ContainerFormat::Vhd:
    case ContainerFormat::Vhdx: return openVhdi(path, format);
#endif
#ifdef VANDREL_HAVE_LIBVMDK
    case ContainerFormat::Vmdk: return openVmdk(path);
#endif
#ifdef VANDREL_HAVE_LIBQCOW
    case ContainerFormat::Qcow: return openQcow(path);
#endif
    // ContainerFormat::None ends here: it counts as supported, but there is no container to open.
    default: break;
    }
    return Error{EINVAL, "cannot open " + path + ": not a container", ErrorKind::Other};
}

} // namespace vandrel::image
