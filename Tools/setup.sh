#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the benchmarks
# need and that this machine lacks (apt-get: as root, or through sudo), and
# fetches the Linux kernel that the OVMF cases boot. Safe to run again: it
# installs and fetches nothing when everything is present.
set -euo pipefail

packages=(cmake ninja-build g++ clang lld llvm libclang-rt-14-dev libgtest-dev libgmock-dev liblzma-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev gdb
          qemu-system-x86 sigrok-cli gtkwave ovmf uefitool-cli grub-efi-amd64-bin systemd-boot-efi
          valgrind time clang-format-14 python3
          xvfb xauth python3-jsonschema help2man)
# One query for all of them (dpkg -s for each is slow): a
# package is present when dpkg has it installed, not when only its
# configuration files are left. dpkg-query fails when it knows a name not
# at all; the names it does know are still listed.
declare -A installed=()
while read -r status package; do
  if [ "$status" = installed ]; then installed[$package]=1; fi
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [ -n "${installed[$package]:-}" ] || missing+=("$package")
done

# apt-get needs root: as root it runs as it is, otherwise through sudo when
# there is one; without, the missing packages are named and setup stops.
install_missing() {
  local as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup.sh: these packages are missing and installing them needs root (no sudo here):" >&2
      echo "  apt-get install ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo DEBIAN_FRONTEND=noninteractive)
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
if [ "${#missing[@]}" -gt 0 ]; then
  install_missing
fi

# Debian's cloud kernel for the OVMF cases (Ovmf/README.md): the package that
# holds vmlinuz is unpacked into a cache folder, not installed. The tests
# read it from the same path (BRISEL_LINUX_KERNEL in Ovmf/CMakeLists.txt).
# When it cannot be fetched, only the kernel cases fail (and say why).
kernel_cache="${BRISEL_CACHE:-${HOME}/.cache/brisel}/linux"

# The versioned package that the metapackage depends on.
kernel_package() {
  apt-cache depends linux-image-cloud-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-cloud-amd64\)$/\1/p' | head -n 1
}

fetch_kernel() {
  local package work vmlinuz
  package=$(kernel_package)
  if [ -z "$package" ]; then
    apt-get update || return 1
    package=$(kernel_package)
  fi
  [ -n "$package" ] || return 1
  echo "fetching the kernel: ${package}"
  work=$(mktemp -d) || return 1
  chmod 755 "$work"  # apt-get download writes as its own user
  (cd "$work" && apt-get download "$package") &&
    dpkg-deb -x "$work"/"${package}"_*.deb "$work/root" &&
    vmlinuz=$(ls "$work"/root/boot/vmlinuz-* | head -n 1) &&
    mkdir -p "$kernel_cache" &&
    cp "$vmlinuz" "${kernel_cache}/vmlinuz.tmp" &&
    basename "$vmlinuz" >"${kernel_cache}/version" &&
    mv "${kernel_cache}/vmlinuz.tmp" "${kernel_cache}/vmlinuz"
  local status=$?
  rm -rf "$work"
  return $status
}

if [ ! -f "${kernel_cache}/vmlinuz" ] && ! fetch_kernel; then
  echo "setup: could not fetch Debian's cloud kernel into ${kernel_cache}; the OVMF kernel cases will fail" >&2
fi
