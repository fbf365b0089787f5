#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Safe to run again:
# when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libbrotli-dev libssl-dev libsodium-dev libcurl4-openssl-dev libarchive-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev python3-gi gir1.2-webkit2-4.1
  xvfb xauth webkit2gtk-driver openbox xdotool x11-utils dbus
  openssh-client openssh-server sudo minisign tar openssl
  python3 chromium-headless-shell
  clang libclang-rt-14-dev llvm clang-format shellcheck python3-pyflakes
  librsvg2-bin zbar-tools caddy curl iproute2
  icnsutils icoutils desktop-file-utils gir1.2-gdkpixbuf-2.0
  # Fonts for every character the page draws beyond what DejaVu has (the key
  # symbol), and colour emoji for the picture characters (the bookmark);
  # tests/webui/glyphs.test.mjs checks them.
  fonts-dejavu-core fonts-symbola fonts-noto-color-emoji
)
# Node.js may come from elsewhere than Debian; bring Debian's only when none is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# Runs a command with its output kept aside, shown only when it fails, since
# then it holds the reason: a second run, or one that works, prints nothing
# of apt-get's or npm's.
quietly() {
  local log status=0
  log="$(mktemp)"
  "$@" >"$log" 2>&1 || status=$?
  if ((status)); then cat "$log" >&2; fi
  rm -f "$log"
  return "$status"
}

# One look at the package database for all of them: a look per package
# took seconds on a busy machine, for a run that only checks.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  quietly $sudo apt-get update -qq
  quietly $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's test tools, pinned by the lock file. npm would also look for a
# newer npm and announce it.
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "setup: installing the npm packages of package-lock.json"
  quietly npm ci --no-audit --no-fund --no-update-notifier --loglevel=error
fi
echo "setup: ready"
