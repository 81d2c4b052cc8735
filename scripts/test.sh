#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds Vandrel with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then
# the Windows build of the command line under Wine, a short run of each fuzz target and a short
# mutation campaign.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# One build serves the tests and the fuzz targets: clang (libFuzzer needs it), with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage in every object, so the sources compile once.
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_SANITIZE=ON \
  -DVANDREL_FUZZ=ON -DVANDREL_TESTS=ON -DVANDREL_WERROR=ON >/dev/null
cmake --build build-asan
(cd build-asan && ctest --output-on-failure -j "$(nproc)" "$@")
# The Windows build of the command line, under Wine, against this build.
bash scripts/test-windows.sh build-asan
# A short run of every fuzz target over its seeds, from the same build.
FUZZ_BUILD=build-asan bash fuzz/run.sh 8
# A short mutation campaign: damaged copies of every fixture geometry through the real binary.
bash scripts/mutate.sh 3 build-asan
