#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The main job: builds quorvel and reads a root DSE.
#
#   scripts/run.sh                  against a throwaway local slapd
#   scripts/run.sh -h HOST [...]    against the server named, options as quorvel's
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD:-$top/build}
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ $# -gt 0 ]; then
	exec "$build/quorvel" "$@"
fi

dir=$(mktemp -d /tmp/quorvel-demo.XXXXXX)
trap '"$top/scripts/slapd.sh" stop "$dir"; rm -rf "$dir"' EXIT
port=$("$top/scripts/slapd.sh" start "$dir" open)
echo "\$ quorvel -h 127.0.0.1 -P $port" >&2
"$build/quorvel" -h 127.0.0.1 -P "$port"
