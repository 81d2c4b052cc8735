#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cross-builds the libyal libraries the Linux build reads containers with (libbfio, libewf, libvhdi,
# libvmdk, libqcow, libbde, libvshadow), from Debian bookworm's sources, as static libraries for
# 64-bit Windows with MinGW-w64, into a cache that a CMake build finds through PREFIX/lib/pkgconfig.
# Does nothing when the cache holds them all. A library that cannot be fetched or built is left out
# and named at the end; the run fails only when libbfio, or every other library, is missing.
#   bash scripts/windows-libs.sh [PREFIX]   (default $VANDREL_WINDOWS_LIBS, else ~/.cache/vandrel/windows-libs)
set -euo pipefail
script=$(realpath "$0")
prefix=$(realpath -m "${1:-${VANDREL_WINDOWS_LIBS:-$HOME/.cache/vandrel/windows-libs}}")
triple=x86_64-w64-mingw32
libraries=(libbfio libewf libvhdi libvmdk libqcow libbde libvshadow)
stamp=$prefix/windows-libs.stamp
# Any change to how they are built rebuilds them all.
recipe=$(sha256sum <"$script" | cut -d' ' -f1)

# The stamp: "recipe HASH", then "NAME VERSION" for each library in the cache and "NAME VERSION
# failed" for one whose build failed with this recipe (not tried again until its version changes).
stamped() { # NAME: its version when it is in the cache
  [ -f "$stamp" ] && awk -v n="$1" '$1 == n && NF == 2 { print $2; f = 1 } END { exit !f }' "$stamp"
}
if [ -f "$stamp" ] && [ "$(head -1 "$stamp")" = "recipe $recipe" ]; then
  all=1
  for lib in "${libraries[@]}"; do stamped "$lib" >/dev/null || all=0; done
  if [ "$all" = 1 ]; then
    for lib in "${libraries[@]}"; do echo "$lib $(stamped "$lib"): cached"; done
    exit 0
  fi
elif [ -f "$stamp" ]; then
  # Built another way: none of it is kept.
  rm -rf "$prefix"
elif [ -d "$prefix" ] && [ -n "$(ls -A "$prefix")" ]; then
  echo "windows-libs: $prefix is not empty and holds no stamp of ours: give another directory" >&2
  exit 1
fi
mkdir -p "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/logs"
# Ours from now on, even if this run is cut short.
[ -f "$stamp" ] || echo "recipe $recipe" >"$stamp"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
tools=(gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev pkg-config make
       debian-archive-keyring)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (a CI step, unattended upgrades) may hold the lock: wait for it, not fail.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vandrel-windows-libs.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/sources.list.d" "$work/apt/preferences.d" "$work/apt/lists/partial" \
  "$work/apt/cache/archives/partial" "$work/logs" "$work/results" "$work/shims"
# Bookworm's sources only, through apt settings of our own: the machine's lists and /etc/apt stay
# as they are.
cat >"$work/apt/sources.list.d/bookworm-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
# Downloading as root: the sources land in our work dir, where apt's own user cannot write.
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
             -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
             -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$work/apt/preferences.d"
             -o APT::Sandbox::User=root)
# Without the lists, what the cache holds is still used.
listed=1
apt-get "${apt_options[@]}" -o APT::Update::Error-Mode=any -qq update >"$work/logs/apt-update.log" 2>&1 || listed=0

# zlib (for libewf, libvmdk and libqcow) beside them, and only its static archive: -lz with
# -L PREFIX/lib cannot then end on MinGW's import library for zlib1.dll.
cp "/usr/$triple/lib/libz.a" "$prefix/lib/libz.a"

# The newer libyal sources name Windows headers with capitals (<Synchapi.h>); MinGW's are lower case.
for header in Synchapi Processthreadsapi Threadpoolapiset; do
  echo "#include <${header,,}.h>" >"$work/shims/$header.h"
done

fail() { # NAME VERSION WHY [failed]: a library left out, and whether its build failed
  echo "$1${2:+ $2}: missing ($3)" >"$work/results/$1"
  [ "${4:-}" = failed ] && echo "$1 $2 failed" >"$work/results/$1.failed"
  return 0
}

build() { # NAME VERSION SOURCE-DIR
  local name=$1 version=$2 source=$3 flags=() subdirs dir log=$work/logs/$1.log
  # libbde and libvshadow read through the standalone libbfio, so that a handle made with its API
  # can be given to them. The others open files by name: their own copy of libbfio is theirs to keep
  # (and bookworm's libbfio is older than they accept anyway).
  case $name in
    libbfio) ;;
    libbde|libvshadow) flags+=(--with-libbfio="$prefix") ;;
    *) flags+=(--with-libbfio=no) ;;
  esac
  (
    set -e
    cd "$source"
    # Without -g, and with windows.h lean: parsing it is most of each file's compile time.
    # -mcmodel=small: MinGW's default reaches other objects' functions and data through .refptr
    # pointers in COMDAT sections named after the target, which the linker keeps once per name
    # across all libraries; one library would then call another's private copy after all.
    # Another package's options are ignored quietly.
    ./configure --host=$triple --prefix="$prefix" --enable-static --disable-shared --disable-nls \
      --disable-python --disable-dependency-tracking --disable-option-checking \
      --with-libfuse=no --with-openssl=no --with-libuuid=no "${flags[@]}" \
      CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib \
      CFLAGS="-O2 -mcmodel=small -Werror=implicit-function-declaration" \
      CPPFLAGS="-I$work/shims -DWIN32_LEAN_AND_MEAN" \
      PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$triple/lib/pkgconfig"
    # Only the library and what it is made of: no tools, tests or translations.
    subdirs=$(sed -n '/^SUBDIRS = /,/^$/p' Makefile.am | tr -d '\\' | tr -s ' \t\n' ' ' |
              sed -E "s/^SUBDIRS = //; s/ $name .*/ $name/")
    for dir in $subdirs; do make -j"$(nproc)" -C "$dir"; done
  ) >"$log" 2>&1 || { fail "$name" "$version" "its build failed" failed; return; }
  if [ "$name" = libbde ] || [ "$name" = libvshadow ]; then
    if grep -q "^#define HAVE_LOCAL_LIBBFIO" "$source/common/config.h" ||
       ! grep -qE "libbfio support: +(yes|libbfio)\$" "$log"; then
      fail "$name" "$version" "configure did not take the standalone libbfio" failed; return
    fi
  fi
  # Every libyal library carries its own copies of libcerror, libcdata, libcthreads, libbfio...,
  # each of its own date and API. Linked side by side as they are, the link succeeds and one
  # library silently runs on another's copies, whichever archive comes first on the command line.
  # So each archive becomes one object in which only the library's own names stay global, as a
  # DLL would export them.
  (
    set -e
    cd "$work/$name"
    $triple-ld -r --whole-archive "$source/$name/.libs/$name.a" -o "$name.o"
    $triple-objcopy --wildcard --keep-global-symbol="${name}_*" "$name.o"
    # A COMDAT section is kept once by name across all the libraries: none may be about a private
    # symbol (see -mcmodel=small).
    shared=$(comm -12 <($triple-objdump -h "$name.o" | sed -nE 's/.*COMDAT (\.refptr\.)?([^ ]+).*/\2/p' | sort -u) \
                      <($triple-nm "$name.o" | awk '$2 ~ /^[a-z]$/ { print $3 }' | sort -u))
    if [ -n "$shared" ]; then echo "COMDAT sections of private symbols: ${shared//$'\n'/ }"; exit 1; fi
    rm -f "$prefix/lib/$name.a"
    $triple-ar rcs "$prefix/lib/$name.a" "$name.o"
    make -C "$source/include" install
  ) >>"$log" 2>&1 || { fail "$name" "$version" "its install failed" failed; return; }
  # The standalone libbfio, not a copy: nothing of libbfio's may be defined inside them.
  if [ "$name" = libbde ] || [ "$name" = libvshadow ]; then
    if $triple-nm "$work/$name/$name.o" | grep -qE ' [TDRB] libbfio_'; then
      rm -f "$prefix/lib/$name.a"
      fail "$name" "$version" "it holds a copy of libbfio" failed; return
    fi
  fi
  local requires="" libs="" cflags=""
  case $name in
    libbde|libvshadow)
      requires=libbfio
      # Its header declares the functions that take a libbfio handle only where it sees this.
      cflags="-D${name^^}_HAVE_BFIO=1" ;;
  esac
  grep -q "^#define HAVE_ZLIB 1" "$source/common/config.h" && libs=-lz
  cat >"$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $name $version (Debian bookworm), static, for $triple
Version: ${version%%-*}
Requires: $requires
Libs: -L\${libdir} -l${name#lib} $libs
Cflags: -I\${includedir} $cflags
EOF
  echo "$name $version: built" >"$work/results/$name"
  echo "$name $version" >"$work/results/$name.version"
}

fetch() { # NAME: fetches and unpacks its source; prints VERSION SOURCE-DIR
  local name=$1 dsc orig
  mkdir -p "$work/$name"
  (cd "$work/$name" && apt-get "${apt_options[@]}" -qq source --download-only "$name") \
    >"$work/logs/$name.log" 2>&1 || return 1
  dsc=$(ls "$work/$name"/*.dsc) && orig=$(ls "$work/$name"/*.orig.tar.*) || return 1
  tar -xf "$orig" -C "$work/$name" || return 1
  # Debian's patches are left out: they touch tests on other architectures, the .pc files (which
  # are written here) and how configure finds pkg-config (given here).
  dsc=$(basename "$dsc" .dsc)
  echo "${dsc#*_}" "$(find "$work/$name" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -1)"
}

# Those already in the cache stay, but libbde and libvshadow only beside the libbfio they were built with.
todo=()
for lib in "${libraries[@]}"; do
  cached=0
  if version=$(stamped "$lib"); then
    case $lib in
      libbde|libvshadow) stamped libbfio >/dev/null && cached=1 ;;
      *) cached=1 ;;
    esac
  fi
  if [ "$cached" = 1 ]; then
    echo "$lib $version: cached" >"$work/results/$lib"
    echo "$lib $version" >"$work/results/$lib.version"
  else
    todo+=("$lib")
  fi
done
declare -A version_of source_of
for lib in "${todo[@]}"; do
  if [ "$listed" = 0 ]; then
    cp "$work/logs/apt-update.log" "$work/logs/$lib.log"
    fail "$lib" "" "apt-get update of bookworm's sources failed"
    continue
  fi
  if ! read -r version source < <(fetch "$lib") || [ -z "$source" ]; then
    fail "$lib" "" "its source could not be fetched"
    continue
  fi
  if grep -qx "$lib $version failed" "$stamp" 2>/dev/null; then
    fail "$lib" "$version" "its build failed before with this script" failed
    continue
  fi
  version_of[$lib]=$version source_of[$lib]=$source
done

# Two builds at a time: configure runs on one core, and make's -j fills the gaps.
slots=2
pending=()
launch() { # NAME
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  build "$1" "${version_of[$1]}" "${source_of[$1]}" &
}
bfio_job=""
for lib in "${todo[@]}"; do
  [ -n "${source_of[$lib]:-}" ] || continue
  case $lib in
    libbde|libvshadow) pending+=("$lib") ;;
    libbfio) launch "$lib"; bfio_job=$! ;;
    *) launch "$lib" ;;
  esac
done
if [ -n "$bfio_job" ]; then wait "$bfio_job" || true; fi
for lib in "${pending[@]}"; do
  if [ -f "$work/results/libbfio.version" ]; then
    launch "$lib"
  else
    fail "$lib" "${version_of[$lib]}" "libbfio is missing"
  fi
done
wait

{
  echo "recipe $recipe"
  cat "$work"/results/*.version "$work"/results/*.failed 2>/dev/null || true
} >"$stamp.new"
mv "$stamp.new" "$stamp"
absent=()
for lib in "${libraries[@]}"; do
  cat "$work/results/$lib"
  if [ ! -f "$work/results/$lib.version" ]; then
    absent+=("$lib")
    [ -f "$work/logs/$lib.log" ] && cp "$work/logs/$lib.log" "$prefix/logs/"
  fi
done
[ ${#absent[@]} -eq 0 ] && exit 0
echo "windows-libs: missing ${absent[*]} (logs in $prefix/logs); the Windows build leaves them out"
if [ ! -f "$work/results/libbfio.version" ] || [ $((${#libraries[@]} - ${#absent[@]})) -lt 2 ]; then
  exit 1
fi
