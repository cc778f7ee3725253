#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The whole test suite: the plain build, the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the Debian package.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"

"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON
(cd "$top/build" && ctest -j"$(nproc)" --output-on-failure)

"$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TESTS=ON \
	-DQUORVEL_SANITIZE=ON
(cd "$top/build-asan" && ctest -j"$(nproc)" --output-on-failure)

"$top/scripts/package.sh"
