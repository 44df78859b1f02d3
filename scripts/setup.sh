#!/usr/bin/env bash
# Installs what ORVANE needs from Debian's packages (only what is missing) and
# builds it into build/. Safe to run again: a second run only rebuilds.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev
  libinsighttoolkit5-dev
  libnifti2-dev libznz-dev zlib1g-dev
  xvfb xauth
  openmpi-bin libopenmpi-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${ORVANE_BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR" -j "$(nproc)"
echo "Built $("$BUILD_DIR/bin/orvane-cli" --version): the programs are in $BUILD_DIR/bin (orvane-cli, ORVANE),"
echo "the stand-ins for flirt, DemonsRegistration, FieldComposer and MhaToRaw in $BUILD_DIR/libexec/orvane"
echo "(used only when no such tool is on PATH). Install with: cmake --install $BUILD_DIR --prefix DIR"
