#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# A throwaway OpenLDAP slapd on 127.0.0.1 for the tests, the demo and the
# benchmarks.  The machine's own slapd service is never touched.
#
#   slapd.sh start DIR [open|authc|noanon|rootdse|tls|cert=NAME|ca=FILE|verifyclient]...
#                                               prints the port
#   slapd.sh stop DIR
#
# Every start holds the example tree below and a rootdn,
# cn=admin,dc=example,dc=com, whose password is QUORVEL_TEST_PASSWORD.
#
# tls: a throwaway CA (DIR/ca.pem) and a certificate for 127.0.0.1 alone
# (libldap checks the name localhost as the machine's own host name, so a
# URI with localhost meets a certificate for another name); slapd listens
# on ldap:// at the port, ldaps:// at the port + 1 and ldapi:// at
# DIR/ldapi, and takes a simple bind with a password only over a
# protected connection.
#
# cert=NAME: the same, with the certificate (or chain) NAME.pem and its key
# NAME.key of scripts/test-certs.sh in place of a CA of its own; ca=FILE
# names the CA it trusts for client certificates (by default NAME's
# directory's root.pem), and verifyclient demands one.
set -eu

die() { echo "slapd.sh: $*" >&2; exit 1; }

write_config() {
	local dir=$1; shift
	local hash
	hash=$(/usr/sbin/slappasswd -s "${QUORVEL_TEST_PASSWORD:-secret}")
	{
		echo "include /etc/ldap/schema/core.schema"
		echo "include /etc/ldap/schema/cosine.schema"
		echo "include /etc/ldap/schema/inetorgperson.schema"
		echo "pidfile $dir/slapd.pid"
		echo "argsfile $dir/slapd.args"
		echo "modulepath /usr/lib/ldap"
		echo "moduleload back_mdb"
		for kind in "$@"; do
			case $kind in
			open) ;;
			authc) echo "require authc" ;;
			noanon) echo "disallow bind_anon" ;;
			rootdse) echo "rootDSE $dir/rootdse.ldif" ;;
			tls)
				echo "TLSCACertificateFile $dir/ca.pem"
				echo "TLSCertificateFile $dir/server.pem"
				echo "TLSCertificateKeyFile $dir/server.key"
				echo "security simple_bind=1"
				;;
			cert=*)
				echo "TLSCACertificateFile ${ca_file:-$(dirname "${kind#cert=}")/root.pem}"
				echo "TLSCertificateFile ${kind#cert=}.pem"
				echo "TLSCertificateKeyFile ${kind#cert=}.key"
				;;
			ca=*) ;;	# read by start
			verifyclient) echo "TLSVerifyClient demand" ;;
			*) die "unknown configuration: $kind" ;;
			esac
		done
		echo "database mdb"
		echo "maxsize 16777216"
		echo "suffix \"dc=example,dc=com\""
		echo "rootdn \"cn=admin,dc=example,dc=com\""
		echo "rootpw $hash"
		echo "directory $dir/db"
	} >"$dir/slapd.conf"
	cat >"$dir/rootdse.ldif" <<-'LDIF'
	dn:
	objectClass: extensibleObject
	description: first description
	description: second description
	LDIF
}

make_certificates() {
	local dir=$1
	local rsa=(-newkey rsa:2048 -nodes)
	openssl req -x509 "${rsa[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
		-subj "/CN=Quorvel test CA" -addext basicConstraints=critical,CA:TRUE \
		-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
	openssl req "${rsa[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" \
		-subj "/CN=127.0.0.1" 2>/dev/null
	printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
		>"$dir/server.ext"
	openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
		-CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null ||
		die "openssl could not make the test certificates"
}

example_tree() {
	cat <<-'LDIF'
	dn: dc=example,dc=com
	objectClass: dcObject
	objectClass: organization
	o: Example
	dc: example

	dn: ou=people,dc=example,dc=com
	objectClass: organizationalUnit
	ou: people

	dn: uid=alice,ou=people,dc=example,dc=com
	objectClass: inetOrgPerson
	uid: alice
	cn: Alice Example
	sn: Example
	LDIF
}

# Ready once it answers an LDAP request (any answer, even a refusal).  Its
# pid file comes first: slapd writes it only once every listener is bound,
# so an answer on the port is its own and not that of a server another
# test started there.
await_ready() {
	local port=$1 pid=$2 dir=$3 i
	for i in $(seq 1 400); do
		kill -0 "$pid" 2>/dev/null || return 1
		if [ "$(cat "$dir/slapd.pid" 2>/dev/null)" != "$pid" ]; then
			sleep 0.025
			continue
		fi
		LDAPTIMEOUT=1 ldapsearch -x -H "ldap://127.0.0.1:$port" -s base -b "" \
			-LLL 1.1 >/dev/null 2>&1 && return 0
		[ $? -ne 255 ] && return 0
		sleep 0.025
	done
	return 1
}

start() {
	local dir=$1; shift
	[ $# -gt 0 ] || set -- open
	mkdir -p "$dir/db"
	local tls=0 kind ca_file=""
	case " $* " in *" tls "*) tls=1; make_certificates "$dir" ;; esac
	# ca= must be known before the cert= line that uses it is written.
	for kind in "$@"; do
		case $kind in
		cert=*) tls=1 ;;
		ca=*) ca_file=${kind#ca=} ;;
		esac
	done
	write_config "$dir" "$@"
	example_tree | /usr/sbin/slapadd -q -f "$dir/slapd.conf" >/dev/null 2>"$dir/slapadd.log" ||
		die "slapadd failed: $(cat "$dir/slapadd.log")"
	local try port pid urls
	for try in 1 2 3 4 5 6 7 8 9 10; do
		port=$(( (RANDOM * 32768 + RANDOM) % 20000 + 20000 ))
		urls="ldap://127.0.0.1:$port/"
		[ "$tls" -eq 0 ] ||
			urls="$urls ldaps://127.0.0.1:$((port + 1))/ ldapi://${dir//\//%2F}%2Fldapi/"
		/usr/sbin/slapd -d 0 -f "$dir/slapd.conf" -h "$urls" \
			</dev/null >>"$dir/slapd.log" 2>&1 &
		pid=$!
		if await_ready "$port" "$pid" "$dir"; then
			echo "$pid" >"$dir/pid"
			echo "$port" >"$dir/port"
			echo "$port"
			return 0
		fi
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	die "slapd did not start: $(tail -n 5 "$dir/slapd.log")"
}

stop() {
	local dir=$1 pid i
	[ -f "$dir/pid" ] || return 0
	pid=$(cat "$dir/pid")
	# Its data is thrown away with it, so there is no need to wait for a
	# clean shutdown, which takes slapd a second or more.
	kill -KILL "$pid" 2>/dev/null || true
	for i in $(seq 1 400); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.01
	done
	rm -f "$dir/pid"
}

command -v ldapsearch >/dev/null && [ -x /usr/sbin/slapd ] ||
	die "slapd and ldap-utils are not installed (scripts/deps.sh installs them)"
case ${1:-} in
start) [ $# -ge 2 ] || die "usage: slapd.sh start DIR [kind]..."; shift; start "$@" ;;
stop) [ $# -eq 2 ] || die "usage: slapd.sh stop DIR"; stop "$2" ;;
*) die "usage: slapd.sh start DIR [kind]... | stop DIR" ;;
esac
