#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The whole test suite: the plain build, the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Debian package,
# checked without installing it.  Builds go to build/, build-asan/ and
# build-package/, or QUORVEL_BUILD, QUORVEL_BUILD-asan and
# QUORVEL_BUILD-package.  It installs the packages the builds need
# (scripts/deps.sh) and nothing else: an installed quorvel stays as it is.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"

build=${QUORVEL_BUILD:-$top/build}
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON
(cd "$build" && ctest -j"$(nproc)" --output-on-failure)

"$top/scripts/build.sh" "$build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TESTS=ON \
	-DQUORVEL_SANITIZE=ON
(cd "$build-asan" && ctest -j"$(nproc)" --output-on-failure)

"$top/scripts/package.sh"
