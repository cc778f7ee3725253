#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the Debian package twice from the same tree and checks that both
# builds are identical, that lintian finds nothing and that the binary is
# hardened; then installs it with apt-get, runs quorvel from PATH against a
# throwaway slapd, reads its manual page, and removes the package again.
#
#   scripts/package.sh          leaves build-package/quorvel_1.0_amd64.deb
#                               (QUORVEL_BUILD-package/ where that is set)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${QUORVEL_BUILD:-$top/build}-package
"$top/scripts/deps.sh"

fail() { echo "package.sh: $*" >&2; exit 1; }

# Timestamps come from the last commit, so that two builds of it agree.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
	SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct 2>/dev/null) ||
		SOURCE_DATE_EPOCH=$(stat -c %Y "$top/debian/changelog")
fi
export SOURCE_DATE_EPOCH

# dpkg-buildpackage writes next to the tree it builds: build a copy of
# the source (without builds or .git) in build-package/, always at the
# same path, so that nothing of the path differs between two builds.
build() {
	rm -rf "$out/src"
	mkdir -p "$out/src"
	tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$out/src" -xf -
	(cd "$out/src" && dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) ||
		{ tail -n 30 "$out/build.log" >&2; fail "dpkg-buildpackage failed"; }
}
rm -f "$out"/quorvel_*
build
deb=$(ls "$out"/quorvel_*.deb)
mv "$deb" "$deb.first"
build
cmp -s "$deb" "$deb.first" || fail "two builds of the same tree differ: $deb, $deb.first"
rm -f "$deb.first"
echo "package.sh: $(basename "$deb"), built twice, byte for byte the same"

lintian --fail-on error,warning --display-info --tag-display-limit 0 "$deb" ||
	fail "lintian reports on $(basename "$deb")"
echo "package.sh: lintian reports nothing"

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

[ "$(command -v quorvel)" = /usr/bin/quorvel ] || fail "quorvel is not on PATH"
# Debian 12's C start files (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK
# property, so no binary linked on it is marked for control-flow
# protection, Debian's own slapd and ldapsearch included; quorvel's own
# code is built with -fcf-protection all the same.
checks=(--nocfprotection)
# Branch protection (BTI and PAC) is AArch64's; Debian 13's hardening-check
# asks for it on every machine.
if [ "$(dpkg --print-architecture)" != arm64 ] &&
	hardening-check --help 2>&1 | grep -q -- --nobranchprotection; then
	checks+=(--nobranchprotection)
fi
hardening-check "${checks[@]}" /usr/bin/quorvel || fail "the installed binary is not hardened"
man -w quorvel >/dev/null 2>&1 || fail "no manual page for quorvel"
port=$("$top/scripts/slapd.sh" start "$dir" open)
listing=$(cd "$dir" && HOME=$dir quorvel -h 127.0.0.1 -P "$port")
grep -qx $'\tdc=example,dc=com' <<<"$listing" || fail "no naming context in the listing: $listing"
echo "package.sh: installed, hardened, listed the root DSE and removed: passed"
