#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Screenshots of the window under Xvfb: during and after a scan of the demo volume, and the
# details dialog of the first listed file. Written to build/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF -DVANDREL_GUI=ON >/dev/null
cmake --build build
[ -f demo/demo.img ] || { mkdir -p demo; build/tests/fixtures/vandrel-mkfixture demo/demo.img --label DEMO; }
mkdir -p build/screenshots
xvfb-run -a -s "-screen 0 1280x1024x24" build/src/vandrel --screenshots build/screenshots demo/demo.img
ls build/screenshots
