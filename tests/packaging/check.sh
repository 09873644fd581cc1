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
    grep -qx 'Persistent=true' "$units/floesend@.timer" || fail "Persistent"
    grep -q '^RandomizedDelaySec=' "$units/floesend@.timer" || fail "RandomizedDelaySec"
    echo "units verified"
    ;;

  maintainer-scripts)
    # The packaged scripts, run for real as dpkg runs them, in a private
    # mount namespace whose /etc and /var/lib are overlays: the machine's own
    # files are never changed.
    need unshare dpkg-deb adduser
    [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for the mount namespace"; exit 77; }
    probe="$out/probe"
    mkdir -p "$probe"/{low,up,work,mnt}
    unshare -m --propagation private sh -c \
      "mount -t overlay overlay -o lowerdir=$probe/low,upperdir=$probe/up,workdir=$probe/work $probe/mnt" \
      2>/dev/null || { echo "skipped: no mount namespace with overlayfs on this machine"; exit 77; }
    unpack "$out/ms-root"
    mkdir -p "$out/control-floekeep"
    dpkg-deb -e "$(deb floekeep)" "$out/control-floekeep"
    work="$out/ms"
    rm -rf "$work"
    mkdir -p "$work"/{etc-up,etc-work,lib-up,lib-work}
    cat >"$work/run.sh" <<SCRIPT
set -eu
mount -t overlay overlay -o lowerdir=/etc,upperdir=$work/etc-up,workdir=$work/etc-work /etc
mount -t overlay overlay -o lowerdir=/var/lib,upperdir=$work/lib-up,workdir=$work/lib-work /var/lib
mount -t overlay overlay -o lowerdir=$out/ms-root/usr:/usr /usr
ctl=$out/control-floekeep
env=/etc/floekeep/floekeep.env
# First installation.
\$ctl/postinst configure "" >/dev/null
getent passwd floekeep >/dev/null || { echo "no floekeep user"; exit 1; }
[ "\$(stat -c '%a %U' \$env)" = "600 root" ] || { echo "env file mode: \$(stat -c '%a %U' \$env)"; exit 1; }
grep -Eqx 'DEFAULT_ADMIN_PASSWORD=[0-9a-f]{32}' \$env || { echo "no generated password"; exit 1; }
grep -Eqx 'DEFAULT_CLIENT_API_KEY=[0-9a-f]{64}' \$env || { echo "no generated key"; exit 1; }
[ "\$(stat -c '%a %U' /var/lib/floekeep)" = "750 floekeep" ] || { echo "state folder"; exit 1; }
# An edited file survives an upgrade and a reinstall.
echo "PORT=9999" >>\$env
before="\$(sha256sum \$env)"
\$ctl/postinst configure 0.1.0-1 >/dev/null
\$ctl/postinst configure 0.1.0-1 >/dev/null
[ "\$(sha256sum \$env)" = "\$before" ] || { echo "edited env file was rewritten"; exit 1; }
[ "\$(grep -c '^floekeep:' /etc/passwd)" = 1 ] || { echo "user created twice"; exit 1; }
# Purge drops the settings, keeps the database folder.
\$ctl/postrm purge >/dev/null
[ ! -e \$env ] || { echo "purge left the env file"; exit 1; }
[ -d /var/lib/floekeep ] || { echo "purge removed the state folder"; exit 1; }
echo "maintainer scripts behave"
SCRIPT
    unshare -m --propagation private sh "$work/run.sh" || fail "maintainer scripts"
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
