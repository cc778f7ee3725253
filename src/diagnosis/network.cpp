/* SPDX-License-Identifier: ISC */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include "phrases.h"
#include "settings.h"
#include "visible.h"

/* The whole look, when libldap's own wait had no bound. */
#define WAIT_MS 3000
/* The whole look, when it had one: the run ends soon after libldap's bound. */
#define BOUNDED_WAIT_MS 300
/* What the look tells of one host: a few words for each of its addresses. */
#define LOOK_CAUSE 512
#define MAX_TRIES (MAX_HOSTS * LOOKUP_ADDRESSES)

#define NO_ANSWER (-1)

/* A connection to one of the addresses libldap tried, made again. */
struct address_try {
	struct tried *host;
	char name[INET6_ADDRSTRLEN];
	int error;	/* 0 connected, an errno, or NO_ANSWER */
	const char *unbound_source;	/* the source address the bind failed for, or null */
};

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
start_try(struct address_try *t, struct pollfd *p, const struct sockaddr *address,
    socklen_t length, const struct sources *s)
{
	int rc = 0;

	t->error = 0;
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
			t->error = NO_ANSWER;	/* until it answers */
			return;
		}
		t->error = errno;
	}
	close(p->fd);
	p->fd = -1;
}

/*
 * Waits for every pending connection, until the deadline.  A socket no
 * longer pending is -1 in fds, which poll passes over.
 */
static void
wait_for_tries(struct address_try *tries, struct pollfd *fds, int count, long long deadline)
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
			length = sizeof(tries[i].error);
			if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &tries[i].error, &length) == -1)
				tries[i].error = errno;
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
describe(const struct address_try *t, int bound_s, char *out, size_t size)
{
	if (t->error == NO_ANSWER)
		phrase_say(out, size, P_NO_ANSWER, bound_s);
	else if (t->unbound_source != NULL)
		phrase_say(out, size, P_SOURCE_ADDRESS, strerror(t->error), t->unbound_source);
	else
		snprintf(out, size, "%s", strerror(t->error));
}

/*
 * One error for all the addresses of h, or each with its address.  Nothing
 * when one answers now, or when one was silent to the look but nothing
 * shows that libldap waited for it (silent_shown).
 */
static void
host_cause(const struct address_try *tries, int count, struct tried *h, int bound_s,
    int silent_shown)
{
	char text[256], piece[320];
	int i, first = -1, same = 1;

	for (i = 0; i < count; i++) {
		if (tries[i].host != h)
			continue;
		if (tries[i].error == 0 || (tries[i].error == NO_ANSWER && !silent_shown))
			return;
		if (first == -1)
			first = i;
		same = same && tries[i].error == tries[first].error;
	}
	if (first == -1)
		return;
	for (i = first; i < count; i++) {
		if (tries[i].host != h)
			continue;
		describe(&tries[i], bound_s, text, sizeof(text));
		if (!same)
			phrase_say(piece, sizeof(piece), P_AT_ADDRESS, text, tries[i].name);
		visible_append(h->cause, LOOK_CAUSE, h->cause[0] != '\0' ? phrase(P_PIECES) : "",
		    same ? text : piece);
		if (same)
			break;
	}
}

static void
look_local(struct tried *h)
{
	struct sockaddr_un addr;
	int fd;

	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	if (strlen(h->host) >= sizeof(addr.sun_path)) {
		snprintf(h->cause, LOOK_CAUSE, "%s", strerror(ENAMETOOLONG));
		return;
	}
	memcpy(addr.sun_path, h->host, strlen(h->host));
	/* Never blocks: a full queue is EAGAIN at once, as libldap met it. */
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == -1)
		snprintf(h->cause, LOOK_CAUSE, "%s", strerror(errno));
	if (fd != -1)
		close(fd);
}

/*
 * What libldap's own lookup of h answered: its words, however long
 * libldap waited for them, or the very addresses libldap tried, each
 * tried again after the count tries made so far.  Returns the new count.
 */
static int
try_again(struct tried *h, const struct lookup_part *lookups, const struct sources *s,
    struct address_try *tries, struct pollfd *fds, int count)
{
	const struct lookup *a;
	char service[16];
	int i;

	snprintf(service, sizeof(service), "%d", h->port);
	if ((i = lookup_index(lookups, h->host, service)) == -1)
		return count;
	a = &lookups->answers[i];
	if (a->rc != 0)
		snprintf(h->cause, LOOK_CAUSE, "%s",
		    a->rc == EAI_SYSTEM ? strerror(a->error) : gai_strerror(a->rc));
	for (i = 0; i < a->count && count < MAX_TRIES; i++, count++) {
		memset(&tries[count], 0, sizeof(tries[count]));
		tries[count].host = h;
		start_try(&tries[count], &fds[count], (const struct sockaddr *)&a->addresses[i],
		    a->lengths[i], s);
	}
	return count;
}

void
network_look(const struct settings *settings, const struct lookup_part *lookups,
    struct tried *hosts, int count)
{
	struct address_try tries[MAX_TRIES];
	struct pollfd fds[MAX_TRIES];
	struct sources sources;
	long long waited_ms, deadline;
	int i, n = 0, silent = 0, silent_shown;
	/* A silent host: libldap waited its bound for it, or we waited ours. */
	int bound_s = settings->network_bounded ? settings->network_timeout_s : WAIT_MS / 1000;
	int bound_ms = settings->network_bounded ? settings->network_timeout_ms : 0;

	resolver_unwatch();
	waited_ms = record_now_ms() - lookups->started_ms;
	deadline = record_now_ms() + (settings->network_bounded ? BOUNDED_WAIT_MS : WAIT_MS);
	get_sources(settings->bind_addresses, &sources);
	for (i = 0; i < count; i++) {
		/* libldap's own default socket has no name to look at. */
		if (hosts[i].connected || hosts[i].host[0] == '\0')
			continue;
		if (hosts[i].local)
			look_local(&hosts[i]);
		else
			n = try_again(&hosts[i], lookups, &sources, tries, fds, n);
	}
	wait_for_tries(tries, fds, n, deadline);
	/*
	 * Under a bound, the look is shorter than libldap's wait: an address
	 * silent to it is told only when the run so far shows that libldap
	 * waited its bound for each such address.
	 */
	for (i = 0; i < n; i++)
		silent += tries[i].error == NO_ANSWER;
	silent_shown = bound_ms == 0 || waited_ms >= (long long)silent * (bound_ms - 10);
	for (i = 0; i < count; i++)
		host_cause(tries, n, &hosts[i], bound_s, silent_shown);
}
