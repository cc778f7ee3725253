#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs the README's two commands on a brand-new Debian 12: a minimal root
# made with debootstrap, holding nothing but what the project's scripts
# install there.  Fails when either command fails, or when scripts/run.sh
# prints no listing.
#
#   scripts/fresh-machine.sh
#
# The bare root is cached as a tarball under /var/tmp, so only the first
# run downloads it; the host's apt archive cache is shared with the root.
# Needs root.  Everything it makes is unmounted and removed at the end,
# also when interrupted.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
cache=/var/tmp/quorvel-$suite-minbase.tar
archives=/var/cache/apt/archives

say() { echo "fresh-machine.sh: $*" >&2; }
die() { say "$*"; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mount)"

export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null; then
	apt-get update -qq
	apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The machine's own Debian mirrors: the site of each of its index targets
# for this suite and its updates, whatever form its sources are written in.
sources=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(TARGET_OF)' |
	awk -v s="$suite" '$3 == "deb" && ($2 == s || index($2, s "-") == 1) { print $1, $2 }' |
	sort -u)
mirror=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || die "no $suite mirror in this machine's apt sources"

root=$(mktemp -d /var/tmp/quorvel-fresh.XXXXXX)
chmod 755 "$root"	# apt's own _apt user reads below it
mounted=()
child=""
cleanup() {
	local i
	trap - EXIT INT TERM HUP
	if [ -n "$child" ]; then
		kill -TERM -- "-$child" 2>/dev/null || true
		wait "$child" 2>/dev/null || true
	fi
	for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
		umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" 2>/dev/null || true
	done
	# Never remove through a mount that is still there: it could be the
	# host's own /dev or apt cache.
	if findmnt -rn -o TARGET | grep -q "^$root"; then
		say "left $root in place: something is still mounted below it"
		return
	fi
	rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Runs a long step in a process group of its own and waits for it, so that
# an interrupt is taken at once and ends the whole step (cleanup).
step() {
	local status=0
	setsid "$@" &
	child=$!
	wait "$child" || status=$?
	child=""
	return "$status"
}

bind() {	# SOURCE TARGET-IN-ROOT
	mkdir -p "$root$2"
	mount --rbind "$1" "$root$2"
	mount --make-rslave "$root$2"
	mounted+=("$root$2")
}

if [ -f "$cache" ]; then
	say "unpacking the cached bare root $cache"
	step tar -C "$root" -xpf "$cache"
else
	say "making a bare $suite root from $mirror (cached afterwards in $cache)"
	mkdir -p "$root/var/cache/apt/archives"
	step debootstrap --variant=minbase --cache-dir="$archives" "$suite" "$root" "$mirror" \
		>"$root/debootstrap.log" 2>&1 ||
		{ tail -n 20 "$root/debootstrap.log" >&2; die "debootstrap failed"; }
	rm -f "$root/debootstrap.log"
	step tar -C "$root" -cpf "$cache.part" . && mv "$cache.part" "$cache"
fi

# The root's apt reads the same mirrors as the machine.
while read -r site release; do
	echo "deb $site $release main"
done <<<"$sources" >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# The shared archive cache belongs to the host's own _apt user.
echo 'APT::Sandbox::User "root";' >"$root/etc/apt/apt.conf.d/99quorvel-sandbox"

mount -t proc proc "$root/proc"
mounted+=("$root/proc")
bind /sys /sys
bind /dev /dev
bind "$archives" /var/cache/apt/archives

# The commit under test, without the work tree's own changes or builds.
git clone -q "$top" "$root/root/quorvel"

in_root() {
	step chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
		TERM=dumb /bin/bash -c 'cd /root/quorvel && "$@"' bash "$@"
}

start=$SECONDS
say "scripts/run.sh"
listing=$root/root/run.out
in_root scripts/run.sh >"$listing" || die "scripts/run.sh failed on a new machine"
grep -qx 'namingContexts' "$listing" && grep -qx $'\tdc=example,dc=com' "$listing" ||
	die "scripts/run.sh printed no listing: $(cat "$listing")"
say "scripts/run.sh listed the root DSE ($((SECONDS - start)) s)"

start=$SECONDS
say "scripts/test.sh"
in_root scripts/test.sh || die "scripts/test.sh failed on a new machine"
say "scripts/test.sh passed ($((SECONDS - start)) s)"
say "both commands of the README passed on a new $suite machine"
