#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the simulated appliance
# need; "install-deps.sh demo" only those that building and running kavosim and
# the updater need. Safe to run again: it only calls apt-get when something is
# missing.
set -euo pipefail

# Building the updater and kavosim, and what kavosim's appliances run;
# strace fails the calls of a run on purpose and records them.
packages=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev libjson-c-dev libicu-dev
  e2fsprogs dosfstools attr util-linux mount fdisk rsync xz-utils coreutils gzip
  strace
)
if [ "${1:-}" != demo ]; then
  # The tests, benchmarks, fuzzing, formatting, and the install and package checks.
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev clang-format
    clang libclang-rt-14-dev
    python3 man-db dpkg-dev
    # kavosim's tests read its JSON with a JSON Schema validator and its JUnit
    # files with a JUnit parser; lintian judges the Debian package.
    python3-jsonschema python3-junitparser lintian
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
