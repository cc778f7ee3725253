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
# DIR/xroot.pem       a root CA, "Quorvel cross root X"
# DIR/xsign.pem       for 127.0.0.1, issued by an issuing CA that xroot
#                     issued, followed by that CA and by a copy of xroot
#                     (same name and key) cross-signed by another root in
#                     2020 only: the chain big CAs served for years
# DIR/renewed.pem     for 127.0.0.1, issued by an issuing CA of the root,
#                     followed by that CA's expired copy (same name and key,
#                     valid in 2020 only) in place of the current one
# DIR/renewed-ca.pem  the root and the current renewed issuing CA (no key)
# DIR/expired-root.pem  a self-signed root valid in 2020 only
# DIR/oldroot-leaf.pem  for 127.0.0.1, issued by expired-root
# DIR/cn-only.pem     CN=127.0.0.1 and no subjectAltName, issued by the root
# DIR/two-cn.pem      CN=ldap.example.test then CN=127.0.0.1 in one subject,
#                     no subjectAltName, issued by the root
# DIR/wildcard.pem    for *.example.test (SAN and CN), issued by the root
# DIR/sha1.pem        for 127.0.0.1, issued by the root, signed with SHA-1
# DIR/empty-ca.pem    an empty file, for a CA file with nothing in it (no key)
# DIR/issued-client.pem  a client certificate issued by the issuing CA
# DIR/issuing-ca.pem  the root and the issuing CA (no key)
# DIR/cr-subject.pem  for 127.0.0.1, self-signed, with a CR LF inside its CN
# DIR/long-dn.pem     for 127.0.0.1, self-signed, with a subject of some 1300
#                     bytes, control bytes, UTF-8 and backslashes among them
# DIR/long-cn.pem     self-signed, for one DNS name of 300 characters, which
#                     is its CN too
# DIR/expired-client.pem  a client certificate issued by the root, valid in
#                     2020 only
# DIR/zero-san.pem   CN=127.0.0.2 and one DNS name with a zero byte inside,
#                     "a\0.example.test", issued by the root
# DIR/1969.pem        for 127.0.0.1, issued by the root, valid in 1969 only
# DIR/utc-minutes.pem  for 127.0.0.1 (CN only), issued by the root, valid
#                     until 2020-01-01 12:00 UTC, a UTCTime without seconds,
#                     which OpenSSL 3.5 does not read
# DIR/twin.pem        for 127.0.0.1, issued by a CA also named CN=127.0.0.1
#                     (twin-ca.pem): its issuer's name is its own, its
#                     signer another key, and no key identifier tells them apart
# DIR/root.der        root.pem in DER (no key)
# DIR/root.p7         root.pem in PKCS#7, PEM (no key)
# DIR/root-p7.der     the same in DER (no key)
# DIR/client.der      client.pem in DER (no key)
# DIR/client-key.der  client.key in DER
# DIR/impostor-ca.pem another root CA named "Quorvel test root CA", with
#                     another key: the name of chain.pem's root, not its key
# DIR/impostor-chain.pem  leaf.pem followed by another CA named "Quorvel test
#                     issuing CA", with another key: its issuer's name is
#                     sent, its issuer is not
# DIR/root-not-ca.pem  the root's name and key in a certificate that is no
#                     CA's (no key of its own)
# DIR/nokid.pem       for 127.0.0.1, issued by the root without key
#                     identifiers, so that only names tie it to its issuer
# DIR/cn-not-san.pem  CN=127.0.0.1 and the one subjectAltName
#                     DNS:ldap.example.test, issued by the root
# DIR/client-encrypted.key  client.key under a passphrase (QUORVEL_TEST_PASSWORD)
# DIR/root.crl        the root's CRL, revoking nothing (no key)
# DIR/root-crl.der    the same CRL in DER (no key)
# DIR/issuing.crl     the issuing CA's CRL, revoking leaf.pem (no key)
# DIR/responder.pem   an OCSP responder the issuing CA delegated to
# DIR/foreign-responder.pem  an OCSP responder of other-ca
# DIR/must-staple.pem for 127.0.0.1, issued by the issuing CA, demanding a
#                     stapled OCSP answer (TLS feature status_request),
#                     followed by the issuing CA
# DIR/ocsp-good.der   responder.pem's OCSP answer for leaf.pem: good, for a day
# DIR/ocsp-revoked.der  the same, saying leaf.pem was revoked on
#                     2025-06-01 12:00:00 UTC (no key)
# DIR/ocsp-stale.der  a good answer for leaf.pem of 2020-01-01 00:00:00 UTC,
#                     its next update due a day later
# DIR/ocsp-old.der    the same without a next update
# DIR/ocsp-other.der  a good answer for must-staple.pem
# DIR/ocsp-foreign.der  a good answer for leaf.pem, signed by foreign-responder.pem
# DIR/pin.txt         sha256:BASE64 of other-ca.key's public key, a public
#                     key pin in libldap's form that chain.pem fails
# DIR/pin-good.txt    the same for leaf.key, the pin chain.pem meets
# DIR/not-ca.pem    for 127.0.0.1, issued by an issuing CA of the root that
#                     is no CA (basicConstraints CA:FALSE), followed by it
# DIR/no-cert-sign.pem  the same, its CA's keyUsage without keyCertSign
# DIR/odd-critical.pem  the same, its CA with a critical extension of a
#                     private OID, which no library knows
# DIR/weak-key.pem    the same, its CA's key RSA of 768 bits
# DIR/case.pem        for 127.0.0.1, its issuer named "CN=quorvel case ca",
#                     followed by the self-signed CA that signed it,
#                     "CN=Quorvel Case CA" (case-ca.pem): a name alike but
#                     for case, a key the same
# DIR/spoilt.pem      leaf.pem followed by the issuing CA, a byte of its
#                     signature changed: its key identifier names the root's key
# DIR/v2-issuing.pem  the issuing CA signed again as a version 2
#                     certificate, its extensions kept (no key)
# DIR/inverted.pem    for 127.0.0.1, issued by the root, its notBefore
#                     2099-01-01 after its notAfter 2020-01-01
# DIR/types.pem       the same for "CN=Quorvel Types CA", its issuer's name
#                     in PrintableString, the CA's own (types-ca.pem) in
#                     UTF8String: a name alike but for its string type
#
# Each NAME.pem has its key in NAME.key unless it says otherwise.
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
[cross_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[no_key_id_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
subjectKeyIdentifier = none
authorityKeyIdentifier = none
[not_ca_ext]
basicConstraints = critical,CA:FALSE
subjectKeyIdentifier = hash
[issued_not_ca_ext]
basicConstraints = critical,CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[no_cert_sign_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[odd_critical_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
1.3.6.1.4.1.99999.7 = critical,ASN1:NULL
[responder_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
authorityKeyIdentifier = keyid
[must_staple_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SAN
authorityKeyIdentifier = keyid
tlsfeature = status_request
[name_only_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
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
# A second certificate for an existing key, as CAs are renewed and
# cross-signed: same subject and key, another issuer or other dates.
reissue() {	# name, key of, CN, issuer, extension section, [openssl ca date options]
	local name=$1 of=$2 cn=$3 issuer=$4 ext=$5; shift 5
	quiet openssl req -new -key "$of.key" -out "ca/$name.csr" -subj "/CN=$cn"
	quiet openssl ca -batch -config ca/openssl.cnf -cert "$issuer.pem" \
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

# Serials go in order: these come last so the ones above keep theirs.
self_signed xroot "Quorvel cross root X" root_ext
self_signed old-root "Quorvel old root" root_ext
reissue xroot-cross xroot "Quorvel cross root X" old-root cross_ext \
	-startdate 20200101000000Z -enddate 20201231235959Z
issue xissuing "Quorvel cross issuing CA" xroot issuing_ext -days 2
issue xleaf 127.0.0.1 xissuing server_ext -days 2
cat xleaf.pem xissuing.pem xroot-cross.pem >xsign.pem
cp xleaf.key xsign.key

issue renewed-issuing "Quorvel renewed issuing CA" root issuing_ext -days 2
reissue renewed-old renewed-issuing "Quorvel renewed issuing CA" root issuing_ext \
	-startdate 20200101000000Z -enddate 20201231235959Z
issue renewed-leaf 127.0.0.1 renewed-issuing server_ext -days 2
cat renewed-leaf.pem renewed-old.pem >renewed.pem
cp renewed-leaf.key renewed.key
cat root.pem renewed-issuing.pem >renewed-ca.pem

# openssl req -x509 takes no dates in the past; openssl ca -selfsign does.
key_and_request expired-root "Quorvel expired root"
quiet openssl ca -batch -config ca/openssl.cnf -selfsign -keyfile expired-root.key \
	-in ca/expired-root.csr -out expired-root.pem -extensions root_ext -notext \
	-startdate 20200101000000Z -enddate 20201231235959Z
issue oldroot-leaf 127.0.0.1 expired-root server_ext -days 2

issue cn-only 127.0.0.1 root name_only_ext -days 2
# -subj is "/CN=$2": the second CN rides in on the name.
issue two-cn "ldap.example.test/CN=127.0.0.1" root name_only_ext -days 2
SAN='DNS:*.example.test' issue wildcard '*.example.test' root server_ext -days 2
# openssl still signs with SHA-1; security level 2 (Debian's default)
# refuses it only when verifying.
issue sha1 127.0.0.1 root server_ext -days 2 -md sha1
: >empty-ca.pem
issue issued-client "Quorvel issued client" issuing client_ext -days 2
cat root.pem issuing.pem >issuing-ca.pem
self_signed cr-subject $'evil\r\nforged line' server_ext
# Ten OUs of a control byte, a character of two bytes and a backslash,
# more than a cause quotes of a DN.
unit=$'\x01\xc3\xa9\\\\' units= subject=/CN=127.0.0.1
for i in {1..15}; do units=$units$unit; done
for i in {1..10}; do subject=$subject/OU=$i$units; done
SAN=IP:127.0.0.1 quiet openssl req -x509 -utf8 "${key[@]}" -keyout long-dn.key -out long-dn.pem -days 2 \
	-subj "$subject" -config ca/openssl.cnf -extensions server_ext

# Labels of 63, the most DNS allows, to 300 characters. A CN is 64 at most
# to openssl, so this one request raises the limit in a config of its own.
long=$(printf 'a%.0s' {1..63})
long=$long.$long.$long.$long.${long:0:44}
{ printf 'openssl_conf = init\n[init]\nstbl_section = stbl\n[stbl]\n'
  printf 'commonName = min:1,max:300\n'; cat ca/openssl.cnf; } >ca/long.cnf
SAN=DNS:$long quiet openssl req -x509 "${key[@]}" -keyout long-cn.key -out long-cn.pem \
	-days 2 -subj "/CN=$long" -config ca/long.cnf -extensions server_ext

# No config syntax takes a zero byte in a name: the extension as DER.
name=$(printf 'a\0.example.test' | od -An -tx1 | tr -s ' \n' '::' | sed 's/^://; s/:$//')
printf '[zero_ext]\nbasicConstraints = CA:FALSE\nsubjectAltName = DER:30:11:82:0f:%s\n' "$name" \
	>ca/zero.cnf
key_and_request zero-san 127.0.0.2
quiet openssl ca -batch -config ca/openssl.cnf -cert root.pem -keyfile root.key -in ca/zero-san.csr \
	-out zero-san.pem -extfile ca/zero.cnf -extensions zero_ext -notext -days 2
issue expired-client "Quorvel expired client" root client_ext \
	-startdate 20200101000000Z -enddate 20201231235959Z
issue 1969 127.0.0.1 root server_ext -startdate 19690101000000Z -enddate 19690630000000Z
self_signed twin-ca 127.0.0.1 root_ext
issue twin 127.0.0.1 twin-ca no_key_id_ext -days 2

openssl x509 -in root.pem -outform DER -out root.der
openssl crl2pkcs7 -nocrl -certfile root.pem -out root.p7
openssl crl2pkcs7 -nocrl -certfile root.pem -outform DER -out root-p7.der
openssl x509 -in client.pem -outform DER -out client.der
openssl pkey -in client.key -outform DER -out client-key.der

# No openssl command writes a UTCTime without its seconds, which RFC 5280
# forbids and libraries read, nor takes one to write: the certificate is put
# together as DER, its validity written byte for byte.
der() {	# tag (hex), file: the file's bytes as one element
	local n length
	n=$(stat -c %s "$2")
	if [ "$n" -lt 128 ]; then length=$(printf '\\x%02x' "$n")
	elif [ "$n" -lt 256 ]; then length=$(printf '\\x81\\x%02x' "$n")
	else length=$(printf '\\x82\\x%02x\\x%02x' $((n >> 8)) $((n & 255)))
	fi
	printf "\\x$1$length"
	cat "$2"
}
contents() {	# file: the contents of the one element it holds
	local second
	second=$(od -An -tu1 -j1 -N1 "$1" | tr -d ' ')
	tail -c +$((second < 128 ? 3 : second - 125)) "$1"
}
cn_name() {	# section, CN: a Name of one CN, in openssl's generator's sections
	printf '[%s]\nrdn = SET:%s_rdn\n[%s_rdn]\ncn = SEQUENCE:%s_cn\n' "$1" "$1" "$1" "$1"
	printf '[%s_cn]\ntype = OID:commonName\nvalue = UTF8String:%s\n' "$1" "$2"
}
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out utc-minutes.key
point=$(openssl pkey -in utc-minutes.key -pubout -outform DER | tail -c 65 | od -An -tx1 | tr -d ' \n')
cat >ca/utc-before.cnf <<CONF
asn1 = SEQUENCE:before
[before]
version = EXPLICIT:0,INTEGER:2
serial = INTEGER:0x7f01
signature = SEQUENCE:ecdsa_sha256
issuer = SEQUENCE:issuer
[ecdsa_sha256]
algorithm = OID:ecdsa-with-SHA256
$(cn_name issuer "Quorvel test root CA")
CONF
cat >ca/utc-after.cnf <<CONF
asn1 = SEQUENCE:after
[after]
subject = SEQUENCE:subject
key = SEQUENCE:key
$(cn_name subject 127.0.0.1)
[key]
algorithm = SEQUENCE:ec_key
point = FORMAT:HEX,BITSTRING:$point
[ec_key]
type = OID:id-ecPublicKey
curve = OID:prime256v1
CONF
quiet openssl asn1parse -genconf ca/utc-before.cnf -noout -out ca/utc-before.der
quiet openssl asn1parse -genconf ca/utc-after.cnf -noout -out ca/utc-after.der
{
	contents ca/utc-before.der
	printf '\x30\x1c\x17\x0d200101000000Z\x17\x0b2001011200Z'	# validity
	contents ca/utc-after.der
} >ca/utc-minutes.body
der 30 ca/utc-minutes.body >ca/utc-minutes.tbs
quiet openssl dgst -sha256 -sign root.key -out ca/utc-minutes.sig ca/utc-minutes.tbs
{ printf '\x00'; cat ca/utc-minutes.sig; } >ca/utc-minutes.bits
{ cat ca/utc-minutes.tbs; printf '\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02'; der 03 ca/utc-minutes.bits; } \
	>ca/utc-minutes.body
der 30 ca/utc-minutes.body >ca/utc-minutes.der
# In PEM by hand: OpenSSL 3.5 reads no such certificate.
{ echo '-----BEGIN CERTIFICATE-----'; base64 -w 64 ca/utc-minutes.der; echo '-----END CERTIFICATE-----'; } \
	>utc-minutes.pem
self_signed impostor-ca "Quorvel test root CA" root_ext
issue nokid 127.0.0.1 root no_key_id_ext -days 2
self_signed impostor-issuing "Quorvel test issuing CA" root_ext
cat leaf.pem impostor-issuing.pem >impostor-chain.pem
cp leaf.key impostor-chain.key
quiet openssl req -x509 -new -key root.key -out root-not-ca.pem -days 2 \
	-subj "/CN=Quorvel test root CA" -config ca/openssl.cnf -extensions not_ca_ext
SAN=DNS:ldap.example.test issue cn-not-san 127.0.0.1 root server_ext -days 2
quiet openssl pkey -in client.key -aes256 -passout "pass:${QUORVEL_TEST_PASSWORD:-secret}" \
	-out client-encrypted.key
quiet openssl ca -batch -config ca/openssl.cnf -cert root.pem -keyfile root.key -gencrl \
	-crldays 2 -out root.crl
quiet openssl crl -in root.crl -outform DER -out root-crl.der
# OCSP answers as a responder gives them, from openssl ca's own database.
issue responder "Quorvel test OCSP responder" issuing responder_ext -days 2
issue foreign-responder "Quorvel foreign OCSP responder" other-ca responder_ext -days 2
issue must-staple-leaf 127.0.0.1 issuing must_staple_ext -days 2
cat must-staple-leaf.pem issuing.pem >must-staple.pem
cp must-staple-leaf.key must-staple.key
# A next update a day on, or none with NEXT set empty.
answer() {	# name, certificate, responder, [a command to run openssl ocsp under]
	local name=$1 crt=$2 signer=$3 next=${NEXT--ndays 1}; shift 3
	quiet openssl ocsp -issuer issuing.pem -cert "$crt.pem" -no_nonce -reqout "ca/$name.req"
	# $next unquoted: one option and its value, or nothing
	quiet "$@" openssl ocsp -index ca/index.txt -CA issuing.pem -rsigner "$signer.pem" \
		-rkey "$signer.key" -reqin "ca/$name.req" -respout "$name.der" $next
}
answer ocsp-good leaf responder
answer ocsp-other must-staple-leaf responder
answer ocsp-foreign leaf foreign-responder
# openssl ocsp dates its answer now: an old one is made on a clock stopped in the past.
answer ocsp-stale leaf responder faketime -f '2020-01-01 00:00:00'
NEXT='' answer ocsp-old leaf responder faketime -f '2020-01-01 00:00:00'
# openssl ca revokes now; the database is given a fixed date instead.
quiet openssl ca -config ca/openssl.cnf -cert issuing.pem -keyfile issuing.key -revoke leaf.pem \
	-crl_reason keyCompromise
sed -i 's/^\(R\t[0-9]*Z\t\)[0-9]*Z/\1250601120000Z/' ca/index.txt
answer ocsp-revoked leaf responder
quiet openssl ca -batch -config ca/openssl.cnf -cert issuing.pem -keyfile issuing.key -gencrl \
	-crldays 2 -out issuing.crl

# openssl writes the signing CA's subject as the issuer: a copy of the CA
# under the other name, with the same key, signs the leaf, which is then
# served with the CA itself.
issued_by_a_twin() {	# name, the CA's CN, the issuer's CN, config of the copy
	self_signed "$1-ca" "$2" root_ext
	quiet openssl req -x509 -new -key "$1-ca.key" -out "ca/$1-twin.pem" -days 2 \
		-subj "/CN=$3" -config "$4" -extensions root_ext
	cp "$1-ca.key" "ca/$1-twin.key"
	issue "$1-leaf" 127.0.0.1 "ca/$1-twin" server_ext -days 2
	cat "$1-leaf.pem" "$1-ca.pem" >"$1.pem"
	cp "$1-leaf.key" "$1.key"
}
issued_by_a_twin case "Quorvel Case CA" "quorvel case ca" ca/openssl.cnf
# The copy names the CA in PrintableString, where the CA's own subject is
# a UTF8String.
{ printf '[req]\ndistinguished_name = dn\nstring_mask = default\n[dn]\n'; cat ca/openssl.cnf; } \
	>ca/printable.cnf
issued_by_a_twin types "Quorvel Types CA" "Quorvel Types CA" ca/printable.cnf

# What no openssl command writes, edited as DER: a signature spoilt in its
# last byte (an ECDSA signature's s stays whole), and a version 2 CA signed
# again by the root, its TBS's version byte changed (after its 4-byte
# header and [0]'s 4 bytes).
byte_xor() {	# file, offset, value: the byte there XORed with value
	local b
	b=$(od -An -tu1 -j"$2" -N1 "$1" | tr -d ' ')
	printf "\\x$(printf %02x $((b ^ $3)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
openssl x509 -in issuing.pem -outform DER -out ca/spoilt.der
byte_xor ca/spoilt.der $(($(stat -c %s ca/spoilt.der) - 1)) 90
{ cat leaf.pem; openssl x509 -inform DER -in ca/spoilt.der; } >spoilt.pem
cp leaf.key spoilt.key
quiet openssl asn1parse -in issuing.pem -strparse 4 -noout -out ca/v2.tbs
[ "$(od -An -tx1 -N2 ca/v2.tbs | tr -d ' ')$(od -An -tx1 -j4 -N5 ca/v2.tbs | tr -d ' ')" = 3082a003020102 ] ||
	die "issuing.pem: not the TBS expected"
byte_xor ca/v2.tbs 8 3
quiet openssl dgst -sha256 -sign root.key -out ca/v2.sig ca/v2.tbs
{ printf '\x00'; cat ca/v2.sig; } >ca/v2.bits
{ cat ca/v2.tbs; printf '\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02'; der 03 ca/v2.bits; } >ca/v2.body
der 30 ca/v2.body >ca/v2.der
openssl x509 -inform DER -in ca/v2.der -out v2-issuing.pem
issue inverted 127.0.0.1 root server_ext -startdate 20990101000000Z -enddate 20200101000000Z

# libldap's peer key hash: SHA-256 of the DER public key, without a newline
# so the file is the value exactly.
pin() {
	local hash
	hash=$(openssl pkey -in "$1" -pubout -outform DER | openssl dgst -sha256 -binary | base64)
	[ ${#hash} -eq 44 ] || die "no public key hash for $1"
	printf 'sha256:%s' "$hash"
}
pin other-ca.key >pin.txt
pin leaf.key >pin-good.txt

# Issuing CAs of the root that are at fault themselves, each served with
# the leaf it issued.
issued_by_a_faulty_ca() {	# name, the CA's CN, its extension section
	issue "$1-ca" "$2" root "$3" -days 2
	issue "$1-leaf" 127.0.0.1 "$1-ca" server_ext -days 2
	cat "$1-leaf.pem" "$1-ca.pem" >"$1.pem"
	cp "$1-leaf.key" "$1.key"
}
issued_by_a_faulty_ca not-ca "Quorvel no CA" issued_not_ca_ext
issued_by_a_faulty_ca no-cert-sign "Quorvel no cert sign CA" no_cert_sign_ext
issued_by_a_faulty_ca odd-critical "Quorvel odd critical CA" odd_critical_ext
p256=("${key[@]}")
key=(-newkey rsa:768 -nodes)
issue weak-key-ca "Quorvel weak key CA" root issuing_ext -days 2
key=("${p256[@]}")
issue weak-key-leaf 127.0.0.1 weak-key-ca server_ext -days 2
cat weak-key-leaf.pem weak-key-ca.pem >weak-key.pem
cp weak-key-leaf.key weak-key.key
