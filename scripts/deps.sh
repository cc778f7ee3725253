#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the Debian packages that building, testing, benchmarking and
# packaging quorvel need, those that are missing only.
set -eu

packages=(
	g++ cmake make pkg-config libldap-dev libsasl2-dev	# build
	libssl-dev libgnutls28-dev	# libldap's TLS library, whichever; GnuTLS also for a test peer
	libgtest-dev slapd ldap-utils valgrind mandoc		# tests
	libsasl2-modules	# SASL plugins: slapd lists mechanisms, a test loads one
	openssl			# the tests' throwaway CA, certificates, OCSP answers and TLS servers
	faketime		# an OCSP answer dated in the past
	python3			# scripts/mutants.py: one-token mutants of the rule tables
	python3-cryptography gnutls-bin	# the differential cases: their certificates, GnuTLS's verdict
	iproute2		# routes in the tests' network namespaces
	build-essential debhelper lintian devscripts man-db	# the Debian package
)

missing=()
for p in "${packages[@]}"; do
	[ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] ||
		missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# slapd is only ever run as a throwaway server of our own: leave the
# package's own service unconfigured and stopped.
echo "slapd slapd/no_configuration boolean true" | $sudo debconf-set-selections
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
