#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# One root DSE read, quorvel against OpenLDAP's ldapsearch, side by side in
# one run, over plain LDAP and over LDAPS; a long stream of wide entries
# from the scripted peer, read by both; and quorvel streaming large
# searches.  Prints one table and checks the goals; exits 1 when a goal is
# missed.
#
#   bench/run.sh [PAIRS]        PAIRS of timed runs, 300 unless given
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-300}
build=$top/build-bench

"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=ON

work=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
peer_pid=""
cleanup() {
	[ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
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

start_peer() {	# ENTRIES [ATTRIBUTES]: sets peer_pid and peer_port
	coproc PEER { exec "$build/tests/quorvel_peer" "$@"; }
	peer_pid=$PEER_PID
	read -r peer_port <&"${PEER[0]}"
}
stop_peer() {
	kill "$peer_pid"
	wait "$peer_pid" 2>/dev/null || true
	peer_pid=""
}

# The same long stream of wide entries, read by both.
start_peer 5000 30
i_wide_tool=$(instructions "$build/quorvel" -h 127.0.0.1 -P "$peer_port")
i_wide_ldapsearch=$(instructions /usr/bin/ldapsearch -x -LLL -H "ldap://127.0.0.1:$peer_port" \
	-s base -b "" '*' '+')
stop_peer

stream() {	# ENTRIES: median time in µs and peak RSS in KiB of 5 runs
	start_peer "$1"
	"${bare[@]}" "$build/bench/quorvel_measure" 5 -- "$build/quorvel" -h 127.0.0.1 -P "$peer_port" |
		awk '{ print $2, $5 }'
	stop_peer
}
read -r s10_us s10_rss < <(stream 10)
read -r s10k_us s10k_rss < <(stream 10000)
read -r s100k_us s100k_rss < <(stream 100000)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
r_instr=$(ratio "$i_tool" "$i_ldapsearch")
r_floor=$(ratio "$i_tool" "$i_floor")
r_time=$(ratio "$t_med" "$l_med")
r_instr_tls=$(ratio "$i_tool_tls" "$i_ldapsearch_tls")
r_time_tls=$(ratio "$ts_med" "$ls_med")
r_wide=$(ratio "$i_wide_tool" "$i_wide_ldapsearch")

failed=0
goal() {	# TEXT CONDITION
	if awk "BEGIN { exit !($2) }"; then echo "  met:    $1"; else echo "  MISSED: $1"; failed=1; fi
}
ms() { awk -v u="$1" 'BEGIN { printf "%.2f ms", u / 1000 }'; }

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
| instructions, 5000 entries of 30 attributes from the peer | $i_wide_tool | $i_wide_ldapsearch | | $r_wide |

Streaming from the scripted peer, entries of 10 attributes (median of 5 runs):

| entries | time | peak resident memory |
|---------|------|----------------------|
| 10      | $(ms "$s10_us") | $s10_rss KiB |
| 10000   | $(ms "$s10k_us") | $s10k_rss KiB |
| 100000  | $(ms "$s100k_us") | $s100k_rss KiB |

Goals:
TABLE
goal "instructions at most 0.35 of ldapsearch's ($r_instr)" "$r_instr <= 0.35"
goal "instructions at most 1.05 of the floor's ($r_floor)" "$r_floor <= 1.05"
goal "median wall time at most 0.75 of ldapsearch's ($r_time)" "$r_time <= 0.75"
goal "instructions over ldaps:// at most 0.55 of ldapsearch's ($r_instr_tls)" "$r_instr_tls <= 0.55"
goal "median wall time over ldaps:// at most 0.8 of ldapsearch's ($r_time_tls)" "$r_time_tls <= 0.8"
goal "instructions on 5000 entries of 30 attributes at most 0.6 of ldapsearch's ($r_wide)" "$r_wide <= 0.6"
goal "peak memory at most ldapsearch's ($t_rss KiB against $l_rss KiB)" "$t_rss <= $l_rss"
goal "100000 entries within 1 MiB of 10 entries ($s100k_rss KiB against $s10_rss KiB)" \
	"$s100k_rss - $s10_rss <= 1024"
exit $failed
