#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Generated cases against the built quorvel, judged by libldap's and its
# TLS library's own verdicts on this system (tests/differential/):
#
#   differential.sh [--seed N] [--count N] [--family F] [--case K] [--keep]
#
# Prints the tally by family and verdict and each disagreement with the
# command that replays it; fails on a disagreement that
# tests/differential/known does not list.  Builds into build/ (or
# QUORVEL_BUILD, or --build DIR) unless told which build to use.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
for tool in certtool ldapsearch openssl; do
	command -v "$tool" >/dev/null ||
		{ echo "differential.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
# Debian's own Python and its packages, whatever else PATH holds.
exec /usr/bin/python3 -B -E -s "$top/tests/differential/run.py" "$@"
