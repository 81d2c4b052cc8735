// SPDX-License-Identifier: Apache-2.0
#include "recovery/file_writer.h"

#include "image/source.h"
#include "platform/digest.h"
#include "platform/text.h"
#include "recovery/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace vandrel::recovery {
namespace {

using platform::Severity;

// At most this many missing ranges are logged one by one; the receipt holds them all.
constexpr std::size_t kMissingLinesLogged = 20;

// Writes to a descriptor, hashing as it goes. A file leaves holes where zeros need not be
// stored; a stream (standard output) gets the zeros themselves.
class DescriptorSink final : public ntfs::StreamSink {
public:
    // All three are borrowed and must outlive the sink. A null `file` selects stream behaviour in
    // zeros(), and a null `hash` turns hashing off.
    DescriptorSink(int fd, StagedFile* file, platform::Digest* hash) : m_fd(fd), m_file(file), m_hash(hash) {}

    bool write(std::span<const std::uint8_t> bytes) override {
        // The whole span is hashed before any of it is written, so after a failed write the digest
        // is ahead of the output. The callers therefore take hexDigest() only once the copy has
        // succeeded.
        if (m_hash)
            m_hash->update(bytes);
        std::size_t done = 0;
        // One write() may take less than it was given, so the loop goes on from `done`. A span of
        // 2.5 GiB needs at least three calls: 1 GiB, 1 GiB and 0.5 GiB.
        while (done < bytes.size()) {
            // At most 1 GiB a call: Windows counts a write's bytes in 32 bits.
            const auto piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
            ssize_t n = ::write(m_fd, bytes.data() + done, piece);
            // A signal arrived before anything was written: `done` is unchanged, so the same piece
            // is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            // A return of 0 sets no errno and makes no progress, so it counts as EIO; retrying it
            // could loop forever.
            if (n <= 0) {
                m_error = n < 0 ? errno : EIO;
                return false;
            }
            done += static_cast<std::size_t>(n);
            // Counted piece by piece, so that after a failure position() still tells how much
            // reached the output.
            m_position += static_cast<std::uint64_t>(n);
        }
        // Data after a hole carries the file's length past it, so finish() need not set the
        // length.
        m_endsInHole = false;
        return true;
    }

    bool zeros(std::uint64_t length) override {
        if (length == 0)
            return true;
        if (m_file) {
            // The hole first: a size the output cannot take fails before any time goes into
            // hashing its zeros.
            if (length > static_cast<std::uint64_t>(INT64_MAX) - m_position ||
                ::lseek(m_fd, static_cast<off_t>(length), SEEK_CUR) < 0) {
                m_error = errno ? errno : EFBIG;
                return false;
            }
            if (m_hash)
                m_hash->updateZeros(length);
            m_position += length;
            // Seeking past the end does not lengthen a file. Until something is written after the
            // hole, the file is shorter than `m_position`, and this flag tells finish() so.
            m_endsInHole = true;
            return true;
        }
        // A stream cannot be seeked over, so zeros go out from this 64 KiB block: 150000 of them
        // take pieces of 65536, 65536 and 18928. write() hashes them and moves the position, so
        // neither is done here.
        static const std::uint8_t kZeros[1 << 16] = {};
        while (length > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof kZeros));
            if (!write({kZeros, piece}))
                return false;
            length -= piece;
        }
        return true;
    }

    // A file that ends in a hole gets its length here.
    bool finish() {
        // With 4096 bytes of data and then a hole of 8192, the file is still 4096 bytes long here
        // and becomes 12288. To be called once, after a successful copy and before the file gets
        // its final name.
        if (m_endsInHole && m_file)
            m_error = m_file->setLength(m_position);
        return m_error == 0;
    }

    // Holes count too, so this is the logical length of the output, not the space it takes on
    // disk.
    std::uint64_t position() const { return m_position; }
    int error() const { return m_error; }

private:
    int m_fd;
    StagedFile* m_file; // a file (which may have holes), else a stream
    platform::Digest* m_hash;
    std::uint64_t m_position = 0;
    int m_error = 0;
    bool m_endsInHole = false;
};

// Cuts at either slash or a colon on every system: "C:name" and "dir/name" both give "name", and a
// path that ends in a separator gives an empty string. Used for log lines, not for opening
// anything.
std::string fileNamePart(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace

// An open volume knows its own backing files, so its list is preferred; otherwise the path part of
// the selected drive's name is resolved to its source files.
std::vector<std::string> examinedFiles(const scan::VolumeState& state) {
    if (state.volume)
        return state.volume->volume().backingFiles();
    return image::sourceFiles(platform::parseVolumeName(state.SelectedDrive).path);
}

namespace {

class Writer {
public:
    // The arguments are kept as references, so a Writer must not outlive them, nor the guard in
    // `options`.
    Writer(const RecoveredFile& file, const scan::VolumeState& state, platform::Reporter& reporter, const WriteOptions& options)
        : m_file(file), m_state(state), m_r(reporter), m_options(options) {
        // Building a guard means finding the examined files, so it is done only when the caller
        // brought none. From here on `m_guard` is set either way, and the write methods use it
        // unchecked.
        if (!options.guard)
            m_ownGuard = std::make_unique<OutputGuard>(examinedFiles(state));
        m_guard = options.guard ? options.guard : m_ownGuard.get();
    }

    WriteResult toDirectory(const Directory& dir, const std::string& name, const std::string& shown);
    WriteResult toStream(int fd);

private:
    // Fills `result` with what the copy made of each byte; false when the output failed.
    bool copy(DescriptorSink& sink, WriteResult& result);
    // Takes the result as far as it got, so the byte counts and ranges gathered before the failure
    // stay in what is returned.
    WriteResult failed(WriteResult result, const std::string& shown, const std::string& detail);
    WriteResult finished(WriteResult result, const std::string& shown);
    // Logged for failed writes as well, before the outcome line; a refused output is logged with 0
    // bytes.
    void written(const std::string& shown, std::uint64_t bytes) {
        m_r.Log("Recovered File Written : " + fileNamePart(shown) + " (" + std::to_string(bytes) + " Bytes)",
                Severity::Detail);
    }
    // A hash of what will be written, when asked for, unless the file is mostly holes far larger
    // than the volume: hashing terabytes of zeros a damaged record claims would stall a batch for
    // hours. Such a file's receipt has no SHA-256, and the log says why.
    std::unique_ptr<platform::Digest> makeHash(const std::string& shown) {
        if (!m_options.hash)
            return nullptr;
        std::uint64_t zeros = 0;
        for (const ntfs::StreamExtent& e : m_file.plan.extents)
            if (e.kind == ntfs::ExtentKind::Sparse || e.kind == ntfs::ExtentKind::Missing)
                zeros += e.length;
        // Both limits must be passed. On a 20 GiB volume, 100 GiB of holes are not hashed (a
        // quarter, 25, is more than 20); on a 30 GiB volume they are. With no volume open the size
        // is 0, and the 64 GiB limit alone decides. Dividing the zeros, rather than multiplying
        // the volume's size, cannot overflow.
        if (zeros > (std::uint64_t{64} << 30) && zeros / 4 > volumeBytes()) {
            m_r.Log("Warning : " + fileNamePart(shown) + " is not hashed : " + std::to_string(zeros) +
                        " Bytes of it are holes, more than hashing can go through in reasonable time" +
                        m_options.context,
                    Severity::Warning);
            return nullptr;
        }
        return std::make_unique<platform::Digest>(platform::DigestKind::Sha256);
    }
    std::uint64_t volumeBytes() { return m_state.volume ? m_state.volume->volume().size() : 0; }
    // One maroon line per range, up to a limit, then how many more; returns their bytes.
    template <class Line>
    std::uint64_t logRanges(const std::vector<ntfs::StreamExtent>& ranges, const char* what, Line line) {
        // The sum covers every range, including those past the logging limit, because finished()
        // picks the status from it. With 25 ranges, 20 get their own line and one last line says 5
        // more.
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            bytes += ranges[i].length;
            if (i < kMissingLinesLogged)
                m_r.Log(line(ranges[i]) + m_options.context, Severity::Warning);
        }
        if (ranges.size() > kMissingLinesLogged)
            m_r.Log("Warning : " + std::to_string(ranges.size() - kMissingLinesLogged) + " more " + what +
                        " ranges of the file" + m_options.context,
                    Severity::Warning);
        return bytes;
    }
    std::string box(const std::string& detail, const std::string& note) const {
        return "Error during File Recovery (File Record Address : $" + platform::hexUpper(m_file.location) + ")" +
               "\r\n" + detail + "\r\n" + note;
    }

    const RecoveredFile& m_file;
    const scan::VolumeState& m_state;
    platform::Reporter& m_r;
    const WriteOptions& m_options;
    std::unique_ptr<OutputGuard> m_ownGuard;
    const OutputGuard* m_guard;
};

bool Writer::copy(DescriptorSink& sink, WriteResult& result) {
    // Resident content is already in memory, so it can be written even when no volume is open, and
    // it has no missing or overwritten ranges.
    if (m_file.resident) {
        if (!sink.write(m_file.residentContent))
            return false;
        result.bytesRead = m_file.residentContent.size();
        return true;
    }
    // Held for the copy even if a new scan replaces the state's volume meanwhile.
    std::shared_ptr<ntfs::NtfsVolume> held = m_state.volume;
    if (!held) {
        // Nothing can be read: the whole stream is missing, with the reason.
        ntfs::StreamExtent all{0, m_file.size, ntfs::ExtentKind::Missing, ntfs::StreamExtent::kNowhere,
                               "the volume cannot be opened: it has not been scanned", {}};
        // An empty file has lost nothing: without this test it would be listed with a missing
        // range of 0 bytes.
        if (m_file.size > 0)
            result.missing.push_back(all);
        // The output still gets its full length in zeros, so the write succeeds and finished()
        // reports the file as incomplete rather than failed.
        return sink.zeros(m_file.size);
    }
    platform::Volume& volume = held->volume();
    ntfs::StreamGeometry geometry{held->bytesPerCluster(), held->bytesPerSector(), volume.size()};
    std::function<void(std::uint64_t)> progress;
    // The copy reports only the bytes done; the total is added here. Without a callback `progress`
    // stays empty.
    if (m_options.progress)
        progress = [&](std::uint64_t done) { m_options.progress(done, m_file.size); };
    ntfs::StreamCopy copied = ntfs::copyStream(volume, m_file.plan, geometry, sink, progress);
    // Taken over before the sink's failure is looked at, so that a failed result also tells what
    // had been read.
    result.bytesRead = copied.bytesRead;
    result.sparseBytes = copied.sparseBytes;
    result.missing = copied.missing();
    result.overwritten = copied.overwritten();
    // Ranges that could not be read do not make the copy fail: they are in `result.missing`. Only
    // an output that refused bytes does.
    return !copied.sinkFailed;
}

// The one exit for writes that were refused or broke off. The log line carries the batch's
// context, while the message for the user carries the file record's address instead.
WriteResult Writer::failed(WriteResult result, const std::string& shown, const std::string& detail) {
    result.status = RecoveryStatus::Failed;
    result.reason = detail;
    std::string line = "Unable to write " + shown + " : " + detail;
    m_r.Log("Error : " + line + m_options.context, Severity::Error);
    m_r.tell(platform::Severity::Error, box(line, "Unable to continue."));
    return result;
}

// Called once the output is whole. First it logs every kind of damage, then it picks one status,
// the worst kind winning: unreadable bytes, then reused clusters, then a caveat, and unknown reuse
// only when there is nothing else. With 512 bytes missing and 4096 overwritten the status is
// Incomplete, but both lists stay in the result and both are logged.
WriteResult Writer::finished(WriteResult result, const std::string& shown) {
    std::uint64_t missingBytes = logRanges(result.missing, "unreadable", [](const ntfs::StreamExtent& gap) {
        return "Warning : Unable to read " + std::to_string(gap.length) + " Bytes at offset $" +
               platform::hexUpper(gap.offset) + " of the file (" + gap.describe() + ") : zeros written instead";
    });
    if (!m_file.caveat.empty())
        m_r.Log("Warning : " + fileNamePart(shown) + " holds " + m_file.caveat + m_options.context, Severity::Warning);
    std::uint64_t overwrittenBytes = logRanges(result.overwritten, "reused", [](const ntfs::StreamExtent& reused) {
        return "Warning : " + std::to_string(reused.length) + " Bytes at offset $" + platform::hexUpper(reused.offset) +
               " of the file lie in clusters allocated again since its deletion (volume offset $" +
               platform::hexUpper(reused.volumeOffset) + ") : they most likely hold another file's data";
    });
    if (!m_file.reuseUnknown.empty())
        m_r.Log("Warning : Unable to tell whether the file's clusters were reused since its deletion (" +
                    m_file.reuseUnknown + ")" + m_options.context,
                Severity::Warning);

    // Unknown reuse sets the status only when nothing worse was found; otherwise the warning above
    // is its only trace.
    if (missingBytes == 0 && overwrittenBytes == 0 && m_file.caveat.empty() && !m_file.reuseUnknown.empty()) {
        result.status = RecoveryStatus::Unverified;
        result.reason = "whether its clusters were reused since the deletion cannot be told (" + m_file.reuseUnknown + ")";
        m_r.Log("File Recovered, unverified : " + fileNamePart(shown) + " : " + result.reason + m_options.context,
                Severity::Warning);
        m_r.tell(platform::Severity::Warning,
                 "The file has been saved, but whether other data has taken its clusters since "
                 "its deletion cannot be told :\r\n" +
                     shown);
        return result;
    }
    // `reuseUnknown` must be empty here, since the branch above has returned for a file that is
    // otherwise whole.
    if (missingBytes == 0 && overwrittenBytes == 0 && m_file.caveat.empty()) {
        result.status = RecoveryStatus::Complete;
        m_r.Log("File Recovered", Severity::Success);
        m_r.tell(platform::Severity::Info, "The file has been recovered and saved :\r\n" + shown);
        return result;
    }
    // Holds for the missing and caveat branches; the overwritten branch replaces it.
    result.status = RecoveryStatus::Incomplete;
    if (missingBytes > 0) {
        result.reason = std::to_string(missingBytes) + " Bytes in " + std::to_string(result.missing.size()) +
                        " ranges could not be read";
        m_r.Log("File Recovered, incomplete : " + std::to_string(missingBytes) + " Bytes could not be read (" +
                    fileNamePart(shown) + ", " + std::to_string(result.missing.size()) + " ranges)" + m_options.context,
                Severity::Warning);
        m_r.tell(platform::Severity::Warning,
                 "The file has been saved, but it is incomplete : " + std::to_string(missingBytes) +
                     " Bytes could not be read and were replaced by zeros :\r\n" + shown);
    } else if (overwrittenBytes > 0) {
        result.status = RecoveryStatus::Overwritten;
        result.reason = std::to_string(overwrittenBytes) + " Bytes lie in clusters allocated again since the deletion";
        m_r.Log("File Recovered, overwritten : " + std::to_string(overwrittenBytes) +
                    " Bytes lie in clusters allocated again since its deletion (" + fileNamePart(shown) + ", " +
                    std::to_string(result.overwritten.size()) + " ranges)" + m_options.context,
                Severity::Warning);
        m_r.tell(platform::Severity::Warning, "The file has been saved, but " + std::to_string(overwrittenBytes) +
                                                  " Bytes of it lie in clusters used again since its deletion and most "
                                                  "likely hold another file's data :\r\n" +
                                                  shown);
    } else {
        result.reason = m_file.caveat;
        m_r.Log("File Recovered, incomplete : " + fileNamePart(shown) + " holds " + m_file.caveat + m_options.context,
                Severity::Warning);
        m_r.tell(platform::Severity::Warning,
                 "The file has been saved, but it is incomplete : it holds " + m_file.caveat + " :\r\n" + shown);
    }
    return result;
}

// The order matters: refuse before anything is created, fill the temporary file, fix its length,
// then its time, then check the name again and commit. Any return before the commit drops the
// staged file, so no partial file appears under the final name.
WriteResult Writer::toDirectory(const Directory& dir, const std::string& name, const std::string& shown) {
    WriteResult result;
    // Without replacing, the final rename cannot land on anything that exists: the directory's
    // filesystem is all there is to check.
    auto refusal = [&](const std::string& n) {
        return m_options.replaceExisting ? m_guard->refusal(dir, n) : m_guard->directoryRefusal(dir);
    };
    // Asked before the temporary file is made, because even that would write to the directory's
    // filesystem.
    if (auto refused = refusal(name)) {
        written(shown, 0);
        return failed(result, shown, "the output would overwrite the examined volume or a device, and is refused: " +
                                         *refused);
    }
    auto staged = StagedFile::create(dir, name);
    if (!staged) {
        written(shown, 0);
        return failed(result, shown, staged.error().message);
    }
    // Must come before the copy, which makes its holes by seeking. One sparse or missing extent is
    // enough to know.
    for (const ntfs::StreamExtent& e : m_file.plan.extents)
        if (e.kind == ntfs::ExtentKind::Sparse || e.kind == ntfs::ExtentKind::Missing) {
            staged->expectHoles();
            break;
        }
    std::unique_ptr<platform::Digest> hash = makeHash(shown);
    DescriptorSink sink(staged->fd(), &*staged, hash.get());
    // finish() runs only after a good copy; giving a broken-off file its length would serve
    // nothing. Its own failure counts as a failed write.
    bool copied = copy(sink, result) && sink.finish();
    // Recorded before the failure test, so the log and the result of a failed write tell how far
    // it got.
    result.bytesWritten = sink.position();
    written(shown, result.bytesWritten);
    // The sink may have no error of its own when the copy fails; EIO then stands in, as the text
    // for 0 would read like a success.
    if (!copied)
        return failed(result, shown, std::strerror(sink.error() ? sink.error() : EIO));
    // Only after the last write and the length change, since either would set the time to now.
    if (m_options.setModificationTime && m_file.hasTimes)
        staged->setModificationTime(m_file.changeFileTime);
    if (hash)
        result.sha256 = hash->hexDigest();

    // Checked again at the last moment: the name must still not be the examined volume.
    std::string finalName = name;
    // The first attempt uses the wanted name. If it is taken, alternativeName(2) gives the second,
    // alternativeName(3) the third, and after 10000 names the write fails. The data stays in the
    // staged file, so a new name costs no new copy.
    for (int attempt = 1;; ++attempt) {
        if (auto refused = m_options.replaceExisting ? m_guard->refusal(dir, finalName) : std::nullopt)
            return failed(result, shown, "the output would overwrite the examined volume or a device, and is refused: " +
                                             *refused);
        auto problem = staged->commit(m_options.replaceExisting, finalName);
        if (!problem)
            break;
        // Only a taken name is worth another try, and only when nothing may be replaced and the
        // caller can supply alternatives.
        if (problem->code != EEXIST || m_options.replaceExisting || !m_options.alternativeName || attempt >= 10000)
            return failed(result, shown, problem->message);
        finalName = m_options.alternativeName(attempt + 1);
    }
    result.output = finalName;
    // `shown` must end in `name`, which is cut off and replaced: with "out/a.txt" and a final name
    // of "b.txt", the first 9 - 5 = 4 characters, "out/", are kept and the user sees "out/b.txt".
    return finished(result, finalName == name ? shown : shown.substr(0, shown.size() - name.size()) + finalName);
}

// There is no staging here: bytes go straight to the descriptor, and those sent before a failure
// cannot be taken back. The modification time option has no effect.
WriteResult Writer::toStream(int fd) {
    WriteResult result;
    const std::string shown = "standard output";
    // Standard output may have been redirected to the image or a device, so it is checked before
    // the first byte.
    if (auto refused = m_guard->descriptorRefusal(fd)) {
        written(shown, 0);
        return failed(result, shown, "the output would overwrite the examined volume or a device, and is refused: " +
                                         *refused);
    }
    std::unique_ptr<platform::Digest> hash = makeHash(shown);
    // The null file makes the sink write zeros out instead of seeking. No hole is ever left at the
    // end, so finish() is not needed.
    DescriptorSink sink(fd, nullptr, hash.get());
    bool copied = copy(sink, result);
    result.bytesWritten = sink.position();
    written(shown, result.bytesWritten);
    if (!copied)
        return failed(result, shown, std::strerror(sink.error() ? sink.error() : EIO));
    if (hash)
        result.sha256 = hash->hexDigest();
    // There is no file name to report; "-" marks the stream and keeps `output` from being empty,
    // which would mean that nothing was written.
    result.output = "-";
    return finished(result, shown);
}

} // namespace

// Without a default case, compilers can warn when a new status is not handled. Failed, and any
// value outside the enum, end in the last return.
const char* statusText(RecoveryStatus status) {
    switch (status) {
    case RecoveryStatus::Complete:
        return "complete";
    case RecoveryStatus::Incomplete:
        return "incomplete";
    case RecoveryStatus::Overwritten:
        return "overwritten";
    case RecoveryStatus::Unverified:
        return "unverified";
    case RecoveryStatus::Failed:
        break;
    }
    return "failed";
}

WriteResult writeRecoveredFileAt(const RecoveredFile& file, const Directory& dir, const std::string& name,
                                 const std::string& shownPath, const scan::VolumeState& state,
                                 platform::Reporter& reporter,
                                 const WriteOptions& options) {
    return Writer(file, state, reporter, options).toDirectory(dir, name, shownPath);
}

WriteResult writeRecoveredFile(const RecoveredFile& file, const std::string& path, const scan::VolumeState& state,
                               platform::Reporter& reporter,
                               const WriteOptions& options) {
    auto [directory, name] = splitOutputPath(path);
    Writer writer(file, state, reporter, options);
    auto dir = Directory::open(directory);
    // "out/" splits into "out" and an empty name, and "out/.." ends in "..": neither names a file.
    // A directory that cannot be opened is reported with its own error instead.
    if (!dir || name.empty() || name == "." || name == "..") {
        // No toDirectory() call follows on this path, so the lines it would have logged, the 0
        // bytes and the error, are produced here.
        reporter.Log("Recovered File Written : " + fileNamePart(path) + " (0 Bytes)", Severity::Detail);
        std::string detail = "Unable to write " + path + " : " +
                             (dir ? std::string("it names a directory, not a file") : dir.error().message);
        reporter.Log("Error : " + detail + options.context, Severity::Error);
        reporter.tell(platform::Severity::Error, "Error during File Recovery (File Record Address : $" +
                                                     platform::hexUpper(file.location) + ")" + "\r\n" + detail +
                                                     "\r\n" + "Unable to continue.");
        // A new WriteResult already has the status Failed, so only the reason is filled in.
        WriteResult result;
        result.reason = detail;
        return result;
    }
    // `dir` lives until this returns, as the staged file inside needs.
    return writer.toDirectory(*dir, name, path);
}

WriteResult writeRecoveredStream(const RecoveredFile& file, int fd, const scan::VolumeState& state,
                                 platform::Reporter& reporter,
                                 const WriteOptions& options) {
    // The descriptor stays the caller's and is not closed here.
    return Writer(file, state, reporter, options).toStream(fd);
}

} // namespace vandrel::recovery
