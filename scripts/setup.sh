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
  # The PostgreSQL catalogue: libpq for the server, and a throwaway server
  # on loopback for the tests, the demo and the benchmarks (tools/postgres).
  libpq-dev postgresql
  # Packages, their checks, and the metrics and alert-rule checks.
  dpkg-dev fakeroot file lintian prometheus systemd adduser util-linux python3
  # Arithmetic in the benchmark scripts.
  bc
  # The zoneinfo files retention periods are read in (a slim container may lack them).
  tzdata
  # The chain-rule benchmark.
  libbenchmark-dev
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
  # One line says what is installed; apt's and dpkg's own output goes to a
  # log that is shown only when the installation fails.
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  log="$(mktemp "${TMPDIR:-/tmp}/floe-setup-XXXXXX.log")"
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: installing the Debian packages failed (log: $log)" >&2
    exit 1
  fi
  rm -f "$log"
fi

# Node packages for the stylesheet build and the browser tests.
# npm prints its errors even when silent; "added N packages" is left out.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: installing the npm packages of package-lock.json into node_modules"
  if [ -f package-lock.json ]; then
    npm ci --no-audit --no-fund --silent
  else
    npm install --no-audit --no-fund --silent
  fi
fi
