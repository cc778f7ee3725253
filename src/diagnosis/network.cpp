/* SPDX-License-Identifier: ISC */
#include "network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "phrases.h"
#include "resolver.h"
#include "visible.h"

#define MAX_ADDRESSES 8
/* The whole look, when libldap's own wait had no bound. */
#define WAIT_MS 3000
/* The whole look, when it had one: the run ends soon after libldap's bound. */
#define BOUNDED_WAIT_MS 300

#define NO_ANSWER (-1)
#define PENDING (-2)

struct address_try {
	char name[INET6_ADDRSTRLEN];
	int fd;
	int error;	/* 0 connected, an errno, NO_ANSWER or PENDING */
	int bind_failed;
};

struct host_look {
	struct network_host *host;
	struct address_try tries[MAX_ADDRESSES];
	int count;
	int answered;	/* libldap's own resolver answered for it */
};

/* The source addresses libldap binds its sockets to (LDAPSOCKET_BIND_ADDRESSES). */
struct sources {
	int has4, has6;
	struct sockaddr_in v4;
	struct sockaddr_in6 v6;
	char text4[INET_ADDRSTRLEN], text6[INET6_ADDRSTRLEN];
};

/*
 * The resolver's requests outlive the look when it gives up on them: the
 * resolver's thread still writes to them.
 */
static struct gaicb requests[MAX_HOSTS];
static struct addrinfo request_hints;
static char request_names[MAX_HOSTS][1024], request_services[MAX_HOSTS][16];


/* The read starts with the tool: how long libldap waited is told by it. */
static const long long tool_started_ms = record_now_ms();

static void
get_sources(const char *addresses, struct sources *s)
{
	char list[1024], *word, *next;

	memset(s, 0, sizeof(*s));
	if (addresses == NULL || strlen(addresses) >= sizeof(list))
		return;
	snprintf(list, sizeof(list), "%s", addresses);
	for (word = strtok_r(list, " ", &next); word != NULL; word = strtok_r(NULL, " ", &next)) {
		if (inet_pton(AF_INET, word, &s->v4.sin_addr) == 1) {
			s->has4 = 1;
			s->v4.sin_family = AF_INET;
			snprintf(s->text4, sizeof(s->text4), "%s", word);
		} else if (inet_pton(AF_INET6, word, &s->v6.sin6_addr) == 1) {
			s->has6 = 1;
			s->v6.sin6_family = AF_INET6;
			snprintf(s->text6, sizeof(s->text6), "%s", word);
		}
	}
}

/* Starts a connection to one address, from libldap's source address. */
static void
start_try(struct address_try *t, const struct addrinfo *ai, const struct sources *s)
{
	int rc = 0;

	t->fd = -1;
	t->error = PENDING;
	if (getnameinfo(ai->ai_addr, ai->ai_addrlen, t->name, sizeof(t->name), NULL, 0,
	    NI_NUMERICHOST) != 0)
		snprintf(t->name, sizeof(t->name), "?");
	t->fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (t->fd == -1) {
		t->error = errno;
		return;
	}
	if (ai->ai_family == AF_INET && s->has4)
		rc = bind(t->fd, (const struct sockaddr *)&s->v4, sizeof(s->v4));
	else if (ai->ai_family == AF_INET6 && s->has6)
		rc = bind(t->fd, (const struct sockaddr *)&s->v6, sizeof(s->v6));
	if (rc == -1) {
		t->error = errno;
		t->bind_failed = 1;
	} else if (connect(t->fd, ai->ai_addr, ai->ai_addrlen) == 0) {
		t->error = 0;
	} else if (errno != EINPROGRESS) {
		t->error = errno;
	}
	if (t->error != PENDING) {
		close(t->fd);
		t->fd = -1;
	}
}

/* Waits for every pending connection, until the deadline. */
static void
wait_for_tries(struct host_look *looks, int count, long long deadline)
{
	struct pollfd fds[MAX_HOSTS * MAX_ADDRESSES];
	struct address_try *owner[MAX_HOSTS * MAX_ADDRESSES];
	socklen_t length;
	int n, i, j, rc, error;
	long long left;

	for (;;) {
		n = 0;
		for (i = 0; i < count; i++)
			for (j = 0; j < looks[i].count; j++)
				if (looks[i].tries[j].error == PENDING) {
					fds[n].fd = looks[i].tries[j].fd;
					fds[n].events = POLLOUT;
					fds[n].revents = 0;
					owner[n++] = &looks[i].tries[j];
				}
		left = deadline - record_now_ms();
		if (n == 0 || left <= 0)
			break;
		rc = poll(fds, (nfds_t)n, (int)left);
		if (rc == -1 && errno != EINTR)
			break;
		for (i = 0; rc > 0 && i < n; i++) {
			if (fds[i].revents == 0)
				continue;
			error = 0;
			length = sizeof(error);
			if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1)
				error = errno;
			owner[i]->error = error;
			close(owner[i]->fd);
			owner[i]->fd = -1;
		}
	}
	for (i = 0; i < count; i++)
		for (j = 0; j < looks[i].count; j++)
			if (looks[i].tries[j].error == PENDING) {
				looks[i].tries[j].error = NO_ANSWER;
				close(looks[i].tries[j].fd);
				looks[i].tries[j].fd = -1;
			}
}

static void
describe(const struct address_try *t, const struct sources *s, int bound_s, char *out,
    size_t size)
{
	if (t->error == NO_ANSWER)
		phrase_say(out, size, P_NO_ANSWER, bound_s);
	else if (t->bind_failed)
		phrase_say(out, size, P_SOURCE_ADDRESS, strerror(t->error),
		    strchr(t->name, ':') != NULL ? s->text6 : s->text4);
	else
		snprintf(out, size, "%s", strerror(t->error));
}

/*
 * One error for all addresses, or each with its address.  Nothing when one
 * answers now, or when one was silent to the look but nothing shows that
 * libldap waited for it (silent_shown).
 */
static void
host_cause(struct host_look *look, const struct sources *s, int bound_s, int silent_shown)
{
	char text[256], piece[320];
	int i, same = 1;

	for (i = 0; i < look->count; i++) {
		if (look->tries[i].error == 0 || (look->tries[i].error == NO_ANSWER && !silent_shown))
			return;
		same = same && look->tries[i].error == look->tries[0].error;
	}
	for (i = 0; i < (same ? 1 : look->count); i++) {
		describe(&look->tries[i], s, bound_s, text, sizeof(text));
		if (!same)
			phrase_say(piece, sizeof(piece), P_AT_ADDRESS, text, look->tries[i].name);
		visible_append(look->host->cause, sizeof(look->host->cause),
		    look->host->cause[0] != '\0' ? phrase(P_PIECES) : "", same ? text : piece);
	}
}

static void
look_local(struct network_host *h)
{
	struct sockaddr_un addr;
	int fd;

	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	if (strlen(h->host) >= sizeof(addr.sun_path)) {
		snprintf(h->cause, sizeof(h->cause), "%s", strerror(ENAMETOOLONG));
		return;
	}
	memcpy(addr.sun_path, h->host, strlen(h->host));
	/* Never blocks: a full queue is EAGAIN at once, as libldap met it. */
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == -1)
		snprintf(h->cause, sizeof(h->cause), "%s", strerror(errno));
	if (fd != -1)
		close(fd);
}

/*
 * A host libldap's own resolver answered for: its words, however long
 * libldap waited for them, or the very addresses libldap tried.  No second
 * lookup: a slow resolver would make it end after the look's deadline,
 * and the look has nothing to say of a lookup that is not libldap's.
 */
static void
from_libldap(struct host_look *look, const struct sources *s)
{
	const struct resolver_answer *a = resolver_answer_for(look->host->host, look->host->port);
	struct addrinfo one;
	int i;

	if (a == NULL)
		return;
	look->answered = 1;
	if (a->rc != 0) {
		snprintf(look->host->cause, sizeof(look->host->cause), "%s",
		    a->rc == EAI_SYSTEM ? strerror(a->error) : gai_strerror(a->rc));
		return;
	}
	for (i = 0; i < a->count && look->count < MAX_ADDRESSES; i++) {
		memset(&one, 0, sizeof(one));
		one.ai_family = a->addresses[i].ss_family;
		one.ai_addr = (struct sockaddr *)&a->addresses[i];
		one.ai_addrlen = a->lengths[i];
		start_try(&look->tries[look->count++], &one, s);
	}
}

/*
 * Resolves every host libldap's resolver did not answer for, at once: an
 * address at once, names by the resolver, each until the deadline.  A name
 * still unresolved then is left without a cause.
 */
static void
resolve(struct host_look *looks, int count, char services[][16], long long deadline,
    struct addrinfo **results)
{
	struct gaicb *list[MAX_HOSTS];
	struct addrinfo numeric;
	struct timespec wait;
	int i, n = 0, rc, pending;
	long long left;

	memset(&request_hints, 0, sizeof(request_hints));
	request_hints.ai_family = AF_UNSPEC;
	request_hints.ai_socktype = SOCK_STREAM;
	numeric = request_hints;
	numeric.ai_flags = AI_NUMERICHOST;
	for (i = 0; i < count; i++) {
		results[i] = NULL;
		if (looks[i].host->local || looks[i].answered)
			continue;
		snprintf(services[i], 16, "%d", looks[i].host->port);
		if (getaddrinfo(looks[i].host->host, services[i], &numeric, &results[i]) == 0)
			continue;
		results[i] = NULL;
		/* A name cut to fit would be another name. */
		if (strlen(looks[i].host->host) >= sizeof(request_names[i]))
			continue;
		memset(&requests[i], 0, sizeof(requests[i]));
		snprintf(request_names[i], sizeof(request_names[i]), "%s", looks[i].host->host);
		snprintf(request_services[i], sizeof(request_services[i]), "%s", services[i]);
		requests[i].ar_name = request_names[i];
		requests[i].ar_service = request_services[i];
		requests[i].ar_request = &request_hints;
		list[n++] = &requests[i];
	}
	if (n == 0 || getaddrinfo_a(GAI_NOWAIT, list, n, NULL) != 0)
		return;
	for (;;) {
		pending = 0;
		for (i = 0; i < n; i++)
			pending += gai_error(list[i]) == EAI_INPROGRESS;
		left = deadline - record_now_ms();
		if (pending == 0 || left <= 0)
			break;
		wait.tv_sec = left / 1000;
		wait.tv_nsec = (left % 1000) * 1000000;
		(void)gai_suspend((const struct gaicb *const *)list, n, &wait);
	}
	for (i = 0; i < n; i++) {
		struct network_host *h = looks[list[i] - requests].host;

		rc = gai_error(list[i]);
		if (rc == 0)
			results[list[i] - requests] = list[i]->ar_result;
		else if (rc == EAI_INPROGRESS)
			continue;	/* libldap's resolver may have answered: nothing shown */
		else
			snprintf(h->cause, sizeof(h->cause), "%s",
			    rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
	}
}

void
network_look(const struct settings *settings, struct network_host *hosts, int count)
{
	struct host_look looks[MAX_HOSTS];
	struct addrinfo *results[MAX_HOSTS], *ai;
	char services[MAX_HOSTS][16];
	struct sources sources;
	long long deadline, waited_ms = record_now_ms() - tool_started_ms;
	int i, j, bound_s, bound_ms = 0, wait_ms, silent = 0, silent_shown;

	if (count > MAX_HOSTS)
		count = MAX_HOSTS;
	resolver_unwatch();
	wait_ms = settings->network_bounded ? BOUNDED_WAIT_MS : WAIT_MS;
	deadline = record_now_ms() + wait_ms;
	/* A silent host: libldap waited its bound for it, or we waited ours. */
	bound_s = settings->network_bounded ? settings->network_timeout_s : WAIT_MS / 1000;
	bound_ms = settings->network_bounded ? settings->network_timeout_ms : 0;
	get_sources(settings->bind_addresses, &sources);

	memset(looks, 0, sizeof(looks));
	for (i = 0; i < count; i++) {
		looks[i].host = &hosts[i];
		hosts[i].cause[0] = '\0';
		if (hosts[i].local)
			look_local(&hosts[i]);
		else
			from_libldap(&looks[i], &sources);
	}
	resolve(looks, count, services, deadline, results);
	for (i = 0; i < count; i++)
		for (ai = results[i]; ai != NULL && looks[i].count < MAX_ADDRESSES; ai = ai->ai_next)
			start_try(&looks[i].tries[looks[i].count++], ai, &sources);
	wait_for_tries(looks, count, deadline);
	/*
	 * Under a bound, the look is shorter than libldap's wait: an address
	 * silent to it is told only when the run so far shows that libldap
	 * waited its bound for each such address.
	 */
	for (i = 0; i < count; i++)
		for (j = 0; j < looks[i].count; j++)
			silent += looks[i].tries[j].error == NO_ANSWER;
	silent_shown = bound_ms == 0 || waited_ms >= (long long)silent * (bound_ms - 10);
	for (i = 0; i < count; i++) {
		if (looks[i].count > 0)
			host_cause(&looks[i], &sources, bound_s, silent_shown);
		if (results[i] != NULL)
			freeaddrinfo(results[i]);
	}
}
