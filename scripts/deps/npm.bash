# Sourced by the steps that need npm (not a step itself: steps end in .sh).
# need_npm WHY: when no npm is on PATH, installs Debian's (a Node.js install
# of another origin brings its own); returns non-zero when that fails.
need_npm() {
  command -v npm >/dev/null && return 0
  echo "setup: installing npm ($1)"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
}
