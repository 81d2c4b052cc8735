// SPDX-License-Identifier: Apache-2.0
// A whole volume end to end: a small real fixture volume (built once, with mkntfs and
// libntfs-3g) whose MFT bytes the input replaces, scanned with paths, and every listed file
// recovered into nowhere. What the other targets check piece by piece, here together.
#include "builder.h"

#include "ntfs/stream_reader.h"
#include "recovery/recovery_engine.h"
#include "scan/scan_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace {

using namespace vandrel;

// One process-wide image and the window in it that inputs replace; both positions are byte offsets
// and lengths within the image, not clusters.
struct Template {
    std::vector<std::uint8_t> image;
    std::uint64_t mftAt = 0;
    std::uint64_t mftBytes = 0;
};

// The static is built on the first call and the same object is returned ever after, so overlays
// may hold references to it for the life of the process.
const Template& volumeTemplate() {
    static const Template t = [] {
        Template out;
        char dir[] = "/tmp/vandrel-fuzz-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why dir is a writable array and
        // not a literal.
        if (!::mkdtemp(dir))
            std::abort();
        std::string path = std::string(dir) + "/volume.img";
        testing::FixtureOptions options;
        options.imageBytes = 32ull << 20; // as the seeds' volume, so that they fit it
        testing::buildFixture(path, options);
        std::ifstream in(path, std::ios::binary);
        // The whole image is held in memory from here on, so the files and their directory can go
        // at once.
        out.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::unlink(path.c_str());
        ::unlink((path + ".manifest.tsv").c_str());
        ::rmdir(dir);
        // The MFT's first extent, from the boot sector: 64 KiB of it is what inputs replace.
        std::uint64_t cluster = 0, bytesPerSector = out.image[0x0B] | out.image[0x0C] << 8;
        // The MFT's cluster number is eight little-endian bytes, so the loop starts from the
        // highest one.
        for (int i = 7; i >= 0; --i)
            cluster = cluster << 8 | out.image[0x30 + static_cast<std::size_t>(i)];
        // Cluster number times bytes per sector times sectors per cluster: cluster 4 with 512 and
        // 8 gives byte 16384.
        out.mftAt = cluster * bytesPerSector * out.image[0x0D];
        // Room for 64 records of 1024 bytes, the most that make_seeds.cpp puts into a seed for
        // this target.
        out.mftBytes = 64 << 10;
        return out;
    }();
    return t;
}

// The template with the input laid over its MFT; nothing is copied per input.
class OverlayVolume : public platform::Volume {
public:
    // Both the template and the input are borrowed and must outlive the volume.
    OverlayVolume(const Template& t, const std::uint8_t* data, std::size_t size) : m_t(t), m_data(data), m_size(size) {}
    // Template bytes are laid down first, then the part of the input that overlaps the read. With
    // the MFT at 16384 and 1024 bytes of input, a read of 1024 bytes at 16000 takes 640 input
    // bytes, placed from out[384] on.
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= m_t.image.size())
            return 0;
        // A read across the end of the image is shortened, and the count returned says so.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_t.image.size() - offset));
        std::copy_n(m_t.image.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        std::uint64_t from = std::max(offset, m_t.mftAt), to = std::min(offset + n, m_t.mftAt + m_size);
        // An empty input or a read beside the MFT leaves from at or above to; the test must come
        // before the unsigned subtraction.
        if (from < to)
            std::copy_n(m_data + (from - m_t.mftAt), to - from, out.begin() + static_cast<std::ptrdiff_t>(from - offset));
        return n;
    }
    std::uint64_t size() const override { return m_t.image.size(); }

private:
    const Template& m_t;
    const std::uint8_t* m_data;
    std::size_t m_size;
};

class OverlayOpener : public platform::VolumeOpener {
public:
    OverlayOpener(const Template& t, const std::uint8_t* data, std::size_t size) : m_t(t), m_data(data), m_size(size) {}
    platform::Result<std::shared_ptr<platform::Volume>> open(const std::string&) override {
        // The name is ignored: each open gives a new overlay on the same template and input.
        return std::shared_ptr<platform::Volume>(std::make_shared<OverlayVolume>(m_t, m_data, m_size));
    }

private:
    const Template& m_t;
    const std::uint8_t* m_data;
    std::size_t m_size;
};

class Quiet : public scan::ScanReporter {
public:
    void Log(const std::string&, platform::Severity) override {}
    void tell(platform::Severity, const std::string&) override {}
    bool ask(const std::string&) override { return false; }
    void setLabel(scan::DriveLabel, const std::string&) override {}
    bool showWarnings() override { return true; }
    bool debugMode() override { return false; }
    std::string debugDirectory() override { return "/nonexistent/"; }
    // Rows are kept because recovery starts only after the scan has returned.
    void addRow(const scan::FoundFile& file) override { files.push_back(file); }
    std::vector<scan::FoundFile> files;
};

class Nowhere : public ntfs::StreamSink {
public:
    bool write(std::span<const std::uint8_t>) override { return true; }
    bool zeros(std::uint64_t) override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Template& t = volumeTemplate();
    // Bytes past the window are ignored, so the overlay never reaches beyond mftBytes.
    size = std::min<std::size_t>(size, static_cast<std::size_t>(t.mftBytes));
    OverlayOpener opener(t, data, size);
    Quiet reporter;
    scan::VolumeState state;
    // The scan also fills state, which the recoveries below depend on.
    if (scan::ScanBtnClick({"fuzz.img", true, false, {}, {}}, reporter, state, opener) != scan::ScanOutcome::Completed)
        return 0;
    auto volume = opener.open("fuzz.img");
    Nowhere nowhere;
    std::size_t recovered = 0;
    for (const scan::FoundFile& f : reporter.files) {
        // Bounds the work per input: 32 files are tried, failures included, and the 33rd ends the
        // loop.
        if (++recovered > 32)
            break;
        recovery::RecoverOptions options;
        options.keepPathCache = true;
        options.stream = f.stream;
        auto file = recovery::recoverRecord(f.location, state, reporter, options);
        // Only non-resident files have their plan copied; failed recoveries and resident files are
        // passed over.
        if (file && !file->resident)
            ntfs::copyStream(**volume, file->plan, {state.volume->bytesPerCluster(), state.volume->bytesPerSector(), (*volume)->size()},
                             nowhere);
    }
    return 0;
}
