#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Screenshots of the window under Xvfb, on the demo volume: during and after a scan, the details
# dialog, the row menu, several files recovered at once, a stopped scan, the volume chooser with
# a long image path, and a dark theme. Written to build/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF -DVANDREL_GUI=ON >/dev/null
cmake --build build
[ -f demo/demo.img ] || { mkdir -p demo; build/tests/fixtures/vandrel-mkfixture demo/demo.img --label DEMO; }
mkdir -p build/screenshots
# The same volume again under the kind of name an evidence image gets, for the chooser.
long=build/screenshots/images/case-2026-117-evidence-disk-laptop-of-the-accounts-department.img
mkdir -p "$(dirname "$long")"
ln -sf "$PWD/demo/demo.img" "$long"
xvfb-run -a -s "-screen 0 1280x1024x24" build/src/vandrel --screenshots build/screenshots demo/demo.img "$long"
ls build/screenshots
