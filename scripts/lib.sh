# Shared by the scripts: install what the build needs when it is missing.
# shellcheck shell=bash

QUORVANE_PACKAGES=(cmake g++ make pkg-config qt6-base-dev qt6-serialport-dev libsystemd-dev)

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
