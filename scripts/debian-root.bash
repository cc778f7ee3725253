# SPDX-License-Identifier: ISC
# Sourced by fresh-machine.sh and in-root.sh: a minimal Debian root of a
# given release (debootstrap --variant=minbase), made from this machine's
# own Debian mirrors with the release's name, mounted and entered.
#
#   root_suite RELEASE      sets $suite and $sources (site and suite per line)
#   root_make DIR           a bare root of $suite in DIR (cached under /var/tmp)
#   root_enter DIR          apt sources, resolver, /proc, /sys, /dev, apt cache
#   root_leave DIR          unmounts what root_enter mounted
#   root_step CMD...        runs CMD in a process group of its own
#   root_run DIR CMD...     runs CMD in the root, in /root/quorvel, with $root_env
#
# Needs root.  The host's apt archive cache is shared with the root.

archives=/var/cache/apt/archives
root_mounted=()
root_child=""

say() { echo "$(basename "$0"): $*" >&2; }
die() { say "$*"; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mount)"

export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null; then
	apt-get update -qq
	apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The machine's own Debian mirrors: the site of each of its index targets
# for its own release and that release's updates and security suites,
# whatever form its sources are written in, with RELEASE's name instead.
root_suite() {
	local own
	suite=$1
	own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
	[ -n "$own" ] || die "this machine's release has no name in /etc/os-release"
	sources=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(TARGET_OF)' |
		awk -v own="$own" -v s="$suite" '$3 == "deb" && ($2 == own || index($2, own "-") == 1) {
			print $1, s substr($2, length(own) + 1) }' |
		sort -u)
	[ -n "$(awk -v s="$suite" '$2 == s' <<<"$sources")" ] ||
		die "no Debian mirror in this machine's apt sources"
}

# Runs a long step in a process group of its own and waits for it, so that
# an interrupt is taken at once and ends the whole step.
root_step() {
	local status=0
	setsid "$@" &
	root_child=$!
	wait "$root_child" || status=$?
	root_child=""
	return "$status"
}

root_make() {
	local root=$1 cache=/var/tmp/quorvel-$suite-minbase.tar mirror
	mirror=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$sources")
	if [ -f "$cache" ]; then
		say "unpacking the cached bare root $cache"
		root_step tar -C "$root" -xpf "$cache"
		return
	fi
	say "making a bare $suite root from $mirror (cached afterwards in $cache)"
	mkdir -p "$root/var/cache/apt/archives"
	root_step debootstrap --variant=minbase --cache-dir="$archives" "$suite" "$root" "$mirror" \
		>"$root/debootstrap.log" 2>&1 ||
		{ tail -n 20 "$root/debootstrap.log" >&2; die "debootstrap of $suite failed"; }
	rm -f "$root/debootstrap.log"
	root_step tar -C "$root" -cpf "$cache.part" . && mv "$cache.part" "$cache"
}

root_bind() {	# ROOT SOURCE TARGET-IN-ROOT
	mkdir -p "$1$3"
	mount --rbind "$2" "$1$3"
	mount --make-rslave "$1$3"
	root_mounted+=("$1$3")
}

root_enter() {
	local root=$1 site release
	# The root's apt reads the same mirrors as the machine.
	while read -r site release; do
		echo "deb $site $release main"
	done <<<"$sources" >"$root/etc/apt/sources.list"
	rm -f "$root/etc/apt/sources.list.d/debian.sources"
	cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
	# This machine's names too: libldap looks its own up as it starts, and
	# without them each start may wait for the name server.
	cp /etc/hosts "$root/etc/hosts" 2>/dev/null || true
	# The shared archive cache belongs to the host's own _apt user.
	echo 'APT::Sandbox::User "root";' >"$root/etc/apt/apt.conf.d/99quorvel-sandbox"
	mount -t proc proc "$root/proc"
	root_mounted+=("$root/proc")
	root_bind "$root" /sys /sys
	root_bind "$root" /dev /dev
	root_bind "$root" "$archives" /var/cache/apt/archives
}

root_leave() {
	local i
	if [ -n "$root_child" ]; then
		kill -TERM -- "-$root_child" 2>/dev/null || true
		wait "$root_child" 2>/dev/null || true
		root_child=""
	fi
	for ((i = ${#root_mounted[@]} - 1; i >= 0; i--)); do
		umount -R "${root_mounted[i]}" 2>/dev/null ||
			umount -R -l "${root_mounted[i]}" 2>/dev/null || true
	done
	root_mounted=()
}

# Whether anything is still mounted below DIR: never remove through a
# mount, which could be the host's own /dev or apt cache.
root_busy() {
	findmnt -rn -o TARGET | grep -q -e "^$1\$" -e "^$1/"
}

# root_env: more NAME=VALUE for the command's environment.
root_env=()
root_run() {
	local root=$1
	shift
	root_step chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
		TERM=dumb "${root_env[@]}" /bin/bash -c 'cd /root/quorvel && "$@"' bash "$@"
}
