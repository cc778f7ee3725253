#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Day-to-day work on another Debian release: runs a command in a Debian
# root of that release, made once and kept under /var/tmp, with this work
# tree mounted at /root/quorvel.  The scripts build there into
# build-RELEASE, build-RELEASE-asan and so on (QUORVEL_BUILD), so that
# they never clash with this machine's own builds.
#
#   scripts/in-root.sh trixie scripts/test.sh
#   scripts/in-root.sh trixie scripts/build.sh build-trixie -DQUORVEL_TESTS=ON
#   scripts/in-root.sh trixie sh -c 'cd build-trixie && ctest -R Tls'
#   scripts/in-root.sh trixie bench/run.sh
#   scripts/in-root.sh trixie --fresh     removes the kept root
#
# QUORVEL_DEV_ROOT names another kept root, for a second run at the same time.
#
# Needs root.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/debian-root.bash"
[ $# -ge 2 ] || die "usage: $0 RELEASE COMMAND [ARG...]"
root_suite "$1"
shift
root=${QUORVEL_DEV_ROOT:-/var/tmp/quorvel-dev-$suite}
if [ "$1" = --fresh ]; then
	root_busy "$root" && die "$root is in use"
	rm -rf "$root"
	exit 0
fi

trap 'root_leave' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ ! -x "$root/bin/bash" ]; then
	mkdir -p "$root"
	chmod 755 "$root"
	root_make "$root"
fi
root_busy "$root" && die "$root is in use by another run"
root_enter "$root"
root_bind "$root" "$top" /root/quorvel
root_env=(QUORVEL_BUILD=/root/quorvel/build-$suite)
root_run "$root" "$@"
