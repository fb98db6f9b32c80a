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

# One query for the whole list: a query per package took seconds on a busy
# machine. A package that is not installed is missing from the output or
# listed with another status.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
