#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Throwaway certificates for the tests, made the way sites make them:
#
#   test-certs.sh DIR
#
# DIR/root.pem        a root CA
# DIR/issuing.pem     an issuing CA, issued by the root
# DIR/chain.pem       a server certificate for 127.0.0.1 issued by the
#                     issuing CA, followed by the issuing CA (leaf.pem alone)
# DIR/expired.pem     for 127.0.0.1, issued by the root, valid in 2020 only
# DIR/stale.pem       for 127.0.0.1, issued by an issuing CA that was valid
#                     in 2020 only, followed by that CA
# DIR/future.pem      for 127.0.0.1, issued by the root, valid from 2099
# DIR/self.pem        for 127.0.0.1, self-signed
# DIR/other.pem       for ldap.example.test, issued by the root
# DIR/client.pem      a client certificate issued by the root
# DIR/stranger.pem    a self-signed client certificate
# DIR/other-ca.pem    a root CA that issued none of these
#
# Each NAME.pem has its key in NAME.key.
set -eu

die() { echo "test-certs.sh: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: test-certs.sh DIR"
dir=$1
mkdir -p "$dir/ca"
cd "$dir"

# openssl ca keeps a database of what it issued; -startdate and -enddate
# give the dated certificates.
: >ca/index.txt
echo 1000 >ca/serial
cat >ca/openssl.cnf <<'CONF'
[ca]
default_ca = test
[test]
dir = ./ca
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[issuing_ext]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
CONF

# P-256 keys: made at once, where RSA keys take seconds.
key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
quiet() { "$@" >/dev/null 2>ca/last.log || die "$* failed: $(cat ca/last.log)"; }
key_and_request() { quiet openssl req -new "${key[@]}" -keyout "$1.key" -out "ca/$1.csr" -subj "/CN=$2"; }
self_signed() {	# name, CN, extension section
	SAN=${SAN:-IP:127.0.0.1} quiet openssl req -x509 "${key[@]}" -keyout "$1.key" \
		-out "$1.pem" -days 2 -subj "/CN=$2" -config ca/openssl.cnf -extensions "$3"
}
issue() {	# name, CN, issuer, extension section, [openssl ca date options]
	local name=$1 cn=$2 issuer=$3 ext=$4; shift 4
	key_and_request "$name" "$cn"
	SAN=${SAN:-IP:127.0.0.1} quiet openssl ca -batch -config ca/openssl.cnf -cert "$issuer.pem" \
		-keyfile "$issuer.key" -in "ca/$name.csr" -out "$name.pem" -extensions "$ext" -notext "$@"
}

export SAN=IP:127.0.0.1
self_signed root "Quorvel test root CA" root_ext
self_signed other-ca "Quorvel other CA" root_ext
issue issuing "Quorvel test issuing CA" root issuing_ext -days 2
issue leaf 127.0.0.1 issuing server_ext -days 2
cat leaf.pem issuing.pem >chain.pem
cp leaf.key chain.key
issue expired 127.0.0.1 root server_ext -startdate 20200101000000Z -enddate 20201231235959Z
issue old-issuing "Quorvel expired issuing CA" root issuing_ext \
	-startdate 20200101000000Z -enddate 20201231235959Z
issue stale-leaf 127.0.0.1 old-issuing server_ext -days 2
cat stale-leaf.pem old-issuing.pem >stale.pem
cp stale-leaf.key stale.key
issue future 127.0.0.1 root server_ext -startdate 20990101000000Z -enddate 20991231235959Z
self_signed self 127.0.0.1 server_ext
SAN=DNS:ldap.example.test issue other ldap.example.test root server_ext -days 2
issue client "Quorvel test client" root client_ext -days 2
self_signed stranger "Quorvel stranger" client_ext
