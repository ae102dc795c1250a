#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Klov needs.
# Safe to run again: it only asks apt when something is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git clang-19 libclang-rt-19-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsodium-dev libargon2-dev libsqlite3-dev
  nlohmann-json3-dev libcpp-httplib-dev libtbb-dev libboost-dev
  libsdl2-dev libimgui-dev libfreetype-dev libpng-dev libgl-dev
  xvfb xauth libgl1-mesa-dri xdotool xclip x11-utils curl
  llvm-19 xdg-utils libxcb1-dev
  fonts-dejavu-core fonts-droid-fallback
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
