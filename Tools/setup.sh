#!/usr/bin/env bash
# Installs the Debian packages that building and testing need and that this
# machine lacks (apt-get, as root). Safe to run again: it installs nothing
# when everything is present.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld llvm libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev gdb
          qemu-system-x86 sigrok-cli gtkwave)
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
