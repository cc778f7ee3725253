/* SPDX-License-Identifier: ISC */
#include "watch.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libldap_lines.h"
#include "text.h"
#include "tls.h"
#include "wire_watch.h"

/*
 * libldap's debug level "none" (ldap_log.h): nothing is logged at it, but
 * libldap's error level, which is every bit, passes with it.
 */
#define ERRORS_ONLY 0x8000

static struct record record;
/* Copied into the record at the failure. */
static const struct watched_connection *watched[RECORD_CONNECTIONS];
/* libldap's TLS session is of the library the adapter reads. */
static int looks_inside;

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
	size_t length = words_length(words, strlen(words));

	snprintf(s->tls_words, sizeof(s->tls_words), "%.*s", (int)length, words);
	s->tls_failed = 1;
	wire_watch_peek_rest();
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

static void *
connection_added(const struct watched_connection *w, const LDAPURLDesc *srv)
{
	struct connection *c;
	struct session_part *s;

	record.current = NULL;
	if (record.connection_count == RECORD_CONNECTIONS || (c = connection_new()) == NULL)
		return NULL;
	watched[record.connection_count] = w;
	record.connections[record.connection_count++] = record.current = c;
	s = &c->session;
	s->local = srv->lud_scheme != NULL && strcasecmp(srv->lud_scheme, "ldapi") == 0;
	s->ldaps = srv->lud_scheme != NULL && strcasecmp(srv->lud_scheme, "ldaps") == 0;
	snprintf(s->host, sizeof(s->host), "%s", srv->lud_host != NULL &&
	    srv->lud_host[0] != '\0' ? srv->lud_host : "localhost");
	s->port = srv->lud_port;
	s->sockbuf = w->sockbuf;
	s->added_ms = record_now_ms();
	return c;
}

/*
 * A server that refuses a client after the handshake sends an alert and
 * resets.  Where the reset beat libldap's request, the alert was never
 * read: read it now through libldap's session, so the account is the same
 * whichever came first.  After a reset a read never waits.
 */
static void
read_pending_alert(struct connection *c, const struct wire_part *w)
{
	struct pollfd pfd = { -1, POLLIN, 0 };
	Sockbuf *sb = (Sockbuf *)c->session.sockbuf;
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

static void
connection_deleted(const struct watched_connection *w, void *observed)
{
	struct connection *c = (struct connection *)observed;

	if (c == NULL || c->session.sockbuf == NULL)
		return;
	if (c->session.tls_session != NULL) {
		read_pending_alert(c, &w->wire);
		/* The library's callbacks find the session no more: the record must not outlive it. */
		c->session.tls_session = NULL;
	}
	c->session.sockbuf = NULL;
}

/* libldap calls this with its own session just before the handshake. */
static void
tls_starting(const struct watched_connection *w, void *observed, void *ssl)
{
	struct connection *c = (struct connection *)observed;
	struct session_part *s;

	if (c == NULL || !looks_inside)
		return;
	s = &c->session;
	s->tls = 1;
	s->tls_from = w->tls_from;
	s->tls_session = ssl;
	tls_library.started(c);
}

/* A read above TLS failed: the adapter reads the library's code, while the session lives. */
static void
read_failed(const struct watched_connection *w, void *observed, long code)
{
	struct connection *c = (struct connection *)observed;

	(void)w;
	if (c != NULL && c->session.tls_session != NULL && tls_library.read_failed != NULL)
		tls_library.read_failed(c, code);
}

/*
 * The watcher refused a read of the handshake at LDAPNETWORK_TIMEOUT's
 * deadline: the bound ended it, whatever the TLS library then said.
 */
static int
handshake_bound_ended(const struct connection *c, const struct watched_connection *w)
{
	return c->session.tls && w->wait.stage == WAIT_HANDSHAKE && w->wait.ended_here;
}

void
watch_settle(void)
{
	struct connection *c = record.current;
	int i;

	if (c != NULL && c->session.sockbuf != NULL && c->session.tls_session != NULL)
		read_pending_alert(c, &watched[record.connection_count - 1]->wire);
	for (i = 0; i < record.connection_count; i++) {
		c = record.connections[i];
		c->wire = watched[i]->wire;
		c->session.bound_hit = handshake_bound_ended(c, watched[i]);
	}
}

void
watch_session(LDAP *ld)
{
	static const struct wire_observer observer = {
		connection_added, connection_deleted, tls_starting, read_failed
	};
	char *package = NULL;
	int level = 0;

	(void)ld;
	wire_watch_observe(&observer);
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
	looks_inside = ldap_get_option(NULL, LDAP_OPT_X_TLS_PACKAGE, &package) == LDAP_OPT_SUCCESS &&
	    package != NULL && strcmp(package, tls_library.name) == 0;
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

struct connect_part *
watch_connects(void)
{
	return &record.connects;
}

const struct record *
watch_record(void)
{
	return &record;
}

void
watch_release(void)
{
	int i;

	for (i = 0; i < record.connection_count; i++) {
		connection_free(record.connections[i]);
		record.connections[i] = NULL;
		watched[i] = NULL;
	}
	record.connection_count = 0;
	record.current = NULL;
	wire_watch_observe(NULL);	/* nothing more is told of connections freed */
}
