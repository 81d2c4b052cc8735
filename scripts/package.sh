#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package from a Release build (cpack -G DEB) and checks its desktop entry and
# AppStream metainfo. With --install (CI, as root): installs it with apt-get, then runs the
# installed vandrel-cli --version and a scan of a fixture volume from /usr/bin.
#   bash scripts/package.sh [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVANDREL_TESTS=OFF -DVANDREL_WERROR=ON >/dev/null
cmake --build build-package
rm -f build-package/vandrel_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls build-package/vandrel_*.deb)
echo "built $deb"
dpkg-deb -f "$deb" Package Version Depends
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
dpkg-deb -x "$deb" "$staging"
desktop-file-validate "$staging/usr/share/applications/org.vandrel.Vandrel.desktop"
appstreamcli validate --no-net --pedantic "$staging/usr/share/metainfo/org.vandrel.Vandrel.metainfo.xml"
[ "${1:-}" = "--install" ] || exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
for _ in $(seq 1 60); do
  $sudo fuser /var/lib/dpkg/lock-frontend >/dev/null 2>&1 || break
  sleep 5
done
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" >/dev/null
/usr/bin/vandrel-cli --version
/usr/bin/vandrel --version
image="$staging/fixture.img"
build-package/tests/fixtures/vandrel-mkfixture "$image" >/dev/null
rows=$(/usr/bin/vandrel-cli scan "$image" --paths 2>/dev/null | tail -n +2 | wc -l)
expected=$(awk -F'\t' 'NR > 1 && $2 == 1 && $3 == 0 && $4 == 0 && $10 == ""' "$image.manifest.tsv" | wc -l)
echo "installed vandrel-cli scan: $rows rows, the manifest lists $expected deleted files"
[ "$rows" -eq "$expected" ]
