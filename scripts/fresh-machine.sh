#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs the README's two commands on a brand-new Debian: a minimal root of
# the release named (bookworm, Debian 12, without one; trixie is Debian
# 13) made with debootstrap from this machine's own Debian mirror,
# holding nothing but what the project's scripts install there.  Fails
# when either command fails, or when scripts/run.sh prints no listing.
#
#   scripts/fresh-machine.sh [RELEASE]
#
# The bare root is cached as a tarball under /var/tmp, so only the first
# run downloads it; the host's apt archive cache is shared with the root.
# Needs root.  Everything it makes is unmounted and removed at the end,
# also when interrupted.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/debian-root.bash"
root_suite "${1:-bookworm}"

root=$(mktemp -d /var/tmp/quorvel-fresh.XXXXXX)
chmod 755 "$root"	# apt's own _apt user reads below it
cleanup() {
	trap - EXIT INT TERM HUP
	root_leave
	if root_busy "$root"; then
		say "left $root in place: something is still mounted below it"
		return
	fi
	rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

root_make "$root"
root_enter "$root"

# The commit under test, without the work tree's own changes or builds.
git clone -q "$top" "$root/root/quorvel"

start=$SECONDS
say "$suite: scripts/run.sh"
listing=$root/root/run.out
root_run "$root" scripts/run.sh >"$listing" || die "scripts/run.sh failed on a new $suite machine"
grep -qx 'namingContexts' "$listing" && grep -qx $'\tdc=example,dc=com' "$listing" ||
	die "scripts/run.sh printed no listing: $(cat "$listing")"
say "$suite: scripts/run.sh listed the root DSE ($((SECONDS - start)) s)"

start=$SECONDS
say "$suite: scripts/test.sh"
root_run "$root" scripts/test.sh || die "scripts/test.sh failed on a new $suite machine"
say "$suite: scripts/test.sh passed ($((SECONDS - start)) s)"
say "both commands of the README passed on a new $suite machine"
