#!/usr/bin/env bash
# Installs the Debian packages that Vantro needs to build, test and run, and
# that its benchmark compares with (rsync) or draws on (xvfb, strace). The tests of
# the real window system drive a private X server through its test extension
# (libxtst-dev) and read the window as a screen reader does (dbus-daemon,
# at-spi2-core); the benchmark runs the window with its accessibility bridge
# on through the same session bus and AT-SPI bus launcher. The tests on a
# stick's filesystem mount exFAT images through FUSE (exfat-fuse, exfatprogs);
# those that cut the power of a filesystem make ext4 in loop images (e2fsprogs),
# and those of names FAT refuses make FAT images (dosfstools).
# The tests and benchmark rows on a share start a private sshd of their own
# and mount it through sshfs (openssh-server, openssh-client, sshfs).
# The window finds the X display it is on and a current server time through
# Xlib's header and libxcb (libx11-dev, libxcb1-dev).
# The tests of what an installation holds read it as its readers do: the
# AppStream validator (appstream), man with groff (man-db, groff-base), the
# menu entry's validator (desktop-file-utils); the Debian package is built by
# CPack with dpkg-shlibdeps (dpkg-dev) and checked by lintian.
# Does nothing when every package is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-svg-dev qt6-translations-l10n libgl-dev
  libx11-dev libxcb1-dev
  libgtest-dev libgmock-dev
  fonts-ipafont-gothic fonts-ipafont-mincho fonts-liberation2
  rsync strace xvfb desktop-file-utils appstream man-db groff-base dpkg-dev lintian
  libxtst-dev dbus-daemon dbus-bin at-spi2-core
  exfat-fuse exfatprogs e2fsprogs dosfstools
  openssh-server openssh-client sshfs
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
