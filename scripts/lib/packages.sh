# Debian packages of the build and their installation; sourced by
# scripts/test and scripts/demo.

# The native build, its tests included (the build configures GoogleTest).
NATIVE_PACKAGES=(cmake g++ make libgtest-dev libgmock-dev googletest)
# The two Windows builds and the tests under wine64.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64
                  binutils-mingw-w64-i686 wine64 xvfb xauth)

# Installs those of the given packages that are missing: one apt-get update,
# then one apt-get install. Needs root when anything is missing.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "== installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q >/dev/null || return 1
        apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null || return 1
    fi
}
