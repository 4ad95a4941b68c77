#!/usr/bin/env bash
# Builds the Debian packages as a packager does: a tree of the product alone
# (no tests) configured for the prefix /usr, then cpack. The tree stays in the
# build folder between runs, so a later run rebuilds only what changed.
#
# Usage: package_debs.sh CMAKE CPACK SOURCE_DIR TREE CC CXX
set -euo pipefail
cmake=$1 cpack=$2 source=$3 tree=$4 cc=$5 cxx=$6

"$cmake" -S "$source" -B "$tree" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCM_BUILD_TESTS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$cmake" --build "$tree" -j4 --target rizuzodi cmdaemon cmctl cm_man_pages
rm -f "$tree"/*.deb
(cd "$tree" && "$cpack" -G DEB)
for package in rizuzodi cmdaemon; do
  [ -f "$(echo "$tree/${package}_"*.deb)" ] || { echo "FAIL: no $package package" >&2; exit 1; }
done
