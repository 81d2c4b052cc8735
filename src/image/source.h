// SPDX-License-Identifier: Apache-2.0
// Evidence opened by name, as it is held: a raw image, a device, a split raw image, or a
// container (E01, VHD, VHDX, VMDK, QCOW2) recognised by its bytes, never by its name; then a
// partition of it, or what follows a start sector.
#pragma once

#include "image/bitlocker.h"
#include "platform/volume.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::image {

using platform::Result;
using platform::Volume;

// Opens what PATH holds, once: a file or device, every segment of a split image named by its
// first segment ("disk.001", "disk.img.aa"), or the disk inside a container file.
Result<std::shared_ptr<Volume>> openSource(const std::string& path);
// The files a source is read from: PATH, every segment of a split image or an E01 set, a
// differencing disk's parents. Found by opening it; PATH alone when it cannot be opened.
std::vector<std::string> sourceFiles(const std::string& path);

// Opens a volume by name, partitions included: the source once, then a slice of it. Error.code
// is errno when the system refused the open, and a message says what and where in every case.
Result<std::shared_ptr<Volume>> openVolume(const std::string& name);
// The volume `parsed` names inside its source, opened already: the source itself, a partition
// of it, or what follows a start sector; decrypted with `keys` where it is a BitLocker volume.
Result<std::shared_ptr<Volume>> volumeIn(std::shared_ptr<Volume> source, const platform::VolumeName& parsed,
                                         const std::string& name, const UnlockKeys& keys = {});

// Opens each source once and keeps it: a command that looks for the partitions of a disk image
// and then scans one of them reads the image through one handle.
class SystemVolumeOpener final : public platform::VolumeOpener {
public:
    Result<std::shared_ptr<Volume>> open(const std::string& name) override;
    // The whole source at `path`.
    Result<std::shared_ptr<Volume>> source(const std::string& path);
    // What unlocks the encrypted volumes it opens.
    void setKeys(UnlockKeys keys) { m_keys = std::move(keys); }

private:
    UnlockKeys m_keys;
    std::vector<std::pair<std::string, std::shared_ptr<Volume>>> m_sources;
};

struct VolumeEntry {
    std::string name;        // what openVolume takes: PATH or PATH@N
    bool recognised = false; // the file system the caller looks for is there
};

// Whether a volume holds the file system the caller looks for; the file-system layer answers.
using FileSystemTest = std::function<bool(Volume&)>;

// The path itself when `recognised` accepts it whole; else its partitions; else (no table, or a
// path that cannot be read) the path itself, so that a scan says what is wrong with it.
std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised);
// The same, opening the path through `opener` (which may keep it open for what follows).
std::vector<VolumeEntry> listVolumesIn(const std::string& path, const FileSystemTest& recognised,
                                       SystemVolumeOpener& opener);

// `entries`, each volume the test recognises followed by its shadow copies (NAME:vss1...), as
// the volume lists show them.
std::vector<VolumeEntry> withShadowCopies(const std::vector<VolumeEntry>& entries, const FileSystemTest& recognised,
                                          SystemVolumeOpener& opener);

} // namespace vandrel::image
