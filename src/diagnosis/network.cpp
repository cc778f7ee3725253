/* SPDX-License-Identifier: ISC */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rules.h"
#include "settings.h"

/* The whole look, when libldap's own wait had no bound. */
#define WAIT_MS 3000
/* The whole look, when it had one: the run ends soon after libldap's bound. */
#define BOUNDED_WAIT_MS 300
/* How long an address that answers is watched for a reset at once, within the look's wait. */
#define FIRST_MOVE_MS 300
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
 * Starts a connection to one address, from libldap's source address; its
 * socket stays in p while the connection is pending.
 */
static void
start_try(struct address_seen *t, struct pollfd *p, const struct sockaddr *address,
    socklen_t length, const struct sources *s)
{
	int rc = 0;

	memset(t, 0, sizeof(*t));
	if (getnameinfo(address, length, t->name, sizeof(t->name), NULL, 0, NI_NUMERICHOST) != 0)
		snprintf(t->name, sizeof(t->name), "?");
	p->events = POLLOUT;
	p->fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (p->fd == -1) {
		t->error = errno;
		return;
	}
	if (address->sa_family == AF_INET && s->text4 != NULL)
		rc = bind(p->fd, (const struct sockaddr *)&s->v4, sizeof(s->v4));
	else if (address->sa_family == AF_INET6 && s->text6 != NULL)
		rc = bind(p->fd, (const struct sockaddr *)&s->v6, sizeof(s->v6));
	if (rc == -1) {
		t->error = errno;
		t->unbound_source = address->sa_family == AF_INET6 ? s->text6 : s->text4;
	} else if (connect(p->fd, address, length) == -1) {
		if (errno == EINPROGRESS) {
			t->error = LOOK_SILENT;	/* until it answers */
			return;
		}
		t->error = errno;
	}
	close(p->fd);
	p->fd = -1;
}

/*
 * Whether a connection that answered was reset at once: its socket has the
 * reset (POLLERR, or a read that gets it).  A close, or bytes, leave it one
 * that answers.  The look reads nothing: it peeks.
 */
static int
reset_at_once(int fd, short revents)
{
	socklen_t length = sizeof(int);
	int error = 0;
	char byte;

	if ((revents & POLLERR) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0)
		return error == ECONNRESET;
	return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 && errno == ECONNRESET;
}

/*
 * Waits for every pending connection, until the deadline; one that answers
 * is watched for a moment more (FIRST_MOVE_MS), for a server that accepts
 * and resets at once, as libldap's own connect may have met it.  A socket
 * no longer pending is -1 in fds, which poll passes over.
 */
static void
wait_for_tries(struct address_seen *tries, struct pollfd *fds, int count, long long deadline)
{
	long long until[MAX_TRIES], now, next;
	socklen_t length;
	int i, rc, pending = 0;

	for (i = 0; i < count; i++) {
		pending += fds[i].fd != -1;
		until[i] = deadline;
	}
	while (pending > 0 && (now = record_now_ms()) < deadline) {
		next = deadline;
		for (i = 0; i < count; i++) {
			if (fds[i].fd != -1 && fds[i].events != POLLOUT && until[i] <= now) {
				close(fds[i].fd);	/* it answers, and nothing came: so it stays */
				fds[i].fd = -1;
				pending--;
			} else if (fds[i].fd != -1 && until[i] < next) {
				next = until[i];
			}
		}
		if (pending == 0)
			break;
		rc = poll(fds, (nfds_t)count, (int)(next - now));
		if (rc == -1 && errno != EINTR)
			break;
		for (i = 0; rc > 0 && i < count; i++) {
			if (fds[i].fd == -1 || fds[i].revents == 0)
				continue;
			if (fds[i].events == POLLOUT) {
				length = sizeof(tries[i].error);
				if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &tries[i].error, &length) == -1)
					tries[i].error = errno;
				if (tries[i].error == 0) {
					fds[i].events = POLLIN | POLLRDHUP;
					until[i] = record_now_ms() + FIRST_MOVE_MS < deadline ?
					    record_now_ms() + FIRST_MOVE_MS : deadline;
					continue;
				}
			} else if (reset_at_once(fds[i].fd, fds[i].revents)) {
				tries[i].error = ECONNRESET;
			}
			close(fds[i].fd);
			fds[i].fd = -1;
			pending--;
		}
	}
	for (i = 0; i < count; i++)
		if (fds[i].fd != -1)
			close(fds[i].fd);
}

static void
look_local(struct tried *h)
{
	struct sockaddr_un addr;
	int fd;

	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	if (strlen(h->host) >= sizeof(addr.sun_path)) {
		text_add(&h->cause, "%s", strerror(ENAMETOOLONG));
		return;
	}
	memcpy(addr.sun_path, h->host, strlen(h->host));
	/* Never blocks: a full queue is EAGAIN at once, as libldap met it. */
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == -1)
		text_add(&h->cause, "%s", strerror(errno));
	if (fd != -1)
		close(fd);
}

/*
 * How long libldap waited for the addresses of a lookup's answer: until
 * it asked its next lookup or made its next connection, or until now.
 */
static long long
libldap_waited(const struct record *r, const struct lookup *a, long long now)
{
	long long end = now, at;
	int i;

	for (i = 0; i < r->lookups.count; i++)
		if (&r->lookups.answers[i] != a && (at = r->lookups.answers[i].asked_ms) >= a->answered_ms &&
		    at < end)
			end = at;
	for (i = 0; i < r->connection_count; i++)
		if ((at = r->connections[i].session.added_ms) >= a->answered_ms && at < end)
			end = at;
	return end - a->answered_ms;
}

/* The look's tries of one host: where they are, and libldap's wait for them. */
struct host_tries {
	int first, count;
	long long waited_ms;
};

/*
 * What libldap's own lookup of h answered: its words, however long
 * libldap waited for them, or the very addresses libldap tried, each
 * tried again after the count tries made so far.  Returns the new count.
 */
static int
try_again(struct tried *h, const struct record *r, const struct sources *s,
    struct address_seen *tries, struct pollfd *fds, int count, struct host_tries *mine)
{
	const struct lookup *a;
	char service[16];
	int i;

	mine->first = count;
	snprintf(service, sizeof(service), "%d", h->port);
	if ((i = lookup_index(&r->lookups, h->host, service)) == -1)
		return count;
	a = &r->lookups.answers[i];
	mine->waited_ms = libldap_waited(r, a, record_now_ms());
	if (a->rc != 0)
		text_add(&h->cause, "%s", a->rc == EAI_SYSTEM ? strerror(a->error) : gai_strerror(a->rc));
	for (i = 0; i < a->count && count < MAX_TRIES; i++, count++)
		start_try(&tries[count], &fds[count], (const struct sockaddr *)&a->addresses[i],
		    a->lengths[i], s);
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
	memset(of, 0, sizeof(of));
	deadline = record_now_ms() + (settings->network_bounded ? BOUNDED_WAIT_MS : WAIT_MS);
	get_sources(settings->bind_addresses, &sources);
	for (i = 0; i < count; i++) {
		/* libldap's own default socket has no name to look at. */
		if (hosts[i].connected || hosts[i].host[0] == '\0')
			continue;
		if (hosts[i].local)
			look_local(&hosts[i]);
		else
			n = try_again(&hosts[i], r, &sources, tries, fds, n, &of[i]);
	}
	wait_for_tries(tries, fds, n, deadline);
	for (i = 0; i < count; i++)
		if (of[i].count > 0)
			look_cause(&tries[of[i].first], of[i].count, settings, of[i].waited_ms,
			    &hosts[i].cause);
}
