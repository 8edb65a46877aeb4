#!/usr/bin/env bash
# Builds and runs the native unit tests of the core library (tests/native,
# doctest; no interpreter involved).
#
#   tools/native_tests.sh host      # native build, run directly (default)
#   tools/native_tests.sh windows   # mingw-w64 cross build, run under wine
#
# Extra arguments go to the test program (doctest options, e.g. -s or
# -tc="positioned*"). Missing tools are installed with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-host}"
[ $# -gt 0 ] && shift

need_packages() {  # need_packages <command-or-file> <package>...
  local missing=()
  while [ $# -gt 1 ]; do
    if ! { command -v "$1" >/dev/null 2>&1 || [ -e "$1" ]; }; then missing+=("$2"); fi
    shift 2
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

step() {  # step <name> <command...>: runs it and prints pass/fail with its time
  local name="$1" start end rc=0
  shift
  start=$(date +%s.%N)
  "$@" || rc=$?
  end=$(date +%s.%N)
  printf '%s: %s (%.1f s)\n' "$name" "$([ $rc -eq 0 ] && echo pass || echo fail)" "$(echo "$end - $start" | bc)"
  return $rc
}

case "$mode" in
host)
  need_packages cmake cmake ninja ninja-build /usr/include/doctest/doctest.h doctest-dev bc bc
  out=build/native-host
  step "native tests, host: build" bash -c "cmake -S . -B $out -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLORVEX_MODULE=OFF -DLORVEX_NATIVE_TESTS=ON >/dev/null && cmake --build $out -j2 >/dev/null"
  step "native tests, host: run" "$out/lorvex_native_tests" "$@"
  ;;
windows)
  need_packages cmake cmake ninja ninja-build /usr/include/doctest/doctest.h doctest-dev bc bc \
    x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix wine wine
  out=build/native-windows
  # doctest is header-only; give the cross compiler its header alone (not
  # the host's /usr/include, whose C library headers would shadow mingw's).
  mkdir -p "$out/include/doctest"
  cp -u /usr/include/doctest/doctest.h "$out/include/doctest/"
  step "native tests, windows: build" bash -c "cmake -S . -B $out -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix \
    -DCMAKE_EXE_LINKER_FLAGS='-static -static-libgcc -static-libstdc++' \
    -DLORVEX_MODULE=OFF -DLORVEX_NATIVE_TESTS=ON -DLORVEX_DOCTEST_INCLUDE_DIR=$PWD/$out/include >/dev/null \
    && cmake --build $out -j2 >/dev/null"
  export WINEPREFIX="$PWD/$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine_cmd=wine
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    step "native tests, windows: wine prefix" bash -c "$wine_cmd wineboot --init >/dev/null 2>&1; wineserver -w"
  fi
  step "native tests, windows: run under wine" "$wine_cmd" "$out/lorvex_native_tests.exe" "$@"
  ;;
*)
  echo "usage: $0 [host|windows] [test options...]" >&2
  exit 2
  ;;
esac
