#!/usr/bin/env bash
# Installs what building and testing Tarnel needs on Debian 12, when it is missing.
# As root it installs with apt-get; otherwise it prints the one line to run and stops.
#   setup.sh          what scripts/test.sh needs
#   setup.sh check    and what scripts/check.sh needs besides (Debian's ansible-core, for the role's test)
#   setup.sh windows  only what the Windows build and its tests under Wine need (scripts/windows.sh,
#                     scripts/windows_test.sh): MinGW-w64 (posix threads), Wine, NSIS, zip, Xvfb; the Linux
#                     build and tests need none of it
set -euo pipefail

if [ "${1:-}" = windows ]; then
  packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
            wine64 nsis zip xvfb xauth xz-utils cmake ninja-build qt6-base-dev qt6-base-dev-tools libgtest-dev
            ccache fonts-wqy-microhei iproute2 util-linux imagemagick libsodium-dev minisign dpkg-dev make autoconf
            automake libtool)
else
  packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev libgtest-dev libgmock-dev
            libssl-dev libsodium-dev minisign fonts-wqy-microhei xvfb xauth iproute2 util-linux hostname
            clang-format clang-tidy dpkg-dev file desktop-file-utils clang libclang-rt-14-dev ccache help2man
            nftables)
  if [ "${1:-}" = check ]; then
    packages+=(ansible-core)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root, then run this command again:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
