/* SPDX-License-Identifier: ISC */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "phrases.h"
#include "rules.h"
#include "settings.h"

/* The whole look, when libldap's own wait had no bound. */
#define WAIT_MS 3000
/* The whole look, when it had one: the run ends soon after libldap's bound. */
#define BOUNDED_WAIT_MS 300
#define MAX_TRIES (MAX_HOSTS * LOOKUP_ADDRESSES)

/* The source addresses libldap binds its sockets to (LDAPSOCKET_BIND_ADDRESSES). */
struct sources {
	char list[1024];	/* the setting, cut into words */
	const char *text4, *text6;	/* the words taken, or null */
	struct sockaddr_in v4;
	struct sockaddr_in6 v6;
};

/*
 * The setting read as libldap reads it (os-ip.c): the first word that
 * inet_aton takes is the IPv4 source, the first that inet_pton takes as
 * IPv6 the other, and any word left over makes libldap bind to none.
 */
static void
get_sources(const char *addresses, struct sources *s)
{
	char *word, *next;

	memset(s, 0, sizeof(*s));
	s->v4.sin_family = AF_INET;
	s->v6.sin6_family = AF_INET6;
	if (addresses == NULL || strlen(addresses) >= sizeof(s->list))
		return;
	snprintf(s->list, sizeof(s->list), "%s", addresses);
	for (word = strtok_r(s->list, " ", &next); word != NULL; word = strtok_r(NULL, " ", &next)) {
		if (s->text4 == NULL && inet_aton(word, &s->v4.sin_addr) != 0)
			s->text4 = word;
		else if (s->text6 == NULL && inet_pton(AF_INET6, word, &s->v6.sin6_addr) == 1)
			s->text6 = word;
		else {
			s->text4 = s->text6 = NULL;
			return;
		}
	}
}

/*
 * From libldap's source address; the socket stays in p while pending.
 */
static void
start_try(struct address_seen *t, struct pollfd *p, const struct sockaddr *address,
    socklen_t length, const struct sources *s)
{
	int rc = 0;

	if (getnameinfo(address, length, t->name, sizeof(t->name), NULL, 0, NI_NUMERICHOST) != 0)
		snprintf(t->name, sizeof(t->name), "?");
	p->events = POLLOUT;
	p->fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (p->fd == -1) {
		t->later = errno;
		return;
	}
	if (address->sa_family == AF_INET && s->text4 != NULL)
		rc = bind(p->fd, (const struct sockaddr *)&s->v4, sizeof(s->v4));
	else if (address->sa_family == AF_INET6 && s->text6 != NULL)
		rc = bind(p->fd, (const struct sockaddr *)&s->v6, sizeof(s->v6));
	if (rc == -1) {
		t->later = errno;
		t->unbound_source = address->sa_family == AF_INET6 ? s->text6 : s->text4;
	} else if (connect(p->fd, address, length) == -1) {
		if (errno == EINPROGRESS) {
			t->later = LOOK_SILENT;	/* until it answers */
			return;
		}
		t->later = errno;
	}
	close(p->fd);
	p->fd = -1;
}

/*
 * A socket no longer pending is -1 in fds, which poll passes over.
 */
static void
wait_for_tries(struct address_seen *tries, struct pollfd *fds, int count, long long deadline)
{
	socklen_t length;
	int i, rc, pending = 0;
	long long left;

	for (i = 0; i < count; i++)
		pending += fds[i].fd != -1;
	while (pending > 0 && (left = deadline - record_now_ms()) > 0) {
		rc = poll(fds, (nfds_t)count, (int)left);
		if (rc == -1 && errno != EINTR)
			break;
		for (i = 0; rc > 0 && i < count; i++) {
			if (fds[i].fd == -1 || fds[i].revents == 0)
				continue;
			length = sizeof(tries[i].later);
			if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &tries[i].later, &length) == -1)
				tries[i].later = errno;
			close(fds[i].fd);
			fds[i].fd = -1;
			pending--;
		}
	}
	for (i = 0; i < count; i++)
		if (fds[i].fd != -1)
			close(fds[i].fd);
}

/*
 * When libldap gave up the connect c of the record r, which it ended
 * itself: at its next connect, lookup or connection, or by now.  Its own
 * host's lookup comes in the same millisecond, before it.
 */
static long long
given_up_ms(const struct record *r, const struct connect_try *c, long long now)
{
	long long end = now, at;
	int i;

	for (i = 0; i < r->connects.count; i++)
		if (&r->connects.tries[i] > c && (at = r->connects.tries[i].started_ms) < end)
			end = at;
	for (i = 0; i < r->lookups.count; i++)
		if ((at = r->lookups.answers[i].asked_ms) > c->started_ms && at < end)
			end = at;
	for (i = 0; i < r->connection_count; i++)
		if ((at = r->connections[i]->session.added_ms) > c->started_ms && at < end)
			end = at;
	return end;
}

/* libldap's own connect to an address, where the record shows how it failed. */
static void
libldap_try(const struct record *r, const struct sockaddr *address, socklen_t length,
    long long now, struct address_seen *t)
{
	const struct connect_try *c;
	int i = connect_index(&r->connects, address, length);

	if (i == -1)
		return;
	c = &r->connects.tries[i];
	if (c->error == 0 || c->awaits_read)
		return;
	t->tried = 1;
	t->error = c->error;
	t->waited_ms = c->ended_ms - c->started_ms;
	/* Still waiting: libldap's bound ended it.  ETIMEDOUT: the system's end of a silence. */
	if (c->error == EINPROGRESS) {
		t->error = LOOK_SILENT;
		t->waited_ms = given_up_ms(r, c, now) - c->started_ms;
	} else if (c->error == ETIMEDOUT)
		t->error = LOOK_SILENT;
}

/* A local socket: libldap's connect, and the look's at once, which never blocks. */
static void
look_local(struct tried *h, const struct record *r, const struct settings *s)
{
	struct address_seen seen;
	struct sockaddr_un addr;
	struct stat st;
	int fd;

	memset(&seen, 0, sizeof(seen));
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	if (strlen(h->host) >= sizeof(addr.sun_path)) {
		text_add(&h->cause, "%s", strerror(ENAMETOOLONG));
		return;
	}
	memcpy(addr.sun_path, h->host, strlen(h->host));
	/* A full queue is EAGAIN at once, as libldap met it. */
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == -1)
		seen.later = errno;
	if (fd != -1)
		close(fd);
	/* A refusal at a path that is no socket: the path is why, as the look finds it. */
	if (seen.later == ECONNREFUSED && stat(h->host, &st) == 0 && !S_ISSOCK(st.st_mode))
		seen.not_socket = S_ISREG(st.st_mode) ? P_KIND_FILE : S_ISDIR(st.st_mode) ? P_KIND_DIRECTORY : P_KIND_OTHER;
	libldap_try(r, (struct sockaddr *)&addr, sizeof(addr), record_now_ms(), &seen);
	look_cause(&seen, 1, s, &h->cause);
}

struct host_tries {
	int first, count;
};

/*
 * Returns the new count of tries.
 */
static int
try_again(struct tried *h, const struct record *r, const struct sources *s,
    struct address_seen *tries, struct pollfd *fds, int count, struct host_tries *mine)
{
	const struct lookup *a;
	char service[16];
	long long now = record_now_ms();
	int i;

	mine->first = count;
	snprintf(service, sizeof(service), "%d", h->port);
	if ((i = lookup_index(&r->lookups, h->host, service)) == -1)
		return count;
	a = &r->lookups.answers[i];
	if (a->rc != 0)
		text_add(&h->cause, "%s", a->rc == EAI_SYSTEM ? strerror(a->error) : gai_strerror(a->rc));
	for (i = 0; i < a->count && count < MAX_TRIES; i++, count++) {
		memset(&tries[count], 0, sizeof(tries[count]));
		libldap_try(r, (const struct sockaddr *)&a->addresses[i], a->lengths[i], now, &tries[count]);
		start_try(&tries[count], &fds[count], (const struct sockaddr *)&a->addresses[i],
		    a->lengths[i], s);
	}
	mine->count = count - mine->first;
	return count;
}

void
network_look(const struct settings *settings, const struct record *r, struct tried *hosts,
    int count)
{
	struct address_seen tries[MAX_TRIES];
	struct pollfd fds[MAX_TRIES];
	struct host_tries of[MAX_HOSTS];
	struct sources sources;
	long long deadline;
	int i, n = 0;

	resolver_unwatch();
	connects_unwatch();
	memset(of, 0, sizeof(of));
	deadline = record_now_ms() + (settings->network_bounded ? BOUNDED_WAIT_MS : WAIT_MS);
	get_sources(settings->bind_addresses, &sources);
	for (i = 0; i < count; i++) {
		/* libldap's own default socket has no name to look at. */
		if (hosts[i].connected || hosts[i].host[0] == '\0')
			continue;
		if (hosts[i].local)
			look_local(&hosts[i], r, settings);
		else
			n = try_again(&hosts[i], r, &sources, tries, fds, n, &of[i]);
	}
	wait_for_tries(tries, fds, n, deadline);
	for (i = 0; i < count; i++)
		if (of[i].count > 0)
			look_cause(&tries[of[i].first], of[i].count, settings, &hosts[i].cause);
}
