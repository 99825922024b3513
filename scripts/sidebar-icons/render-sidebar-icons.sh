#!/bin/bash
# Renders the sidebar's button icons into app/views/sidebar/icons (see render-sidebar-icons.cpp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O1 -fPIC "$here/render-sidebar-icons.cpp" -o "$work/render" $(pkg-config --cflags --libs Qt6Gui)
mkdir -p "$root/app/views/sidebar/icons"
QT_QPA_PLATFORM=offscreen "$work/render" "$root/app/views/sidebar/icons"
