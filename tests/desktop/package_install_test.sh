#!/usr/bin/env bash
# Installs the Debian package with apt into a throwaway copy of this system
# (an overlay over / in a private mount namespace, so the machine itself is
# left as it was), then: the programs and manual pages are where a user
# looks for them; the desktop entry, launched by gio as a file manager
# does, opens the window with the picture's path and the German title from
# the package's catalogue, and a click on a width and Convert has the
# packaged morvex write the picture; `apt-get remove` takes every file away.
#   package_install_test.sh DEB
# Needs root (mounts and apt); ends with status 77, a skip, without it.
set -uo pipefail
deb=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${DESKTOP_IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "skipped: installing the package into a copy of the system needs root" >&2
    exit 77
  fi
  DESKTOP_IN_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

. "$here/check.sh"
base=$(mktemp -d)
mount -t tmpfs tmpfs "$base"
mkdir -p "$base/upper" "$base/work" "$base/root"
mount -t overlay overlay -o lowerdir=/,upperdir="$base/upper",workdir="$base/work" "$base/root"
root=$base/root
mount --bind /proc "$root/proc"
mount --bind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
xvfb_pid=
cleanup() {
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  umount -l "$root/tmp" "$root/dev" "$root/proc" "$root" "$base" 2>/dev/null
}
trap cleanup EXIT

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home LANG=C.UTF-8 "$@"; }
# The manual page index is no part of what is checked; its update is slow.
rm -f "$root/var/lib/man-db/auto-update"

cp "$deb" "$root/tmp/torbelk.deb"
if ! in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  /tmp/torbelk.deb >"$base/apt.log" 2>&1; then
  cat "$base/apt.log" >&2
  fail "apt-get install of the package failed"
  finish
fi
files=$(in_root dpkg -L torbelk)

expect_eq "torbelk on PATH" /usr/bin/torbelk "$(in_root sh -c 'command -v torbelk')"
expect_eq "morvex on PATH" /usr/bin/morvex "$(in_root sh -c 'command -v morvex')"
expect_eq "morvex --version" "morvex $(dpkg-deb -f "$deb" Version)" "$(in_root morvex --version)"
for page in torbelk morvex; do
  expect_eq "man -w $page" "/usr/share/man/man1/$page.1.gz" "$(in_root man -w "$page" 2>&1)"
done
for f in /usr/share/applications/torbelk.desktop /usr/share/icons/hicolor/48x48/apps/torbelk.png \
  /usr/share/torbelk/TorBelk/AppRun /usr/share/locale/de/LC_MESSAGES/torbelk.mo; do
  [ -e "$root$f" ] || fail "$f is not installed"
done

# The desktop entry, launched the way GIO-based file managers do it.
mkdir -p "$root/tmp/home" "$root/tmp/pics"
in_root convert-im6.q16 -size 640x480 xc:#3366cc /tmp/pics/a.png
exec 3>"$base/display"
chroot "$root" Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 50); do [ -s "$base/display" ] && break; sleep 0.1; done
display=:$(head -n1 "$base/display")
x() { in_root env DISPLAY="$display" "$@"; }
x env LANGUAGE=de gio launch /usr/share/applications/torbelk.desktop /tmp/pics/a.png \
  >"$base/launch.log" 2>&1 &
window=$(x timeout 20 xdotool search --sync --onlyvisible --name 'TorBelk' | head -n1)
if [ -z "$window" ]; then
  cat "$base/launch.log" >&2
  fail "no TorBelk window opened from the desktop entry"
else
  expect_eq "window title under LANGUAGE=de" " TorBelk Bildwandler" "$(x xdotool getwindowname "$window")"
  pid=$(x xdotool getwindowpid "$window")
  expect_eq "program started by the desktop entry" "/usr/bin/torbelk" "$(in_root readlink "/proc/$pid/exe")"
  expect_eq "its arguments" "torbelk /tmp/pics/a.png" "$(tr '\0' ' ' <"/proc/$pid/cmdline" | sed 's/ $//')"
  # Width 128, then Convert.
  x xdotool mousemove --window "$window" 147 37 click 1
  sleep 0.3
  x xdotool mousemove --window "$window" 42 227 click 1
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && { fail "TorBelk did not end after Convert"; kill "$pid"; }
  expect_eq "picture written by the packaged morvex" "PNG 128x96" \
    "$(in_root identify-im6.q16 -format '%m %wx%h' /tmp/pics/a_128x96.png 2>&1)"
fi

# Removal leaves nothing of the package behind.
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q torbelk >"$base/apt.log" 2>&1 ||
  { cat "$base/apt.log" >&2; fail "apt-get remove failed"; }
left=$(while read -r f; do
  [ -f "$root$f" ] || [ -L "$root$f" ] && echo "$f"
done <<<"$files")
expect_eq "files left after apt-get remove" "" "$left"
for d in /usr/share/torbelk /usr/share/doc/torbelk; do
  [ ! -e "$root$d" ] || fail "$d is left after apt-get remove"
done
expect_eq "package state after removal" "" "$(in_root dpkg-query -W -f='${db:Status-Status}' torbelk 2>/dev/null | grep -v not-installed)"

finish
