#!/usr/bin/env bash
# Builds and tests the module beyond the main GCC/x86-64 build:
#   clang-libc++   clang with libc++ (the macOS standard library), full suite
#   aarch64        cross build with Debian's aarch64 compiler, tests under
#                  qemu-user against Debian's arm64 CPython (unpacked into a
#                  private sysroot, never installed)
#   python-3.x     the full suite on every other CPython 3.10+ under pyenv
#   compile-*      compile checks for macOS arm64 / x86-64 (zig) and Windows
#                  x86-64 (mingw-w64)
#   platform-twins the platform layer's builtins against its portable twins
#   native-windows the native test program under wine (tools/native_tests.sh)
# Each step prints pass or fail and its time; the exit status is non-zero when
# a step fails. Missing tools are installed (apt-get / pip) on first use.
#
#   tools/check_platforms.sh [step...]      # default: every step
#
# AARCH64_TESTS selects the tests run under qemu (pytest arguments; default: a
# subset that covers the processor-specific code; "all" runs the whole suite).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
OUT="$ROOT/build/platforms"
mkdir -p "$OUT"
JOBS="${JOBS:-2}"
PY="${PYTHON:-python3}"

log() { printf '%s\n' "$*" >&2; }

need_apt() {  # need_apt <command-or-path> <package> ...
    local missing=()
    while [ $# -gt 1 ]; do
        if ! { command -v "$1" >/dev/null 2>&1 || [ -e "$1" ]; }; then missing+=("$2"); fi
        shift 2
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

need_pip() {  # need_pip <module> <distribution>
    "$PY" -c "import $1" 2>/dev/null || "$PY" -m pip install -q "$2"
}

need_build_tools() {
    command -v cmake >/dev/null && command -v ninja >/dev/null || "$PY" -m pip install -q cmake ninja
}

# Runs pytest quietly and prints its summary line.
run_pytest() {  # run_pytest <log> <python command...> -- <pytest args...>
    local logf="$1" rc
    shift
    "$@" > "$logf" 2>&1
    rc=$?
    grep -E '^(=+ )?[0-9]+ (passed|failed)|error' "$logf" | tail -n 1 | sed 's/^=* *//; s/ *=*$//' >&2
    [ $rc -ne 0 ] && tail -n 30 "$logf" >&2
    return $rc
}

# ---- clang + libc++ ------------------------------------------------------------

step_clang_libcxx() {
    need_apt clang++ clang /usr/lib/llvm-14/include/c++/v1/vector libc++-dev /usr/lib/llvm-14/lib/libc++abi.so libc++abi-dev || return 1
    need_build_tools
    local b="$OUT/clang-libcxx"
    cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_SHARED_LINKER_FLAGS="-stdlib=libc++" \
        -DPython_EXECUTABLE="$(command -v "$PY")" > "$b.log" 2>&1 &&
        cmake --build "$b" -j "$JOBS" >> "$b.log" 2>&1 || { tail -n 40 "$b.log" >&2; return 1; }
    # The output is taken whole first: with pipefail, grep -q closing the
    # pipe early could fail the check on a match.
    local libs
    libs="$(ldd "$b"/lorvex_native*.so)" || return 1
    if [[ "$libs" != *libc++* ]]; then
        log "the module is not linked against libc++"
        return 1
    fi
    PYTHONPATH="$b" run_pytest "$b.pytest.log" "$PY" -m pytest -q -p no:cacheprovider
}

# ---- aarch64 under qemu ----------------------------------------------------------

AARCH64_PACKAGES="gcc-12-base libacl1 libbz2-1.0 libc6 libcom-err2 libcrypt1 libdb5.3 libexpat1 libffi8
libgcc-s1 libgdbm-compat4 libgdbm6 libgssapi-krb5-2 libk5crypto3 libkeyutils1 libkrb5-3 libkrb5support0
liblzma5 libmd0 libncursesw6 libnsl2 libpcre2-8-0 libpython3.11 libpython3.11-dev libpython3.11-minimal
libpython3.11-stdlib libreadline8 libselinux1 libsqlite3-0 libssl3 libstdc++6 libtinfo6 libtirpc-common
libtirpc3 libuuid1 libzstd1 media-types python3.11-minimal readline-common zlib1g"
AARCH64_TEST_DEPS="pytest hypothesis msgpack regex numpy networkx tqdm"
AARCH64_SUBSET="tests/test_ranking_vectors.py tests/test_digest.py tests/test_segment.py tests/test_bm25.py
tests/test_code_symbols.py tests/test_code_lexical.py tests/test_msgpack.py tests/test_msgpack_tree.py
tests/test_sentence_codecs.py tests/test_hash_store.py tests/test_module.py tests/test_corpus_msgpack.py"

# The arm64 interpreter and its libraries, from Debian's archive, unpacked
# into a sysroot. A private apt state keeps the host's package database as it is.
aarch64_sysroot() {
    local a="$OUT/aarch64" sysroot="$OUT/aarch64/sysroot"
    [ -x "$sysroot/usr/bin/python3.11" ] && [ -e "$sysroot/usr/include/python3.11/Python.h" ] && return 0
    mkdir -p "$a/apt/lists/partial" "$a/apt/cache/archives/partial" "$a/debs"
    touch "$a/apt/status"
    local opts=(-o "Dir::State=$a/apt" -o "Dir::State::Lists=$a/apt/lists" -o "Dir::State::status=$a/apt/status"
        -o "Dir::Cache=$a/apt/cache" -o APT::Architecture=arm64 -o "APT::Architectures::=arm64"
        -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    apt-get -qq "${opts[@]}" update > "$a/apt.log" 2>&1 || { tail "$a/apt.log" >&2; return 1; }
    local p pkgs=()
    for p in $AARCH64_PACKAGES; do pkgs+=("$p:arm64"); done
    (cd "$a/debs" && apt-get -qq "${opts[@]}" download "${pkgs[@]}") >> "$a/apt.log" 2>&1 || { tail "$a/apt.log" >&2; return 1; }
    rm -rf "$sysroot.tmp" && mkdir -p "$sysroot.tmp"
    for p in "$a"/debs/*.deb; do dpkg -x "$p" "$sysroot.tmp" || return 1; done
    rm -rf "$sysroot" && mv "$sysroot.tmp" "$sysroot"
}

aarch64_site() {
    local site="$OUT/aarch64/site"
    [ -e "$site/.done" ] && return 0
    rm -rf "$site"
    "$PY" -m pip install -q --target "$site" --implementation cp --python-version 3.11 \
        --platform manylinux2014_aarch64 --platform manylinux_2_28_aarch64 --only-binary=:all: \
        $AARCH64_TEST_DEPS > "$OUT/aarch64/pip.log" 2>&1 || { tail "$OUT/aarch64/pip.log" >&2; return 1; }
    touch "$site/.done"
}

step_aarch64() {
    need_apt aarch64-linux-gnu-g++ g++-aarch64-linux-gnu qemu-aarch64 qemu-user || return 1
    need_build_tools
    aarch64_sysroot && aarch64_site || return 1
    local a="$OUT/aarch64" sysroot="$OUT/aarch64/sysroot" b="$OUT/aarch64/build"
    cat > "$a/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
EOF
    # The interpreter runs under qemu: sys.executable is a script that starts
    # it there again, so that the tests can start interpreters of their own.
    cat > "$a/python" <<EOF
#!/bin/sh
exec qemu-aarch64 -L "$sysroot" -0 "$a/python" "$sysroot/usr/bin/python3.11" "\$@"
EOF
    chmod +x "$a/python"
    cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$a/toolchain.cmake" \
        -DPython_EXECUTABLE="$(command -v "$PY")" \
        -DPython_INCLUDE_DIR="$sysroot/usr/include/python3.11" \
        -DCMAKE_CXX_FLAGS="-isystem $sysroot/usr/include" \
        -DPython_SOABI=cpython-311-aarch64-linux-gnu > "$b.log" 2>&1 &&
        cmake --build "$b" -j "$JOBS" >> "$b.log" 2>&1 || { tail -n 40 "$b.log" >&2; return 1; }
    [[ "$(file "$b"/lorvex_native*.so)" == *'ARM aarch64'* ]] || { log "not an aarch64 module"; return 1; }
    local tests
    case "${AARCH64_TESTS:-subset}" in
        subset) tests=($AARCH64_SUBSET) ;;
        all) tests=() ;;
        *) tests=($AARCH64_TESTS) ;;
    esac
    PYTHONPATH="$b:$a/site" run_pytest "$b.pytest.log" "$a/python" -m pytest -q -p no:cacheprovider "${tests[@]}"
}

# ---- other interpreters -------------------------------------------------------------

TEST_DEPS="pytest hypothesis msgpack regex numpy networkx tqdm"

interpreters() {  # pyenv CPython 3.10+ other than the one running this script
    local mine v
    mine="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    for v in "$HOME"/.pyenv/versions/3.*; do
        [ -x "$v/bin/python3" ] || continue
        "$v/bin/python3" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 10) else 1)' 2>/dev/null || continue
        [ "$("$v/bin/python3" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$mine" ] && continue
        echo "$v/bin/python3"
    done
}

step_python() {  # step_python <interpreter>
    local exe="$1" ver venv b
    need_build_tools
    ver="$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    venv="$OUT/venv-$ver" b="$OUT/py-$ver"
    if [ ! -e "$venv/.done" ]; then
        rm -rf "$venv"
        "$exe" -m venv "$venv" && "$venv/bin/python" -m pip install -q $TEST_DEPS > "$venv.log" 2>&1 ||
            { tail "$venv.log" >&2; return 1; }
        touch "$venv/.done"
    fi
    cmake -S . -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$venv/bin/python" > "$b.log" 2>&1 &&
        cmake --build "$b" -j "$JOBS" >> "$b.log" 2>&1 || { tail -n 40 "$b.log" >&2; return 1; }
    PYTHONPATH="$b" run_pytest "$b.pytest.log" "$venv/bin/python" -m pytest -q -p no:cacheprovider
}

# ---- compile checks for targets that cannot run here ---------------------------------

SOURCES() { find src -name '*.cpp' | sort; }

# Python headers for another platform: the host's headers (they are the same
# on every platform) with a pyconfig.h describing the target.
cross_python_headers() {  # cross_python_headers <dir> macos|windows
    local dir="$1" inc
    inc="$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
    # Python.h includes "pyconfig.h" from its own directory: copy them all.
    rm -rf "$dir" && mkdir -p "$dir" && cp -r "$inc"/. "$dir"/ && rm "$dir/pyconfig.h"
    case "$2" in
        macos)
            # A macOS build's pyconfig.h differs in feature macros only; the
            # host's is close enough for a compile check, minus the Linux-only ones.
            sed -e '/HAVE_LINUX_/d' -e '/HAVE_EPOLL/d' -e '/HAVE_SYS_SENDFILE_H/d' \
                "$inc/pyconfig.h" > "$dir/pyconfig.h" ;;
        windows)
            cat > "$dir/pyconfig.h" <<'EOF'
/* Windows x86-64 (as the CPython Windows build's pyconfig.h defines it). */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define Py_WIN_WIDE_FILENAMES
#define PY_SUPPORT_TIER 1
#define Py_ENABLE_SHARED 1
#include <io.h>
#include <basetsd.h>
#include <stdio.h>
#include <float.h>
#define HAVE_SSIZE_T 1
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define ALIGNOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_LARGEFILE_SUPPORT
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#define HAVE_STDARG_PROTOTYPES
#define HAVE_PROTOTYPES
#define HAVE_WCHAR_H 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_PROCESS_H 1
#define HAVE_DIRECT_H 1
#define HAVE_IO_H 1
#define HAVE_CLOCK 1
#define HAVE_STRFTIME 1
#define HAVE_DYNAMIC_LOADING
#define HAVE_FTIME
#define HAVE_GETPEERNAME
#define HAVE_MKTIME
#define HAVE_PUTENV
#define HAVE_SETVBUF
#define HAVE_TZNAME
#define HAVE_COPYSIGN 1
#define HAVE_ROUND 1
#define HAVE_HYPOT 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#define PLATFORM "win32"
#define USE_SOCKET
#define Py_IS_NAN _isnan
#define Py_IS_INFINITY(X) (!_finite(X) && !_isnan(X))
#define Py_IS_FINITE(X) _finite(X)
#define WORD_BIT 32
#define PY_BUILTIN_HASHLIB_HASHES "md5,sha1,sha256,sha512,sha3,blake2"
#define PYTHONPATH L".\\DLLs;.\\lib"
#define HAVE_DECLSPEC_DLL

#endif
EOF
            ;;
    esac
}

compile_all() {  # compile_all <log> <compiler command...>: every source, JOBS at a time
    local logf="$1" f n=0 bad
    shift
    rm -rf "$logf.d" && mkdir -p "$logf.d"
    for f in $(SOURCES); do
        n=$((n + 1))
        ("$@" -c "$f" -o "$logf.d/$n.o" > "$logf.d/$n.log" 2>&1 || echo "FAILED: $f" >> "$logf.d/$n.log") &
        while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
    done
    wait
    cat "$logf.d"/*.log > "$logf" 2>/dev/null
    rm -rf "$logf.d"
    bad=$(grep -c '^FAILED: ' "$logf")
    log "$((n - bad))/$n sources compile"
    [ "$bad" -eq 0 ] && return 0
    grep -E 'error|FAILED' "$logf" | head -n 30 >&2
    return 1
}

CROSS_FLAGS=(-std=c++20 -O0 -Isrc -ffp-contract=off -fno-fast-math -Wall -Wextra -Wno-missing-field-initializers -Wno-cast-function-type)

step_compile_macos() {  # step_compile_macos aarch64|x86_64
    need_pip ziglang ziglang || return 1
    local d="$OUT/macos-headers"
    cross_python_headers "$d" macos
    compile_all "$OUT/compile-macos-$1.log" "$PY" -m ziglang c++ -target "$1-macos" "${CROSS_FLAGS[@]}" -isystem "$d"
}

step_compile_windows() {
    need_apt x86_64-w64-mingw32-g++ g++-mingw-w64-x86-64 || return 1
    local d="$OUT/windows-headers"
    cross_python_headers "$d" windows
    compile_all "$OUT/compile-windows-x86_64.log" x86_64-w64-mingw32-g++-posix "${CROSS_FLAGS[@]}" -isystem "$d"
}

# The platform layer's builtins against its portable twins (the code a
# compiler without those builtins gets): same results on many inputs.
step_platform_twins() {
    local d="$OUT/twins" a b
    mkdir -p "$d"
    g++ -std=c++20 -O2 -ffp-contract=off -Wall -Wextra -Werror -Isrc tools/platform_twins.cpp -o "$d/builtins" &&
        g++ -std=c++20 -O2 -ffp-contract=off -Wall -Wextra -Werror -Isrc -DLVX_PLATFORM_GENERIC tools/platform_twins.cpp -o "$d/generic" ||
        return 1
    a="$("$d/builtins")" && b="$("$d/generic")" || return 1
    log "builtins $a, portable $b"
    [ "$a" = "$b" ]
}

step_native_windows() {
    if [ ! -x tools/native_tests.sh ]; then
        log "tools/native_tests.sh is not in this tree"
        return 1
    fi
    tools/native_tests.sh windows > "$OUT/native-windows.log" 2>&1
    local rc=$?
    tail -n 3 "$OUT/native-windows.log" >&2
    return $rc
}

# ---- driver ---------------------------------------------------------------------------

FAILED=()
step() {  # step <name> <function> [args...]
    local name="$1" start rc
    shift
    start=$(date +%s)
    log "== $name"
    "$@"
    rc=$?
    printf '%-18s %s  %4d s\n' "$name" "$([ $rc -eq 0 ] && echo pass || echo FAIL)" "$(($(date +%s) - start))"
    [ $rc -ne 0 ] && FAILED+=("$name")
    return 0
}

want() { [ ${#SELECTED[@]} -eq 0 ] || printf '%s\n' "${SELECTED[@]}" | grep -qx "$1"; }
SELECTED=("$@")
T0=$(date +%s)

want clang-libc++ && step clang-libc++ step_clang_libcxx
want aarch64 && step aarch64 step_aarch64
for exe in $(interpreters); do
    v="$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    want "python-$v" && step "python-$v" step_python "$exe"
done
want platform-twins && step platform-twins step_platform_twins
want compile-macos-arm64 && step compile-macos-arm64 step_compile_macos aarch64
want compile-macos-x86_64 && step compile-macos-x86_64 step_compile_macos x86_64
want compile-windows && step compile-windows step_compile_windows
want native-windows && step native-windows step_native_windows

printf '%-18s %s  %4d s\n' "all" "$([ ${#FAILED[@]} -eq 0 ] && echo pass || echo FAIL)" "$(($(date +%s) - T0))"
[ ${#FAILED[@]} -eq 0 ] || { log "failed: ${FAILED[*]}"; exit 1; }
