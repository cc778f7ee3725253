/* SPDX-License-Identifier: ISC */
#include "bounded_wait.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sockbuf_layer.h"
#include "visible.h"

/* Below TLS, above the socket (and the failure report's record of it). */
#define WAIT_LEVEL (LBER_SBIOD_LEVEL_PROVIDER + 6)
/* Above TLS, where libldap writes its requests and reads the answers. */
#define REQUEST_LEVEL (LBER_SBIOD_LEVEL_TRANSPORT + 6)

/* The session's bounds, and the latest connection's last wait under them. */
static struct {
	long long answer_bound_ms, network_bound_ms;	/* -1 for none */
	int armed;		/* the bounds are kept on every connection */
	struct bounded_wait last;
} kept;

static long long
now_ms(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/*
 * A bound past this many seconds (some 31,000 years) is kept as this: no
 * wait is that long, and the milliseconds of a larger one would overflow.
 */
#define BOUND_MOST_S 1000000000000LL

/* The variables libldap reads the two bounds from, with their options. */
static const struct {
	const char *variable;
	int option;
} bound_options[] = {
	{ "LDAPTIMEOUT", LDAP_OPT_TIMEOUT },
	{ "LDAPNETWORK_TIMEOUT", LDAP_OPT_NETWORK_TIMEOUT },
};

/* Why libldap holds another bound than a variable's text says, by enum misreading. */
enum misreading { NOT_WHOLE_SECONDS, TOO_LARGE, NOT_READ, NOT_TAKEN };
static const char *const misread_reasons[] = {
	"libldap takes whole seconds from 1 up",
	"libldap takes no number that large",
	"libldap reads no LDAP* variable under LDAPNOINIT",
	"libldap did not take it",
};

/* One of ld's bounds in whole seconds, or -1 where none is set. */
static long long
option_s(LDAP *ld, int option)
{
	struct timeval *bound = NULL;
	long long s;

	if (ldap_get_option(ld, option, &bound) != LDAP_OPT_SUCCESS || bound == NULL)
		return -1;
	/* libldap reads whole seconds; a fraction set by a program counts as a second more */
	s = (long long)bound->tv_sec + (bound->tv_usec > 0 && bound->tv_sec < LLONG_MAX);
	ldap_memfree(bound);
	return s;
}

/* A bound of s seconds (-1 for none) in milliseconds, with a wait too long to be one kept as that. */
static long long
bound_ms(long long s)
{
	if (s < 0)
		return -1;
	return (s < BOUND_MOST_S ? s : BOUND_MOST_S) * 1000;
}

/*
 * libldap reads LDAPTIMEOUT and LDAPNETWORK_TIMEOUT as whole seconds and
 * drops any other text without a word: "0.5" and "2s" leave no bound at
 * all, or the configured one.  A wait the user believes bounded would be
 * without one, so a text that libldap did not read as written is refused,
 * with how libldap reads it.  held_s is what ld holds, -1 for none.
 */
static int
bound_as_written(const char *variable, long long held_s)
{
	const char *text = getenv(variable);
	enum misreading why;
	char shown[256];
	long written;
	char *end;

	if (text == NULL || text[0] == '\0')
		return 1;
	errno = 0;
	written = strtol(text, &end, 10);
	if (end == text || *end != '\0' || written <= 0)
		why = NOT_WHOLE_SECONDS;
	else if (errno == ERANGE)
		why = TOO_LARGE;
	else if (written == held_s)
		return 1;
	else
		why = getenv("LDAPNOINIT") != NULL ? NOT_READ : NOT_TAKEN;
	visible_quote(text, strlen(text), shown, sizeof(shown));
	if (held_s < 0)
		fprintf(stderr, "%s=\"%s\" : %s, and would wait without a bound\n", variable, shown,
		    misread_reasons[why]);
	else
		fprintf(stderr, "%s=\"%s\" : %s, and would wait %lld s\n", variable, shown,
		    misread_reasons[why], held_s);
	return 0;
}

/* A new wait on the latest connection; where its TLS record stands is kept. */
static void
begin_wait(struct bounded_wait *w, enum wait_stage stage, long long bound_ms)
{
	w->stage = stage;
	w->bound_ms = bound_ms;
	w->deadline_ms = bound_ms >= 0 ? now_ms() + bound_ms : 0;
	w->seconds = bound_ms >= 0 ? (int)((bound_ms + 999) / 1000) : 0;
	w->ended_here = 0;
	w->messages = 0;
	w->bytes = w->arrivals = w->largest = w->answer_bytes = 0;
	w->records = 0;
}

/* Counts the TLS records that n bytes begin, and where the last stands. */
static void
follow_records(struct bounded_wait *w, const unsigned char *bytes, size_t n)
{
	size_t take;

	while (n > 0) {
		if (w->record_left > 0) {
			take = n < w->record_left ? n : w->record_left;
			w->record_left -= take;
			bytes += take;
			n -= take;
			continue;
		}
		if (w->header_length == 0)
			w->records++;
		w->header[w->header_length++] = *bytes++;
		n--;
		if (w->header_length == sizeof(w->header)) {
			w->record_left = (size_t)w->header[3] << 8 | w->header[4];
			w->header_length = 0;
		}
	}
}

/*
 * Whether the socket is ready for events before the wait's deadline.  At
 * the deadline the wait is over, and stays over until the next one.
 */
static int
ready_in_time(Sockbuf_IO_Desc *sbiod, struct bounded_wait *w, short events)
{
	struct pollfd pfd = { -1, events, 0 };
	long long left;
	int n = 0;

	if (ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_GET_FD, &pfd.fd) != 1 || pfd.fd < 0)
		return 1;
	while ((left = w->deadline_ms - now_ms()) > 0 &&
	    (n = poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left)) == -1 && errno == EINTR)
		;
	if (left > 0 && n != 0)
		return 1;
	w->ended_here = 1;
	return 0;
}

/*
 * libldap checks its bound only between reads, and a read for the rest of
 * a message (liblber's, over plain LDAP; the TLS library's, for the rest
 * of a record) blocks until it comes.  So the wait happens here: a
 * handshake that passes its bound fails, and an answer's wait ends as
 * "again", which libldap then ends as its own, at its bound.
 */
static ber_slen_t
wait_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct bounded_wait *w = (struct bounded_wait *)sbiod->sbiod_pvt;
	ber_slen_t n;

	if (w->bound_ms >= 0 && !ready_in_time(sbiod, w, POLLIN)) {
		errno = w->stage == WAIT_HANDSHAKE ? ETIMEDOUT : EAGAIN;
		return -1;
	}
	n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
	if (n <= 0)
		return n;
	w->bytes += (size_t)n;
	w->arrivals++;
	if ((size_t)n > w->largest)
		w->largest = (size_t)n;
	if (w->tls)
		follow_records(w, (const unsigned char *)buf, (size_t)n);
	return n;
}

/*
 * libldap 2.5 runs a handshake under LDAPNETWORK_TIMEOUT on a
 * non-blocking socket and calls it again at once whenever a write would
 * block: the wait for the socket happens here, up to the bound.
 */
static ber_slen_t
wait_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct bounded_wait *w = (struct bounded_wait *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);

	if (n < 0 && layer_would_block(errno) && w->stage == WAIT_HANDSHAKE && w->bound_ms >= 0) {
		if (!ready_in_time(sbiod, w, POLLOUT)) {
			errno = ETIMEDOUT;
			return -1;
		}
		n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
	}
	return n;
}

static Sockbuf_IO wait_io = {
	layer_setup, layer_remove, layer_ctrl, wait_read, wait_write, layer_close
};

static ber_slen_t
request_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct bounded_wait *w = (struct bounded_wait *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);

	if (n > 0)
		w->answer_bytes += (size_t)n;
	return n;
}

/* Each write here is of a request: the wait for its answer begins. */
static ber_slen_t
request_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct bounded_wait *w = (struct bounded_wait *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);

	if (n > 0)
		begin_wait(w, WAIT_ANSWER, kept.answer_bound_ms);
	return n;
}

static Sockbuf_IO request_io = {
	layer_setup, layer_remove, layer_ctrl, request_read, request_write, layer_close
};

static int
connection_added(LDAP *ld, Sockbuf *sb, LDAPURLDesc *srv, struct sockaddr *addr,
    struct ldap_conncb *ctx)
{
	(void)ld;
	(void)srv;
	(void)addr;
	(void)ctx;
	memset(&kept.last, 0, sizeof(kept.last));
	begin_wait(&kept.last, WAIT_NONE, -1);
	(void)ber_sockbuf_add_io(sb, &wait_io, WAIT_LEVEL, &kept.last);
	(void)ber_sockbuf_add_io(sb, &request_io, REQUEST_LEVEL, &kept.last);
	return 0;
}

/* What was seen stays, for the failure report, until the next connection. */
static void
connection_deleted(LDAP *ld, Sockbuf *sb, struct ldap_conncb *ctx)
{
	(void)ld;
	(void)ctx;
	if (sb == NULL)
		return;
	(void)ber_sockbuf_remove_io(sb, &request_io, REQUEST_LEVEL);
	(void)ber_sockbuf_remove_io(sb, &wait_io, WAIT_LEVEL);
}

/* libldap calls this just before each TLS handshake, on the latest connection. */
static int
tls_begins(LDAP *ld, void *ssl, void *ctx, void *arg)
{
	(void)ld;
	(void)ssl;
	(void)ctx;
	(void)arg;
	kept.last.tls = 1;
	kept.last.header_length = 0;
	kept.last.record_left = 0;
	begin_wait(&kept.last, WAIT_HANDSHAKE, kept.network_bound_ms);
	return 0;
}

int
bounded_wait_arm(LDAP *ld)
{
	static struct ldap_conncb callbacks = { connection_added, connection_deleted, NULL };
	long long held_s[2];
	int readable = 1;
	size_t i;

	for (i = 0; i < 2; i++) {
		held_s[i] = option_s(ld, bound_options[i].option);
		readable &= bound_as_written(bound_options[i].variable, held_s[i]);
	}
	if (!readable)
		return 0;
	kept.answer_bound_ms = bound_ms(held_s[0]);
	kept.network_bound_ms = bound_ms(held_s[1]);
	if (kept.answer_bound_ms < 0 && kept.network_bound_ms < 0)
		return 1;
	if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &callbacks) != LDAP_OPT_SUCCESS)
		return 1;
	kept.armed = 1;
	/*
	 * The library-wide callback, which libldap calls beside the session's
	 * own (the failure report's): each sees every handshake.
	 */
	(void)ldap_set_option(NULL, LDAP_OPT_X_TLS_CONNECT_CB, (void *)tls_begins);
	return 1;
}

void
bounded_wait_next_message(int messages)
{
	if (!kept.armed || kept.last.stage != WAIT_ANSWER)
		return;
	begin_wait(&kept.last, WAIT_ANSWER, kept.answer_bound_ms);
	kept.last.messages = messages;
}

const struct bounded_wait *
bounded_wait_last(void)
{
	return kept.armed ? &kept.last : NULL;
}
