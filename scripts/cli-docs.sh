#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the man page's options and the bash completion anew from the command line's table of
# options (src/cli/options.cpp); a test fails while they differ from it.
#   bash scripts/cli-docs.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target vandrel-cli-docs >/dev/null
docs="$build/src/vandrel-cli-docs"
"$docs" --bash-completion > packaging/vandrel-cli.bash-completion
"$docs" --man packaging/vandrel-cli.1 > packaging/vandrel-cli.1.new
mv packaging/vandrel-cli.1.new packaging/vandrel-cli.1
