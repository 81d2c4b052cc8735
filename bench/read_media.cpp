// SPDX-License-Identifier: Apache-2.0
// The floor for reading through a container: the whole media read once, in order, through the
// same library and layers a scan uses, and nothing done with the bytes.
//   vandrel-bench-read IMAGE
#include "image/source.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vandrel-bench-read IMAGE\n");
        return 2;
    }
    auto media = vandrel::image::openSource(argv[1]);
    if (!media) {
        std::fprintf(stderr, "%s\n", media.error().message.c_str());
        return 1;
    }
    (*media)->adviseSequential();
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t read = 0;
    for (std::uint64_t at = 0; at < (*media)->size();) {
        const std::size_t got = (*media)->readAt(at, buffer);
        if (got == 0) {
            std::fprintf(stderr, "unreadable at %llu\n", static_cast<unsigned long long>(at));
            return 1;
        }
        at += got;
        read += got;
    }
    std::printf("%llu bytes\n", static_cast<unsigned long long>(read));
    return 0;
}
