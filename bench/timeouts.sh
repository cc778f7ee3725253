#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Which waits LDAPTIMEOUT and LDAPNETWORK_TIMEOUT bound, for quorvel and
# for ldapsearch on the same libldap: the wall time of each tool against
# servers that never answer, or answer one byte every 300 ms, at each step
# of a read (the connection, the TLS handshake, after StartTLS too, the
# answer to StartTLS, the bind's answer and the search's, over plain LDAP
# and after a TLS handshake, and an entry cut midway), under each variable
# set to 2 and under both.  A run still going after 8 s is stopped.  Prints one table.  Measures; checks nothing.
#
#   bench/timeouts.sh           (QUORVEL_BUILD names the build to use)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD:-$top/build}-bench
limit=8

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvel quorvel_silent quorvel_trickle quorvel_late_answer >/dev/null

work=$(mktemp -d /tmp/quorvel-timeouts.XXXXXX)
pids=()
cleanup() {
	for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 \
	-addext subjectAltName=IP:127.0.0.1 2>/dev/null

# A helper in the background: start NAME COMMAND..., and NAME is the port
# it prints first.  Its standard input stays open as long as this script
# runs: some helpers end at its end.
mkfifo "$work/hold"
exec 9<>"$work/hold"
start() {
	local fifo=$work/out.${#pids[@]}
	mkfifo "$fifo"
	"${@:2}" >"$fifo" <&9 &
	pids+=($!)
	read -r "$1" <"$fifo"
}
start silent "$build/bench/quorvel_silent" 1
start handshake "$build/bench/quorvel_trickle" tls
start starttls_handshake "$build/bench/quorvel_trickle" starttls
start plain_silent "$build/bench/quorvel_late_answer" plain silent
start plain_bind "$build/bench/quorvel_late_answer" plain bind
start plain_search "$build/bench/quorvel_late_answer" plain search
start plain_cut "$build/bench/quorvel_late_answer" plain cut
start starttls "$build/bench/quorvel_late_answer" plain starttls
start tls_silent "$build/bench/quorvel_late_answer" tls silent cert.pem key.pem
start tls_bind "$build/bench/quorvel_late_answer" tls bind cert.pem key.pem
start tls_search "$build/bench/quorvel_late_answer" tls search cert.pem key.pem
start tls_cut "$build/bench/quorvel_late_answer" tls cut cert.pem key.pem

cases=(
	"connection: no answer to the SYN|ldap://127.0.0.1:$silent"
	"TLS handshake: no byte after the connection|ldaps://127.0.0.1:$plain_silent"
	"TLS handshake: a byte every 300 ms|ldaps://127.0.0.1:$handshake"
	"TLS handshake after StartTLS: a byte every 300 ms|ldap://127.0.0.1:$starttls_handshake/????x-starttls"
	"StartTLS answer: none|ldap://127.0.0.1:$plain_silent/????x-starttls"
	"StartTLS answer: a byte every 300 ms|ldap://127.0.0.1:$starttls/????x-starttls"
	"bind answer, plain: none|ldap://127.0.0.1:$plain_silent"
	"bind answer, plain: a byte every 300 ms|ldap://127.0.0.1:$plain_bind"
	"search answer, plain: a byte every 300 ms|ldap://127.0.0.1:$plain_search"
	"search answer, plain: an entry cut midway|ldap://127.0.0.1:$plain_cut"
	"bind answer after the TLS handshake: none|ldaps://127.0.0.1:$tls_silent"
	"bind answer's TLS record: a byte every 300 ms|ldaps://127.0.0.1:$tls_bind"
	"search answer's TLS record: a byte every 300 ms|ldaps://127.0.0.1:$tls_search"
	"search answer after the TLS handshake: an entry cut midway|ldaps://127.0.0.1:$tls_cut"
)
settings=("LDAPTIMEOUT=2" "LDAPNETWORK_TIMEOUT=2" "LDAPTIMEOUT=2 LDAPNETWORK_TIMEOUT=2")

# Seconds one run takes, or "over 8 s" when it was stopped.
seconds() {
	local start end
	start=$(date +%s%N)
	if env -i PATH=/usr/bin:/bin HOME="$work" LC_ALL=C LDAPTLS_CACERT="$work/cert.pem" $1 \
		timeout -s KILL "$limit" "${@:2}" >/dev/null 2>&1 || [ $? -ne 137 ]; then
		end=$(date +%s%N)
		awk -v ns=$((end - start)) 'BEGIN { printf "%.2f s\n", ns / 1e9 }'
	else
		echo "over $limit s"
	fi
}

echo "Waits under LDAPTIMEOUT and LDAPNETWORK_TIMEOUT ($(date -u +%Y-%m-%d), $(. /etc/os-release; echo "$PRETTY_NAME"))"
echo
echo "| server | setting | quorvel | ldapsearch |"
echo "|---|---|---|---|"
for c in "${cases[@]}"; do
	what=${c%%|*}
	uri=${c#*|}
	for s in "${settings[@]}"; do
		q=$(seconds "$s" "$build/quorvel" -h "$uri")
		# ldapsearch acts on no URI extension: -ZZ asks it for StartTLS.
		case $uri in
		*"/????x-starttls") l=$(seconds "$s" /usr/bin/ldapsearch -x -ZZ -LLL -H "${uri%"/????x-starttls"}" \
			-s base -b "" '*' '+') ;;
		*) l=$(seconds "$s" /usr/bin/ldapsearch -x -LLL -H "$uri" -s base -b "" '*' '+') ;;
		esac
		echo "| $what | $s | $q | $l |"
	done
done
