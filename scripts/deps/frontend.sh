#!/usr/bin/env bash
# The host page's npm packages (Preact; playwright-core for its tests, which
# drives Debian's chromium, so no browser is downloaded), exactly as
# package-lock.json pins them, with no install scripts run. Quiet and quick
# when node_modules was installed from this very lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$root/cmd/tavrel-host/frontend
stamp=$dir/node_modules/.tavrel-lock.sha256
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)

[ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && exit 0
# shellcheck source=npm.bash
. "$(dirname "$0")/npm.bash"
if ! need_npm "it fetches the host page's packages"; then
  echo "setup: npm could not be installed, so the host page cannot be built" >&2
  exit 1
fi
echo "setup: installing the host page's npm packages"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
echo "$want" >"$stamp"
