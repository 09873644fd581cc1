#!/usr/bin/env bash
# Installs everything the build, the tests and the console need on Debian 12.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  nlohmann-json3-dev liblz4-dev lz4 libzstd-dev zstd zlib1g-dev libgtest-dev libgmock-dev
  chromium awscli curl ca-certificates sqlite3 openssl
  # The S3 store of the tests, the demo and the benchmarks: Ceph's S3 gateway
  # on a single-node cluster (tools/ceph-s3), started and stopped by them.
  radosgw ceph-mon ceph-osd ceph-common
  # Packages, their checks, and the metrics and alert-rule checks.
  dpkg-dev fakeroot file lintian prometheus systemd adduser util-linux python3
  # Arithmetic in the benchmark scripts.
  bc
)
# A machine may already carry a newer Node.js of its own; Debian's is enough otherwise.
command -v node >/dev/null 2>&1 || APT_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages for the stylesheet build and the browser tests.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    npm install --no-audit --no-fund --loglevel=error
  fi
fi
