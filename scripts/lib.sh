# Shared by the scripts: install what the build needs when it is missing.
# shellcheck shell=bash

QUORVANE_PACKAGES=(cmake g++ make pkg-config qt6-base-dev qt6-serialport-dev libsystemd-dev libc-ares-dev)

# ensure_packages PKG...: installs the packages that are not installed yet (needs root or sudo).
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build_jobs() { nproc 2>/dev/null || echo 2; }

# build_release TARGET...: the targets, built in Release in build/release (configured there the
# first time only). Skipped when nothing the build reads changed since they were last built,
# so a start costs no time; a build shows its progress on standard error.
build_release() {
    local build=$root/build/release
    local stamp=$build/.built-$(IFS=-; echo "$*")
    if [ -f "$stamp" ] && [ -z "$(find "$root/CMakeLists.txt" "$root/src" "$root/tools" \
        "$root/packaging" "$root/docs" -newer "$stamp" -print -quit 2>/dev/null)" ]; then
        return 0
    fi
    ensure_packages "${QUORVANE_PACKAGES[@]}"
    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
        export CCACHE_BASEDIR=$root
    fi
    if [ ! -f "$build/CMakeCache.txt" ]; then
        echo "== configuring $build (once)" >&2
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF \
            "${launcher[@]}" >/dev/null
    fi
    echo "== building $* in $build" >&2
    local args=()
    local t
    for t in "$@"; do args+=(--target "$t"); done
    # The make tool's progress lines, one a step: a first build takes minutes.
    if ! cmake --build "$build" -j "$(build_jobs)" "${args[@]}" 2>&1 | tee "$build/build.log" |
        { grep --line-buffered -E '^\[ *[0-9]+%\]' || true; } >&2; then
        tail -n 40 "$build/build.log" >&2
        echo "the build failed (the whole output: $build/build.log)" >&2
        return 1
    fi
    touch "$stamp"
}
