#!/usr/bin/env bash
# Makes a release of Velmarin for linux-x86_64: builds it, installs it into a
# staging prefix, packs that tree as a gzip tarball (bin/velmarin,
# share/velmarin/..., the desktop entry and icons under share/applications and
# share/icons), signs the tarball with minisign (the trusted comment
# names the release's version, which the updater checks), and writes the
# release feed latest.json beside it. Publishing is copying the tarball and
# latest.json to the feed's folder on the web server; see the README.
#
#   scripts/release.sh --key velmarin.key --feed https://host/desktop/latest.json \
#       --notes-file NOTES.md [--pubkey velmarin.pub] [--out dist] [--build-dir build-release] [--skip-build]
#
# The version is the project version in CMakeLists.txt; bump it there first.
# --skip-build installs from an existing build folder as it is (its feed and
# key are whatever it was configured with).
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "release: $*" >&2; exit 1; }

key="" pubkey="" feed="" notes="" notes_file="" out="dist" build_dir="build-release" skip_build=0
while (($#)); do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --pubkey) pubkey="$2"; shift 2 ;;
    --feed) feed="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --notes-file) notes_file="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

[ -n "$key" ] || die "--key names the minisign secret key that signs the release"
[ -f "$key" ] || die "the secret key $key does not exist"
[ -n "$pubkey" ] || pubkey="${key%.*}.pub"
[ -f "$pubkey" ] || die "the public key $pubkey does not exist (give it with --pubkey)"
[[ "$feed" == https://*/latest.json ]] || die "--feed is the HTTPS address of latest.json"
[ -z "$notes_file" ] || notes="$(cat "$notes_file")"
command -v minisign >/dev/null || die "minisign is not installed"

version="$(sed -n 's/^project(velmarin VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no project version found in CMakeLists.txt"
name="velmarin-$version-linux-x86_64.tar.gz"
package_url="${feed%/latest.json}/$name"

if ((!skip_build)); then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVELMARIN_UPDATE_ENDPOINT="$feed" -DVELMARIN_UPDATE_PUBKEY="$(base64 -w0 "$pubkey")" >/dev/null
  cmake --build "$build_dir" --target velmarin -j"$(nproc)"
fi
[ -f "$build_dir/cmake_install.cmake" ] || die "$build_dir is not a configured build folder"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$(mktemp -d "$out/.stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build_dir" --prefix "$stage/tree" >/dev/null
[ -x "$stage/tree/bin/velmarin" ] || die "the install did not produce bin/velmarin"

# Stable member order and owners, so the same tree packs to the same bytes.
tar -C "$stage/tree" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
  -cf - bin share | gzip -n -9 >"$stage/$name"

# The updater reads the version from this trusted comment once the signature
# verifies, so a feed cannot pair one release's number with another's package.
minisign -S -s "$key" -m "$stage/$name" -x "$stage/$name.minisig" \
  -t "timestamp:$(date +%s) version:$version file:$name" >/dev/null
minisign -V -q -p "$pubkey" -m "$stage/$name" -x "$stage/$name.minisig" >/dev/null ||
  die "the signature does not verify with $pubkey: the keys are not a pair"

VERSION="$version" NOTES="$notes" URL="$package_url" SIG="$stage/$name.minisig" python3 - >"$stage/latest.json" <<'EOF'
import base64, datetime, json, os
with open(os.environ["SIG"], "rb") as f:
    signature = base64.b64encode(f.read()).decode()
feed = {
    "version": os.environ["VERSION"],
    "notes": os.environ["NOTES"] or None,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": os.environ["URL"], "signature": signature}},
}
print(json.dumps(feed, indent=2))
EOF

mv "$stage/$name" "$stage/$name.minisig" "$stage/latest.json" "$out/"
echo "release: $out/$name, $out/$name.minisig and $out/latest.json for version $version"
echo "release: publish $name first, then latest.json, both to ${feed%/latest.json}/"
