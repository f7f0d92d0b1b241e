#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libp11-kit-dev libpcsclite-dev zlib1g-dev
  libgcrypt20-dev
  googletest libgtest-dev
  opensc openssl
  pcscd vsmartcard-vpcd python3 python3-pykcs11
  # the clients of the end-to-end client tests
  p11-kit p11-kit-modules gnutls-bin libnss3-tools openssh-client openssh-server util-linux
  openjdk-17-jdk-headless libengine-pkcs11-openssl
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  # Linux i386
  gcc-multilib g++-multilib lib32z1-dev libgtest-dev:i386 libpcsclite-dev:i386
  # Windows x64 and x86: cross compilers, zlib, libgcrypt, wine (64 and 32 bit)
  mingw-w64 libz-mingw-w64-dev libgcrypt-mingw-w64-dev wine wine64 wine32:i386
)

SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# OpenSSL 3's PKCS#11 provider is not in bookworm itself: it comes from
# bookworm-backports (a sources.list.d entry of its own, pinned low by apt,
# so nothing else is taken from it). Only its client test is skipped where
# it cannot be had.
if ! dpkg-query -W -f='${Status}' pkcs11-provider 2>/dev/null | grep -q 'install ok installed'; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ "$codename" = bookworm ]; then
    backports=/etc/apt/sources.list.d/vort-backports.sources
    if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
      printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
        'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $SUDO tee "$backports" >/dev/null
    fi
    $SUDO apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports \
      pkcs11-provider || echo "pkcs11-provider could not be installed: its client test is skipped"
  else
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends pkcs11-provider ||
      echo "pkcs11-provider could not be installed: its client test is skipped"
  fi
fi

# libgcrypt for Linux i386: libgcrypt20-dev:i386 and libgpg-error-dev:i386
# conflict with the host's development packages, so they are unpacked (not
# installed) into build/deps/i386, where the i386 toolchain looks.
i386_root=$(cd "$(dirname "$0")/.." && pwd)/build/deps/i386
if [ ! -f "$i386_root/usr/lib/i386-linux-gnu/libgcrypt.a" ] ||
   [ ! -f "$i386_root/usr/lib/i386-linux-gnu/libgpg-error.a" ]; then
  echo "Unpacking the i386 libgcrypt development files into $i386_root"
  debs=$(mktemp -d)
  # apt fetches as its own user, which must be able to write there.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$debs"; fi
  fetch() { (cd "$debs" && apt-get download -qq libgcrypt20-dev:i386 libgpg-error-dev:i386); }
  fetch || { $SUDO apt-get update -qq && fetch; }
  mkdir -p "$i386_root"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$i386_root"; done
  rm -rf "$debs"
fi
