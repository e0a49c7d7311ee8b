#!/usr/bin/env bash
# The CPU build of ONNX Runtime, which the hub loads at run time (never
# links). Debian does not package it; the npm package onnxruntime-node ships
# the shared library, so we unpack just that file from the pinned tarball
# (no install scripts run). Quiet and quick when it is already there.
set -euo pipefail
version=1.30.0
root=$(cd "$(dirname "$0")/../.." && pwd)
dest=$root/third_party/onnxruntime
lib=$dest/libonnxruntime.so.1
stamp=$dest/VERSION

if [ -f "$lib" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

# Without the library the hub still starts (vision off), but the vision
# tests fail: say so plainly whenever it cannot be had.
missing() {
  echo "setup: $1, so ONNX Runtime is not installed: the hub runs without vision and the vision tests fail" >&2
  exit 0
}

case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64) arch=arm64 ;;
  *) missing "there is no ONNX Runtime build for $(uname -m) (set TAVREL_ORT_LIB)" ;;
esac

# shellcheck source=npm.bash
. "$(dirname "$0")/npm.bash"
need_npm "it fetches ONNX Runtime" || missing "npm could not be installed"

echo "setup: fetching onnxruntime-node $version"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "onnxruntime-node@$version" >/dev/null) || missing "npm could not fetch onnxruntime-node $version"
tar -xzf "$work/onnxruntime-node-$version.tgz" -C "$work" "package/bin/napi-v6/linux/$arch/libonnxruntime.so.1"
mkdir -p "$dest"
install -m 0644 "$work/package/bin/napi-v6/linux/$arch/libonnxruntime.so.1" "$lib.tmp"
mv "$lib.tmp" "$lib"
echo "$version" >"$stamp"
