#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# One root DSE read, quorvel against OpenLDAP's ldapsearch, side by side in
# one run, over plain LDAP and over LDAPS; a long stream of wide entries
# from the scripted peer, read by both and by the two floors of a stream; quorvel streaming large searches;
# and how long each tool takes to give up on hosts that never answer and on
# servers that answer too slowly.  Prints one table and checks the goals;
# exits 1 when a goal is missed.
#
#   bench/run.sh [PAIRS]        PAIRS of timed runs, 300 unless given
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-300}
build=${QUORVEL_BUILD:-$top/build}-bench

"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=ON

work=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
server_pid=""
cleanup() {
	[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
	"$top/scripts/slapd.sh" stop "$work/slapd"
	rm -rf "$work"
}
trap cleanup EXIT
port=$("$top/scripts/slapd.sh" start "$work/slapd" open tls)
ldaps_port=$((port + 1))

# Every command runs in a bare environment, so no ldaprc changes a result.
cd "$work"
bare=(env -i PATH=/usr/bin:/bin HOME="$work" LC_ALL=C LDAPTLS_CACERT="$work/slapd/ca.pem")
tool=("$build/quorvel" -h 127.0.0.1 -P "$port")
ldapsearch=(/usr/bin/ldapsearch -x -LLL -H "ldap://127.0.0.1:$port" -s base -b "" '*' '+')
floor=("$build/bench/quorvel_floor")
tool_tls=("$build/quorvel" -h "ldaps://127.0.0.1:$ldaps_port")
ldapsearch_tls=(/usr/bin/ldapsearch -x -LLL -H "ldaps://127.0.0.1:$ldaps_port" -s base -b "" '*' '+')

instructions() {
	"${bare[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
		sed -n 's/.*Collected : //p'
}
i_tool=$(instructions "${tool[@]}")
i_ldapsearch=$(instructions "${ldapsearch[@]}")
i_floor=$(instructions "${floor[@]}")
i_tool_tls=$(instructions "${tool_tls[@]}")
i_ldapsearch_tls=$(instructions "${ldapsearch_tls[@]}")

# One paired run: line 1 is quorvel's, line 2 ldapsearch's.
{
	read -r _ t_med t_p10 t_p90 t_rss
	read -r _ l_med l_p10 l_p90 l_rss
} < <("${bare[@]}" "$build/bench/quorvel_measure" "$pairs" -- "${tool[@]}" -- "${ldapsearch[@]}")
{
	read -r _ ts_med _ _ _
	read -r _ ls_med _ _ _
} < <("${bare[@]}" "$build/bench/quorvel_measure" "$pairs" -- "${tool_tls[@]}" -- "${ldapsearch_tls[@]}")

# A server of our own in the background: the scripted peer or a bench
# helper.  It prints its ports on one line, and reads its standard input
# from us, so it goes when this script goes, however it ends.
start_server() {	# PROGRAM ARGUMENTS...: sets server_pid and server_ports
	coproc SERVER { exec "$@"; }
	server_pid=$SERVER_PID
	read -r server_ports <&"${SERVER[0]}"
}
stop_server() {
	kill "$server_pid"
	wait "$server_pid" 2>/dev/null || true
	server_pid=""
}
start_peer() {	# ENTRIES [ATTRIBUTES]: sets peer_port
	start_server "$build/tests/quorvel_peer" "$@"
	peer_port=$server_ports
}

# The same long stream of wide entries, read by both and by the floors of
# a stream: minimal clients that decode with ldap_get_attribute_ber (c) or
# with liblber's primitives (f) and write the same bytes.
start_peer 5000 30
i_wide_tool=$(instructions "$build/quorvel" -h 127.0.0.1 -P "$peer_port")
i_wide_ldapsearch=$(instructions /usr/bin/ldapsearch -x -LLL -H "ldap://127.0.0.1:$peer_port" \
	-s base -b "" '*' '+')
i_wide_floor_c=$(instructions "$build/bench/quorvel_floor_c" 127.0.0.1 "$peer_port")
i_wide_floor_f=$(instructions "$build/bench/quorvel_floor_f" 127.0.0.1 "$peer_port")
stop_server

stream() {	# ENTRIES: median time in µs and peak RSS in KiB of 5 runs
	start_peer "$1"
	"${bare[@]}" "$build/bench/quorvel_measure" 5 -- "$build/quorvel" -h 127.0.0.1 -P "$peer_port" |
		awk '{ print $2, $5 }'
	stop_server
}
read -r s10_us s10_rss < <(stream 10)
read -r s10k_us s10k_rss < <(stream 10000)
read -r s100k_us s100k_rss < <(stream 100000)

# Failure paths.
# Each run is stopped at 5 s, past every goal below: a tool still waiting
# then is waiting without end.
cap=5
wall() {	# COMMAND...: median wall time in µs of 3 runs, and how many were stopped
	local i start status stopped=0 times=()
	for i in 1 2 3; do
		start=$(date +%s%N)
		status=0
		timeout --foreground -k 1 "$cap" "$@" >/dev/null 2>&1 || status=$?
		times+=($((($(date +%s%N) - start) / 1000)))
		[ "$status" -ne 124 ] && [ "$status" -ne 137 ] || stopped=$((stopped + 1))
	done
	echo "$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p) $stopped"
}
# ldapsearch gets the same environment: its -l alone bounds its search but
# not the bind before it.
both() {	# URIS NETWORK_TIMEOUT [LDAPTIMEOUT]: quorvel's and ldapsearch's wall times
	local env=("${bare[@]}" LDAPNETWORK_TIMEOUT="$2") limit=()
	[ $# -lt 3 ] || { env+=(LDAPTIMEOUT="$3"); limit=(-l "$3"); }
	wall "${env[@]}" "$build/quorvel" -h "$1"
	wall "${env[@]}" /usr/bin/ldapsearch -x -LLL -H "$1" -o nettimeout="$2" "${limit[@]}" \
		-s base -b "" '*' '+'
}

# A silent host costs libldap its whole network timeout; the half second
# beyond it is quorvel's own look at the addresses.  Without
# LDAPNETWORK_TIMEOUT the kernel's own connect timeout, about two minutes,
# is all there is: not measured.
start_server "$build/bench/quorvel_silent" 3
read -r silent1 silent2 silent3 <<<"$server_ports"
one_silent="ldap://127.0.0.1:$silent1"
three_silent="$one_silent ldap://127.0.0.1:$silent2 ldap://127.0.0.1:$silent3"
{
	read -r f1_us f1_stop
	read -r f1_l_us f1_l_stop
	read -r f3_us f3_stop
	read -r f3_l_us f3_l_stop
} < <(both "$one_silent" 1; both "$three_silent" 1)
stop_server

# A byte every 300 ms: only a bound on the whole exchange ends the wait,
# never one on each read.
start_server "$build/bench/quorvel_trickle" tls
{
	read -r ft_us ft_stop
	read -r ft_l_us ft_l_stop
} < <(both "ldaps://127.0.0.1:$server_ports" 2)
stop_server
start_server "$build/bench/quorvel_trickle" plain
{
	read -r fp_us fp_stop
	read -r fp_l_us fp_l_stop
} < <(both "ldap://127.0.0.1:$server_ports" 2 2)
stop_server

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
r_instr=$(ratio "$i_tool" "$i_ldapsearch")
r_floor=$(ratio "$i_tool" "$i_floor")
r_time=$(ratio "$t_med" "$l_med")
r_instr_tls=$(ratio "$i_tool_tls" "$i_ldapsearch_tls")
r_time_tls=$(ratio "$ts_med" "$ls_med")
r_wide=$(ratio "$i_wide_tool" "$i_wide_ldapsearch")
r_wide_c=$(ratio "$i_wide_tool" "$i_wide_floor_c")
r_wide_f=$(ratio "$i_wide_tool" "$i_wide_floor_f")

failed=0
goal() {	# TEXT CONDITION
	if awk "BEGIN { exit !($2) }"; then echo "  met:    $1"; else echo "  MISSED: $1"; failed=1; fi
}
ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }
seconds() {	# MEDIAN_US STOPPED
	if [ "$2" -ge 2 ]; then
		echo "over $cap s, stopped"
	else
		awk -v u="$1" 'BEGIN { printf "%.2f s", u / 1e6 }'
	fi
}

cat <<TABLE
quorvel against ldapsearch, one root DSE read of slapd on 127.0.0.1 ($(date -u +%Y-%m-%d))

| measure                                  | quorvel       | ldapsearch    | floor      | ratio |
|------------------------------------------|---------------|---------------|------------|-------|
| instructions (callgrind)                 | $i_tool | $i_ldapsearch | $i_floor | $r_instr of ldapsearch, $r_floor of floor |
| wall time, median of $pairs pairs            | $(ms "$t_med") | $(ms "$l_med") |            | $r_time |
| wall time, 10th to 90th percentile       | $(ms "$t_p10") to $(ms "$t_p90") | $(ms "$l_p10") to $(ms "$l_p90") | | |
| peak resident memory                     | $t_rss KiB | $l_rss KiB |            | $(ratio "$t_rss" "$l_rss") |
| instructions, over ldaps://              | $i_tool_tls | $i_ldapsearch_tls |            | $r_instr_tls |
| wall time over ldaps://, median of $pairs pairs | $(ms "$ts_med") | $(ms "$ls_med") |            | $r_time_tls |
| instructions, 5000 entries of 30 attributes from the peer | $i_wide_tool | $i_wide_ldapsearch | c $i_wide_floor_c, f $i_wide_floor_f | $r_wide of ldapsearch, $r_wide_c of floor c, $r_wide_f of floor f |

Streaming from the scripted peer, entries of 10 attributes (median of 5 runs):

| entries | time | peak resident memory |
|---------|------|----------------------|
| 10      | $(ms "$s10_us") | $s10_rss KiB |
| 10000   | $(ms "$s10k_us") | $s10k_rss KiB |
| 100000  | $(ms "$s100k_us") | $s100k_rss KiB |

Failure paths, wall time (median of 3 runs, each stopped at $cap s):

| failure                | bounds                                | quorvel | ldapsearch |
|------------------------|---------------------------------------|---------|------------|
| 1 silent host          | LDAPNETWORK_TIMEOUT=1                 | $(seconds "$f1_us" "$f1_stop") | $(seconds "$f1_l_us" "$f1_l_stop") |
| 3 silent hosts         | LDAPNETWORK_TIMEOUT=1                 | $(seconds "$f3_us" "$f3_stop") | $(seconds "$f3_l_us" "$f3_l_stop") |
| trickling TLS server   | LDAPNETWORK_TIMEOUT=2                 | $(seconds "$ft_us" "$ft_stop") | $(seconds "$ft_l_us" "$ft_l_stop") |
| trickling plain server | LDAPNETWORK_TIMEOUT=2, LDAPTIMEOUT=2  | $(seconds "$fp_us" "$fp_stop") | $(seconds "$fp_l_us" "$fp_l_stop") |

Goals:
TABLE
goal "instructions at most 0.35 of ldapsearch's ($r_instr)" "$r_instr <= 0.35"
goal "instructions at most 1.05 of the floor's ($r_floor)" "$r_floor <= 1.05"
goal "median wall time at most 0.75 of ldapsearch's ($r_time)" "$r_time <= 0.75"
goal "instructions over ldaps:// at most 0.55 of ldapsearch's ($r_instr_tls)" "$r_instr_tls <= 0.55"
goal "median wall time over ldaps:// at most 0.8 of ldapsearch's ($r_time_tls)" "$r_time_tls <= 0.8"
goal "instructions on 5000 entries of 30 attributes at most 0.45 of ldapsearch's ($r_wide)" "$r_wide <= 0.45"
goal "instructions on 5000 entries of 30 attributes at most 1.15 of floor f's ($r_wide_f)" "$r_wide_f <= 1.15"
goal "peak memory at most ldapsearch's ($t_rss KiB against $l_rss KiB)" "$t_rss <= $l_rss"
goal "100000 entries within 1 MiB of 10 entries ($s100k_rss KiB against $s10_rss KiB)" \
	"$s100k_rss - $s10_rss <= 1024"
goal "1 silent host given up within 1.5 s ($(seconds "$f1_us" "$f1_stop"))" "$f1_us <= 1500000"
goal "3 silent hosts given up within 3.5 s ($(seconds "$f3_us" "$f3_stop"))" "$f3_us <= 3500000"
# libldap 2.5 alone does not bound the handshake: with a network timeout
# it makes the socket non-blocking and retries the handshake at once,
# without end, and ldapsearch spins with it.  quorvel waits on the socket
# itself, up to one deadline set when the handshake began.
goal "trickling TLS server given up within 2.5 s ($(seconds "$ft_us" "$ft_stop"))" "$ft_us <= 2500000"
# libldap bounds the plain exchange as a whole (LDAPTIMEOUT), as
# ldapsearch shows.
goal "trickling plain server given up within 2.5 s ($(seconds "$fp_us" "$fp_stop"))" \
	"$fp_us <= 2500000"
exit $failed
