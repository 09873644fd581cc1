#!/usr/bin/env bash
# Starts floekeep in var/ with its embedded defaults, plain HTTP on loopback.
# The first run writes var/.env with fresh secrets for the seeded
# administrator and client.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
mkdir -p "$root/var"
cd "$root/var"
# The .env holds the seeding secrets and the database holds key and password
# hashes: neither is for other users of the machine.
umask 077
if [ ! -e .env ]; then
  admin_pw="$(openssl rand -hex 16)"
  client_key="$(openssl rand -hex 32)"
  printf 'DEFAULT_ADMIN_PASSWORD=%s\nDEFAULT_CLIENT_API_KEY=%s\n' "$admin_pw" "$client_key" > .env
  chmod 600 .env
  echo "Wrote $root/var/.env with a generated DEFAULT_ADMIN_PASSWORD (console user 'admin')"
  echo "and DEFAULT_CLIENT_API_KEY (client 'client1'). Read them there; they are not shown again."
fi
# Plain HTTP with fresh secrets: on this machine's loopback only, unless
# var/.env says otherwise (LISTEN_ADDRESS, or TLS_CERT_FILE for HTTPS).
if ! grep -Eq '^(LISTEN_ADDRESS|TLS_CERT_FILE)=' .env && [ -z "${LISTEN_ADDRESS:-}" ]; then
  export LISTEN_ADDRESS=127.0.0.1
fi
exec "$build/src/apps/floekeep"
