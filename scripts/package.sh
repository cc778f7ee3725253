#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the Debian package twice from the same tree and checks that both
# builds are identical, that lintian finds no error or warning in the
# package and its source and that the binary is hardened; then checks the
# .deb without installing it: unpacked with dpkg-deb -x into a throwaway
# folder, its manual page read with man -l and the package's own test
# (debian/tests/rootdse) run with the unpacked quorvel first on PATH,
# against a throwaway slapd.  A quorvel installed on this machine is never
# installed, removed or replaced.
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
# same path, so that nothing of the path differs between two builds.  The
# source package is built too, for lintian to check debian/ itself (the
# package's test among it).
build() {
	rm -rf "$out/src"
	mkdir -p "$out/src"
	tar -C "$top" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$out/src" -xf -
	(cd "$out/src" && dpkg-buildpackage -us -uc >"$out/build.log" 2>&1) ||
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

changes=$(ls "$out"/quorvel_*.changes)
lintian --fail-on error,warning --display-info --tag-display-limit 0 "$changes" ||
	fail "lintian reports on $(basename "$changes")"
echo "package.sh: lintian finds no error or warning in the package and its source"

dir=$(mktemp -d /tmp/quorvel-package.XXXXXX)
trap 'rm -rf "$dir"' EXIT
dpkg-deb -x "$deb" "$dir/root"
bin=$dir/root/usr/bin/quorvel
[ -x "$bin" ] || fail "no usr/bin/quorvel in $(basename "$deb")"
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
hardening-check "${checks[@]}" "$bin" || fail "the packaged binary is not hardened"
page=$dir/root/usr/share/man/man1/quorvel.1.gz
manual=$(MANWIDTH=80 man -l "$page" 2>"$dir/man.err") && [ ! -s "$dir/man.err" ] ||
	fail "man cannot read $page: $(cat "$dir/man.err")"
grep -q '^NAME' <<<"$manual" || fail "the manual page has no NAME section"

# The package's own test, as the test runners run it from the source tree,
# with the unpacked binary in place of an installed one.
ran=$(cd "$top" && PATH="$dir/root/usr/bin:$PATH" AUTOPKGTEST_TMP=$dir \
	debian/tests/rootdse 2>&1) || fail "debian/tests/rootdse failed: $ran"
grep -qF "rootdse: $bin against" <<<"$ran" || fail "debian/tests/rootdse did not run $bin: $ran"
echo "package.sh: unpacked, hardened, its manual read, its own test passed; nothing installed"
