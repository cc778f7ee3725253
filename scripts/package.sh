#!/usr/bin/env bash
# Builds the Debian package, installs it into this machine with apt-get,
# runs quorvel from PATH against a throwaway slapd, reads its manual page,
# and removes the package again.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-package
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF \
	-DCMAKE_INSTALL_PREFIX=/usr
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/quorvel_*.deb)
echo "package.sh: $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
dir=$(mktemp -d /tmp/quorvel-package.XXXXXX)
cleanup() {
	"$top/scripts/slapd.sh" stop "$dir"
	rm -rf "$dir"
	$sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq quorvel >/dev/null
}
trap cleanup EXIT
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null

fail() { echo "package.sh: $*" >&2; exit 1; }
[ "$(command -v quorvel)" = /usr/bin/quorvel ] || fail "quorvel is not on PATH"
man -w quorvel >/dev/null 2>&1 || fail "no manual page for quorvel"
port=$("$top/scripts/slapd.sh" start "$dir" open)
out=$(cd "$dir" && HOME=$dir quorvel -h 127.0.0.1 -P "$port")
grep -qx $'\tdc=example,dc=com' <<<"$out" || fail "no naming context in the listing: $out"
echo "package.sh: installed, listed the root DSE and removed: passed"
