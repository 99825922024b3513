#!/bin/bash
# Renders the outline tree's icons into app/views/tree/icons (see render-tree-icons.cpp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O1 -fPIC "$here/render-tree-icons.cpp" -o "$work/render" $(pkg-config --cflags --libs Qt6Gui)
mkdir -p "$root/app/views/tree/icons"
QT_QPA_PLATFORM=offscreen "$work/render" "$root/app/views/tree/icons"
