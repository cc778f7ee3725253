#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Configures and builds into DIR: scripts/build.sh DIR [cmake options]...
set -eu
dir=$1; shift
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
