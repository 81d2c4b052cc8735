// SPDX-License-Identifier: Apache-2.0
// The test run's set-up: builds every fixture image once, for all the tests to share.
#include "fixture_set.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vandrel-fixture-cache DIR\n");
        return 2;
    }
    try {
        vandrel::testing::buildFixtureCache(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vandrel-fixture-cache: %s\n", e.what());
        return 1;
    }
    return 0;
}
