/* SPDX-License-Identifier: ISC */
#include "watch.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "bounded_wait.h"
#include "libldap_lines.h"
#include "tls.h"

/*
 * libldap's debug level "none" (ldap_log.h): nothing is logged at it, but
 * libldap's error level, which is every bit, passes with it.
 */
#define ERRORS_ONLY 0x8000

static struct record record;

static void
append_log(char *log, const char *text)
{
	size_t used = strlen(log);

	if (used + 1 < RECORD_LOG)
		snprintf(log + used, RECORD_LOG - used, "%s", text);
}

/*
 * libldap's report of a failed TLS start comes just before it drops the
 * session: what the session knows of the handshake is read now.
 */
static void
note_tls_failure(struct connection *c, const char *words)
{
	struct session_part *s = &c->session;
	size_t length = strlen(words);

	while (length > 0 && (words[length - 1] == '\n' || words[length - 1] == '.'))
		length--;
	snprintf(s->tls_words, sizeof(s->tls_words), "%.*s", (int)length, words);
	s->tls_failed = 1;
	wire_peek_rest(c);
	if (s->tls_session != NULL && !tls_library.failed(c, s->tls_words))
		s->tls_words[0] = '\0';
	s->tls_session = NULL;	/* libldap drops it now */
}

/* liblber's log function: libldap's error-level messages come here. */
static void
log_message(const char *text)
{
	struct connection *c = record.current;
	const char *refusal;

	if (record.forward_log) {
		fputs(text, stderr);
		fflush(stderr);
	}
	append_log(record.log, text);
	if (c == NULL)
		return;
	append_log(c->session.log, text);
	if ((refusal = libldap_tls_refusal(text)) != NULL)
		note_tls_failure(c, refusal);
}

static int
connection_added(LDAP *ld, Sockbuf *sb, LDAPURLDesc *srv, struct sockaddr *addr,
    struct ldap_conncb *ctx)
{
	struct connection *c;
	struct session_part *s;

	(void)ld;
	(void)addr;
	(void)ctx;
	if (record.connection_count == RECORD_CONNECTIONS) {
		record.current = NULL;
		return 0;
	}
	c = record.current = &record.connections[record.connection_count++];
	c->handshake.alert = -1;
	s = &c->session;
	s->local = srv->lud_scheme != NULL && strcasecmp(srv->lud_scheme, "ldapi") == 0;
	s->ldaps = srv->lud_scheme != NULL && strcasecmp(srv->lud_scheme, "ldaps") == 0;
	snprintf(s->host, sizeof(s->host), "%s", srv->lud_host != NULL &&
	    srv->lud_host[0] != '\0' ? srv->lud_host : "localhost");
	s->port = srv->lud_port;
	s->sockbuf = sb;
	s->added_ms = record_now_ms();
	wire_watch(sb, c);
	return 0;
}

/*
 * libldap 2.6 keeps LDAPNETWORK_TIMEOUT in the handshake itself: it gives
 * up a handshake that has not ended, with no word of its own (every
 * refusal by the TLS library it reports), once the bound has passed since
 * it began, which was after the connection was made.
 */
static int
ended_at_libldaps_bound(const struct connection *c)
{
	const struct wire_part *w = &c->wire;

	return c->session.tls && c->session.tls_bound_ms > 0 && !c->session.tls_failed &&
	    !handshake_done(c) && !w->closed && w->read_error == 0 && w->write_error == 0 &&
	    record_now_ms() - c->session.added_ms >= c->session.tls_bound_ms;
}

/*
 * A server that refuses a client once the handshake is done sends its
 * alert and resets the connection.  Where the reset came before libldap
 * wrote its request, the write failed and the alert, received already,
 * was never read: it is read now, through libldap's own session, so that
 * the account is the same whichever came first.  After a reset a read
 * gives what was received, then the reset: it never waits.
 */
static void
read_pending_alert(struct connection *c, Sockbuf *sb)
{
	struct pollfd pfd = { -1, POLLIN, 0 };
	const struct wire_part *w = &c->wire;
	BerElement *ber;
	ber_len_t length;

	if (!c->session.tls || c->handshake.alert >= 0 || w->closed || w->read_error != 0 ||
	    (w->write_error != EPIPE && w->write_error != ECONNRESET))
		return;
	if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &pfd.fd) != 1 || pfd.fd < 0 ||
	    poll(&pfd, 1, 0) != 1 || (pfd.revents & POLLIN) == 0)
		return;
	if ((ber = ber_alloc_t(0)) == NULL)
		return;
	(void)ber_get_next(sb, &length, ber);
	ber_free(ber, 1);
}

/* The session's own bound ended the handshake on the connection being deleted. */
static int
ended_at_the_sessions_bound(void)
{
	const struct bounded_wait *w = bounded_wait_last();

	return w != NULL && w->stage == WAIT_HANDSHAKE && w->ended_here;
}

static void
connection_deleted(LDAP *ld, Sockbuf *sb, struct ldap_conncb *ctx)
{
	struct connection *c = record.current;

	(void)ld;
	(void)ctx;
	if (sb == NULL)
		return;
	/*
	 * libldap tries the next host of a list on the same socket buffer:
	 * what is seen there from now on is of another connection.
	 */
	if (c != NULL && c->session.sockbuf == sb && c->session.tls_session != NULL) {
		read_pending_alert(c, sb);
		/* The library's callbacks find the session no more: the record must not outlive it. */
		c->session.tls_session = NULL;
		if (ended_at_libldaps_bound(c))
			c->session.bound_hit = 1;
	}
	if (c != NULL && c->session.sockbuf == sb && c->session.tls && ended_at_the_sessions_bound())
		c->session.bound_hit = 1;
	wire_unwatch(sb);
	if (c != NULL && c->session.sockbuf == sb)
		c->session.sockbuf = NULL;
}

/* libldap calls this with its own session just before the handshake. */
static int
tls_starting(LDAP *ld, void *ssl, void *ctx, void *arg)
{
	struct connection *c = record.current;
	struct timeval *bound = NULL;
	struct session_part *s;

	(void)ctx;
	(void)arg;
	if (c == NULL || ssl == NULL)
		return 0;
	s = &c->session;
	s->tls = 1;
	s->tls_from = c->wire.received;
	s->tls_session = ssl;
	if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &bound) == LDAP_OPT_SUCCESS &&
	    bound != NULL) {
		s->tls_bound_ms = (long long)bound->tv_sec * 1000 + bound->tv_usec / 1000;
		ldap_memfree(bound);
	}
	tls_library.started(c);
	return 0;
}

void
watch_settle(void)
{
	struct connection *c = record.current;

	if (c != NULL && c->session.sockbuf != NULL && c->session.tls_session != NULL)
		read_pending_alert(c, (Sockbuf *)c->session.sockbuf);
}

void
watch_session(LDAP *ld)
{
	static struct ldap_conncb callbacks = { connection_added, connection_deleted, NULL };
	char *package = NULL;
	int level = 0;

	if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &callbacks) != LDAP_OPT_SUCCESS)
		return;
	/*
	 * Every level lets libldap's error-level messages through; this one
	 * lets nothing else through, so a success formats nothing.
	 */
	(void)ldap_get_option(NULL, LDAP_OPT_DEBUG_LEVEL, &level);
	record.forward_log = level != 0;
	level |= ERRORS_ONLY;
	if (ber_set_option(NULL, LBER_OPT_LOG_PRINT_FN, (void *)log_message) == LBER_OPT_SUCCESS)
		(void)ldap_set_option(NULL, LDAP_OPT_DEBUG_LEVEL, &level);
	/*
	 * The session is of the library libldap was built with; should another
	 * libldap be loaded than the one built against, no look inside.
	 */
	if (ldap_get_option(NULL, LDAP_OPT_X_TLS_PACKAGE, &package) == LDAP_OPT_SUCCESS &&
	    package != NULL && strcmp(package, tls_library.name) == 0)
		(void)ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB, (void *)tls_starting);
	ldap_memfree(package);
}

struct connection *
watch_current(void)
{
	return record.current;
}

struct lookup_part *
watch_lookups(void)
{
	return &record.lookups;
}

const struct record *
watch_record(void)
{
	return &record;
}
