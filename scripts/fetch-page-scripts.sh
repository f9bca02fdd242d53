#!/usr/bin/env bash
# Installs the pages' npm packages (jQuery 1.11.1 and 2.1.0, as web/package-lock.json pins them)
# into <dest>/node_modules with `npm ci`, then touches <dest>/installed.stamp.
#
#   scripts/fetch-page-scripts.sh <dest>
set -euo pipefail
dest=${1:?usage: fetch-page-scripts.sh <dest>}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dest"
cp "$here/web/package.json" "$here/web/package-lock.json" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
for v in 1.11.1 2.1.0; do
  test -s "node_modules/jquery-$v/dist/jquery.js" || { echo "fetch-page-scripts: jquery $v missing" >&2; exit 1; }
done
touch installed.stamp
