#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A long run of mutated server replies against the sanitizer build:
#   scripts/soak.sh [SEEDS [FIRST_SEED]]      20000 seeds from 1 unless given
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TESTS=ON \
	-DQUORVEL_SANITIZE=ON
export QUORVEL_MUTATION_SEEDS=${1:-20000} QUORVEL_MUTATION_FIRST_SEED=${2:-1}
export ASAN_OPTIONS=detect_leaks=0:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
exec "$top/build-asan/tests/quorvel_tests" --gtest_filter='Hostile.*'
