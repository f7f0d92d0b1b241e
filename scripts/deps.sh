#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libp11-kit-dev libpcsclite-dev zlib1g-dev
  libssl-dev
  googletest libgtest-dev
  opensc openssl
  pcscd vsmartcard-vpcd python3 python3-pykcs11
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  # Linux i386
  gcc-multilib g++-multilib lib32z1-dev libgtest-dev:i386 libpcsclite-dev:i386 libssl-dev:i386
  # Windows x64 and x86: cross compilers, zlib, wine (64 and 32 bit)
  mingw-w64 libz-mingw-w64-dev wine wine64 wine32:i386
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
