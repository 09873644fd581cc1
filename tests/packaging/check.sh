#!/usr/bin/env bash
# Checks of the Debian packages and the service files with the real Debian
# tools. Usage: check.sh STEP BUILD_DIR SOURCE_DIR. Exit status 77 (shown as
# skipped by CTest) only when a tool the step needs is not installed.
set -euo pipefail
step="$1"
build="$(cd "$2" && pwd)"
src="$(cd "$3" && pwd)"
out="$build/test-output/packaging"
debs="$out/debs"

need() {
  for t in "$@"; do
    command -v "$t" >/dev/null 2>&1 || { echo "skipped: $t is not installed"; exit 77; }
  done
}
fail() { echo "FAIL: $*" >&2; exit 1; }
deb() { ls "$debs"/"$1"_*.deb 2>/dev/null | head -n1; }
# Unpacks both packages into one folder, as dpkg -i would lay them out.
unpack() {
  local root="$1"
  rm -rf "$root"
  mkdir -p "$root"
  for p in floekeep floesend; do dpkg-deb -x "$(deb $p)" "$root"; done
}

case "$step" in
  build)
    need cpack dpkg-deb dpkg-shlibdeps
    rm -rf "$out"
    mkdir -p "$debs"
    (cd "$build" && cpack -G DEB -B "$out/cpack" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
    cp "$out"/cpack/*.deb "$debs/"
    [ -n "$(deb floekeep)" ] && [ -n "$(deb floesend)" ] || fail "packages missing: $(ls "$debs")"
    ls "$debs"
    ;;

  lintian)
    need lintian
    # Errors fail the test; warnings are printed for the reader.
    lintian --fail-on error --tag-display-limit 0 "$(deb floekeep)" "$(deb floesend)" 2>&1 |
      grep -v '^running with root privileges' || true
    lintian --fail-on error --tag-display-limit 0 "$(deb floekeep)" "$(deb floesend)" >/dev/null 2>&1 ||
      fail "lintian reports errors"
    ;;

  contents)
    need dpkg-deb
    check() {  # package, then "mode owner path" lines that must all be there
      local pkg="$1"
      shift
      local listing
      listing="$(dpkg-deb --contents "$(deb "$pkg")" | awk '{print $1, $2, $6}')"
      for want in "$@"; do
        grep -qxF -- "$want" <<<"$listing" || fail "$pkg lacks '$want'; it holds:
$listing"
      done
    }
    check floekeep \
      "-rwxr-xr-x root/root ./usr/bin/floekeep" \
      "-rw-r--r-- root/root ./usr/lib/systemd/system/floekeep.service" \
      "-rw-r--r-- root/root ./usr/share/floekeep/floekeep-alerts.yml" \
      "-rw-r--r-- root/root ./usr/share/floekeep/floekeep.env.example" \
      "-rw-r--r-- root/root ./usr/share/doc/floekeep/copyright" \
      "-rw-r--r-- root/root ./usr/share/doc/floekeep/changelog.Debian.gz" \
      "-rw-r--r-- root/root ./usr/share/man/man8/floekeep.8.gz"
    check floesend \
      "-rwxr-xr-x root/root ./usr/bin/floesend" \
      "-rw-r--r-- root/root ./usr/lib/systemd/system/floesend@.service" \
      "-rw-r--r-- root/root ./usr/lib/systemd/system/floesend@.timer" \
      "-rw-r--r-- root/root ./usr/share/floesend/floesend.env.example" \
      "-rw-r--r-- root/root ./usr/share/doc/floesend/copyright" \
      "-rw-r--r-- root/root ./usr/share/man/man8/floesend.8.gz"
    # Each program only in its own package.
    dpkg-deb --contents "$(deb floesend)" | grep -q 'usr/bin/floekeep' && fail "floesend holds floekeep"
    dpkg-deb --contents "$(deb floekeep)" | grep -q 'usr/bin/floesend' && fail "floekeep holds floesend"
    [ "$(dpkg-deb -f "$(deb floekeep)" Package)" = floekeep ] || fail "package name"
    dpkg-deb -f "$(deb floekeep)" Depends | grep -q adduser || fail "floekeep must depend on adduser"
    # The packaged, stripped programs run.
    unpack "$out/root"
    "$out/root/usr/bin/floekeep" --version | grep -qx "floekeep [0-9.]*" || fail "floekeep --version"
    "$out/root/usr/bin/floesend" --version | grep -qx "floesend [0-9.]*" || fail "floesend --version"
    for p in floekeep floesend; do
      mkdir -p "$out/control-$p"
      dpkg-deb -e "$(deb $p)" "$out/control-$p"
      for s in "$out/control-$p"/post* "$out/control-$p"/pre*; do
        [ -e "$s" ] || continue
        sh -n "$s" || fail "$s does not parse"
      done
    done
    echo "contents in place"
    ;;

  units)
    need systemd-analyze dpkg-deb
    # The units as packaged, pointed at the unpacked programs (verify checks
    # that ExecStart names an executable file).
    unpack "$out/units-root"
    units="$out/units"
    rm -rf "$units"
    mkdir -p "$units"
    for u in "$out/units-root"/usr/lib/systemd/system/*; do
      sed "s#/usr/bin/#$out/units-root/usr/bin/#g" "$u" >"$units/$(basename "$u")"
    done
    [ -e "$units/floekeep.service" ] && [ -e "$units/floesend@.service" ] && [ -e "$units/floesend@.timer" ] ||
      fail "units missing"
    # Unknown or misspelt settings are only warnings for verify: any
    # output counts as a failure here.
    msgs="$(systemd-analyze verify --man=no "$units"/* 2>&1)" || fail "verify: $msgs"
    [ -z "$msgs" ] || fail "verify: $msgs"
    grep -qx 'EnvironmentFile=/etc/floekeep/floekeep.env' "$units/floekeep.service" || fail "EnvironmentFile"
    grep -qx 'StateDirectory=floekeep' "$units/floekeep.service" || fail "StateDirectory"
    grep -qx 'DeviceAllow=/dev/zfs rw' "$units/floekeep.service" || fail "DeviceAllow"
    # A stop waits for the transfers in flight: the signal reaches floekeep
    # alone, and the stop timeout lies above the default grace of 300 s.
    grep -qx 'Type=notify' "$units/floekeep.service" || fail "Type=notify"
    grep -qx 'KillMode=mixed' "$units/floekeep.service" || fail "KillMode"
    stop="$(sed -n 's/^TimeoutStopSec=//p' "$units/floekeep.service")"
    [ -n "$stop" ] && [ "$stop" -gt 300 ] && [ "$stop" -le 400 ] || fail "TimeoutStopSec=$stop"
    grep -q '^ExecReload=.*-HUP' "$units/floekeep.service" || fail "ExecReload"
    grep -qx 'Persistent=true' "$units/floesend@.timer" || fail "Persistent"
    grep -q '^RandomizedDelaySec=' "$units/floesend@.timer" || fail "RandomizedDelaySec"
    echo "units verified"
    ;;

  install)
    # dpkg -i of both packages for real, into an overlay of this machine's
    # own root in a private mount namespace: the machine's files, users and
    # package database are never changed. Then the server is started as the
    # service starts it, the settings survive a reinstall, and purge keeps
    # the database folder.
    need unshare chroot dpkg curl python3
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for the mount namespace"; exit 77; }
    probe="$out/probe"
    mkdir -p "$probe"/{low,up,work,mnt}
    unshare -m --propagation private sh -c \
      "mount -t overlay overlay -o lowerdir=$probe/low,upperdir=$probe/up,workdir=$probe/work $probe/mnt" \
      2>/dev/null || { echo "skipped: no mount namespace with overlayfs on this machine"; exit 77; }
    work="$out/install"
    rm -rf "$work"
    mkdir -p "$work"/{up,work,root}
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    cat >"$work/run.sh" <<SCRIPT
set -eu
R=$work/root
mount -t overlay overlay -o lowerdir=/,upperdir=$work/up,workdir=$work/work \$R
mount --bind /proc \$R/proc
mount --bind /dev \$R/dev
# No sockets of the machine's own services inside.
mount -t tmpfs tmpfs \$R/run
mount -t tmpfs tmpfs \$R/tmp
mkdir -p \$R/debs
cp "$(deb floekeep)" "$(deb floesend)" \$R/debs/
inroot() { chroot \$R "\$@"; }
fail() { echo "FAIL: \$*"; exit 1; }

inroot dpkg -i /debs/$(basename "$(deb floekeep)") /debs/$(basename "$(deb floesend)") >\$R/tmp/dpkg.log 2>&1 || { cat \$R/tmp/dpkg.log; fail "dpkg -i"; }
[ "\$(inroot dpkg-query -W -f='\${Status}' floekeep floesend)" = "install ok installedinstall ok installed" ] || fail "not installed"
inroot floekeep --version | grep -qx "floekeep [0-9.]*" || fail "floekeep --version"
inroot floesend --version | grep -qx "floesend [0-9.]*" || fail "floesend --version"
inroot getent passwd floekeep >/dev/null || fail "no floekeep user"
env=/etc/floekeep/floekeep.env
[ "\$(inroot stat -c '%a %U' \$env)" = "600 root" ] || fail "env file mode: \$(inroot stat -c '%a %U' \$env)"
inroot grep -Eqx 'DEFAULT_ADMIN_PASSWORD=[0-9a-f]{32}' \$env || fail "no generated password"
inroot grep -Eqx 'DEFAULT_CLIENT_API_KEY=[0-9a-f]{64}' \$env || fail "no generated key"
[ "\$(inroot stat -c '%a %U' /var/lib/floekeep)" = "750 floekeep" ] || fail "state folder"
[ "\$(inroot stat -c '%a %U' /etc/floesend)" = "700 root" ] || fail "/etc/floesend"
msgs="\$(inroot systemd-analyze verify --man=no /lib/systemd/system/floekeep.service \
  /lib/systemd/system/floesend@.service /lib/systemd/system/floesend@.timer 2>&1)" || fail "verify: \$msgs"
[ -z "\$msgs" ] || fail "verify: \$msgs"

# The server as its unit starts it: service user, its settings, its state folder.
echo "PORT=$port" >>\$R\$env
# The settings are read as root (systemd reads EnvironmentFile before it
# drops to the service user); the program runs as floekeep.
( set -a; . \$R\$env; set +a
  exec chroot --userspec=floekeep:floekeep \$R sh -c 'cd /var/lib/floekeep && exec /usr/bin/floekeep' ) \
  >\$R/tmp/server.log 2>&1 &
pid=\$!
up=
for i in \$(seq 100); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && { up=1; break; }
  sleep 0.1
done
[ -n "\$up" ] || { kill \$pid 2>/dev/null; cat \$R/tmp/server.log; fail "server did not answer"; }
# Readiness names its parts; the database answers (the local store needs the
# zfs tool, which this machine may lack).
curl -sS "http://127.0.0.1:$port/ready" | grep -q '"database":"ok"' || { kill \$pid; fail "/ready"; }
# A stop signal ends the server cleanly.
kill \$pid 2>/dev/null || true
stopped=0
wait \$pid 2>/dev/null || stopped=\$?
[ "\$stopped" -eq 0 ] || { cat \$R/tmp/server.log; fail "exit status \$stopped after SIGTERM"; }
[ -s \$R/var/lib/floekeep/zfs-backup.db ] || fail "no database in /var/lib/floekeep"
[ "\$(inroot stat -c %U /var/lib/floekeep/zfs-backup.db)" = floekeep ] || fail "database owner"

# Edited settings survive a reinstall.
before="\$(sha256sum \$R\$env)"
inroot dpkg -i /debs/$(basename "$(deb floekeep)") >\$R/tmp/dpkg2.log 2>&1 || { cat \$R/tmp/dpkg2.log; fail "reinstall"; }
[ "\$(sha256sum \$R\$env)" = "\$before" ] || fail "edited env file was rewritten"
[ "\$(grep -c '^floekeep:' \$R/etc/passwd)" = 1 ] || fail "user created twice"

# Purge drops the settings and keeps the database.
inroot dpkg --purge floekeep floesend >\$R/tmp/dpkg3.log 2>&1 || { cat \$R/tmp/dpkg3.log; fail "purge"; }
[ ! -e \$R\$env ] || fail "purge left the env file"
[ -s \$R/var/lib/floekeep/zfs-backup.db ] || fail "purge removed the database"
[ ! -e \$R/usr/bin/floekeep ] || fail "purge left the program"
echo "installed, started, reinstalled and purged"
SCRIPT
    status=0
    unshare -m --propagation private sh "$work/run.sh" || status=$?
    rm -rf "$work"
    [ "$status" -eq 0 ] || fail "install"
    ;;

  rules)
    need promtool
    promtool check rules "$src/packaging/prometheus/floekeep-alerts.yml"
    promtool test rules "$src/tests/packaging/alerts_test.yml"
    ;;

  *)
    fail "unknown step $step"
    ;;
esac
