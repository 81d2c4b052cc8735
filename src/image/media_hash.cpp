// SPDX-License-Identifier: Apache-2.0
#include "image/media_hash.h"

#include "platform/digest.h"

#include <algorithm>
#include <vector>

namespace vandrel::image {

// Feeds one sequential pass over the media to both digests, in pieces of up to 1 MiB. A short read
// is hashed as far as it got, then zeros stand in for one sector and reading resumes after it, so
// finished digests cover exactly size() bytes. If keepGoing returns false, both strings stay
// empty.
MediaHash hashMedia(platform::Volume& media, const std::function<bool(std::uint64_t done)>& keepGoing) {
    MediaHash result;
    platform::Digest md5(platform::DigestKind::Md5), sha1(platform::DigestKind::Sha1);
    media.adviseSequential();
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<std::uint8_t> buffer(kPiece);
    const std::uint64_t size = media.size();
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        const std::size_t got = media.readAt(at, std::span(buffer).first(want));
        md5.update(std::span(buffer).first(got));
        sha1.update(std::span(buffer).first(got));
        at += got;
        // With 512-byte sectors, a read at 0 that yields 1024 bytes marks 1024 to 1535 unreadable
        // and resumes at 1536.
        if (got < want) {
            // One sector unread at a time, hashed as zeros, as acquisition tools fill them.
            const std::uint64_t skip = std::min<std::uint64_t>(media.sectorSize(), size - at);
            result.firstUnreadable = result.firstUnreadable.value_or(at);
            result.unreadableBytes += skip;
            md5.updateZeros(skip);
            sha1.updateZeros(skip);
            at += skip;
        }
        if (!keepGoing(at)) {
            result.stopped = true;
            return result;
        }
    }
    result.md5 = md5.hexDigest();
    result.sha1 = sha1.hexDigest();
    return result;
}

} // namespace vandrel::image
