#!/usr/bin/env bash
# The Debian package: built from this build, installed with apt-get, its program run from the
# installed path (--version without a display, then a real start offscreen), its desktop entry
# and metainfo validated, and removed again. Needs root and no tarvex package installed
# already; skipped otherwise (status 77).
set -euo pipefail
build="$1"
version="$2"
if [ "$(id -u)" != 0 ]; then echo "needs root: skipped"; exit 77; fi
if dpkg-query -W -f='${Status}' tarvex 2>/dev/null | grep -q installed; then
    echo "a tarvex package is installed already: skipped"; exit 77
fi
work="$(mktemp -d)"
cleanup() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y tarvex >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

# Packed from its own copy of the build's install step, so the build folder is left alone.
(cd "$build" && cpack -G DEB -B "$work/pack" >/dev/null)
deb="$(ls "$work"/pack/tarvex_*.deb)"
depends="$(dpkg-deb --field "$deb" Depends)"
echo "$depends" | grep -q 'libqt6core6' || { echo "no shared-library dependencies found"; exit 1; }
# What is only loaded or run at run time: Qt's own file dialog and the modules it imports, and
# the opener of the save folder, Qt's Wayland platform.
names="$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')"
for needed in qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-controls \
              qml6-module-qtquick-layouts qml6-module-qtquick-templates xdg-utils qt6-wayland; do
    grep -qx "$needed" <<<"$names" || { echo "Depends lacks $needed: $depends"; exit 1; }
done
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$deb" >/dev/null

[ "$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/tarvex --version)" = "Tarvex $version" ]
desktop-file-validate /usr/share/applications/tarvex.desktop
appstreamcli validate --no-net /usr/share/metainfo/app.tarvex.Tarvex.metainfo.xml >/dev/null
test -f /usr/share/icons/hicolor/scalable/apps/tarvex.svg

# A real start from the installed files: the views come from the installed library.
mkdir -p -m 700 "$work/home"
HOME="$work/home" XDG_RUNTIME_DIR="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    QT_QPA_PLATFORM=offscreen /usr/bin/tarvex >"$work/out.txt" 2>&1 &
pid=$!
for _ in $(seq 1 150); do
    grep -q "Tarvex is running" "$work/out.txt" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
done
grep -q "Tarvex is running" "$work/out.txt" || { cat "$work/out.txt"; kill "$pid" 2>/dev/null; exit 1; }
if grep -q "qrc:/qt/qml/Tarvex/app/Main.qml.*rror" "$work/out.txt"; then cat "$work/out.txt"; exit 1; fi
kill -TERM "$pid"
wait "$pid"

DEBIAN_FRONTEND=noninteractive apt-get purge -y tarvex >/dev/null
[ ! -e /usr/bin/tarvex ]
echo "package ok: $(basename "$deb")"
