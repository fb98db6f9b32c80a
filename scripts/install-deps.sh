#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the tests need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ccache libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libimgui-dev libtoml11-dev libfmt-dev zlib1g-dev libzstd-dev liblzma-dev libflac-dev
  libstb-dev libnice-dev libglib2.0-dev libssl-dev libepoxy-dev libgl-dev
  xdelta3 mame-tools coturn iproute2 python3 python3-websockets xvfb xauth
  mesa-vulkan-drivers libvulkan-dev glslang-tools vulkan-validationlayers
  binutils-mipsel-linux-gnu gcc-mipsel-linux-gnu genisoimage
  zip unzip curl tar zenity clang lld libclang-rt-14-dev
  fonts-lato fonts-noto-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
