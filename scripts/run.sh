#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds Vandrel and scans a volume: the one named (a block device, an image, or IMAGE@N), or a
# demo image with deleted files, built on first run under demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF -DVANDREL_GUI=ON >/dev/null
cmake --build build
volume="${1:-}"
if [ -z "$volume" ]; then
  volume=demo/demo.img
  if [ ! -f "$volume" ]; then
    mkdir -p demo
    build/tests/fixtures/vandrel-mkfixture "$volume" --label DEMO
  fi
fi
if [ -x build/src/vandrel ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/src/vandrel "$volume"
fi
[ -x build/src/vandrel ] && echo "No display: showing the command-line scan of $volume instead of the window." >&2
exec build/src/vandrel-cli scan "$volume" --paths
