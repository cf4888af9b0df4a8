#!/usr/bin/env bash
# Installs what building and testing Tarnel needs on Debian 12, when it is missing.
# As root it installs with apt-get; otherwise it prints the one line to run and stops.
set -euo pipefail

packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev libgtest-dev libgmock-dev
          fonts-wqy-microhei xvfb xauth iproute2 util-linux hostname
          clang-format clang-tidy dpkg-dev file desktop-file-utils clang libclang-rt-14-dev ccache help2man)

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
