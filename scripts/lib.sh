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
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt_get ARGS...: apt-get ARGS (as root, or through sudo), its output kept unless it fails. While
# another program holds the package manager's lock (unattended upgrades, a software centre) it
# waits, at most QUORVANE_APT_WAIT seconds (300 by default), then says who holds it.
apt_get() {
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    local limit=${QUORVANE_APT_WAIT:-300} waited=0 out status held
    while :; do
        status=0
        out=$(DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=0 "$@" 2>&1) ||
            status=$?
        [ $status -eq 0 ] && return 0
        held=$(grep -m 1 -E 'Could not get lock|Unable to (acquire|lock)' <<<"$out" |
            sed 's/^E: //') || true
        if [ -z "$held" ]; then
            echo "$out" >&2
            return $status
        fi
        if [ "$waited" -ge "$limit" ]; then
            echo "The package manager is still busy after ${limit} s ($held)." >&2
            echo "Run this again once that program is done, or set QUORVANE_APT_WAIT=SECONDS to" \
                "wait longer." >&2
            return $status
        fi
        [ "$waited" -eq 0 ] &&
            echo "The package manager is busy ($held); waiting for it, at most ${limit} s" >&2
        sleep 5
        waited=$((waited + 5))
    done
}

# A phase of a script: "== NAME" when it starts, and when it ends (at the next phase, or at the
# script's end) how long it took: phase NAME ... phase_end STATUS.
phase() {
    phase_end 0
    QUORVANE_PHASE=$1
    QUORVANE_PHASE_START=$SECONDS
    echo "== $1"
}

phase_end() {
    [ -n "${QUORVANE_PHASE:-}" ] || return 0
    local s=$((SECONDS - QUORVANE_PHASE_START))
    local took="$((s / 60)) min $((s % 60)) s"
    [ "$s" -lt 60 ] && took="$s s"
    if [ "${1:-0}" -eq 0 ]; then
        echo "== $QUORVANE_PHASE: $took"
    else
        echo "== $QUORVANE_PHASE: failed after $took"
    fi
    QUORVANE_PHASE=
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
