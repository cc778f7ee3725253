/* SPDX-License-Identifier: ISC */
#include "verdict.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "bounded_wait.h"
#include "tls_stack.h"
#include "wire.h"

/*
 * libldap's debug level "none" (ldap_log.h): nothing is logged at it, but
 * libldap's error level, which is every bit, passes with it.
 */
#define ERRORS_ONLY 0x8000

static struct verdict record;
static struct verdict_connection *current;	/* the connection being set up or used */
static int forward_log;		/* the user asked libldap for its debug output */

static void
append_log(char *log, const char *text)
{
	size_t used = strlen(log);

	if (used + 1 < VERDICT_LOG)
		snprintf(log + used, VERDICT_LOG - used, "%s", text);
}

/*
 * The TLS library stops reading at the first record header it cannot take;
 * what the server sent after it is still on the socket, and is looked at,
 * not taken.
 */
static void
peek_rest(struct verdict_connection *c)
{
	ber_socket_t fd = -1;
	ssize_t n;

	if (c->sockbuf == NULL || c->head_length != c->received || c->head_length == VERDICT_HEAD ||
	    ber_sockbuf_ctrl((Sockbuf *)c->sockbuf, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0)
		return;
	n = recv(fd, c->head + c->head_length, VERDICT_HEAD - c->head_length, MSG_PEEK | MSG_DONTWAIT);
	if (n > 0)
		c->head_length += (size_t)n;
}

/*
 * libldap's report of a failed TLS start comes just before it drops the
 * session: what the session knows of the handshake is read now.
 */
static void
note_tls_failure(struct verdict_connection *c, const char *words)
{
	size_t length = strlen(words);

	while (length > 0 && (words[length - 1] == '\n' || words[length - 1] == '.'))
		length--;
	snprintf(c->tls_words, sizeof(c->tls_words), "%.*s", (int)length, words);
	c->tls_failed = 1;
	peek_rest(c);
	if (c->session != NULL)
		tls_stack_failed(c);
	c->session = NULL;
}

/* liblber's log function: libldap's error-level messages come here. */
static void
log_message(const char *text)
{
	static const char cannot_connect[] = "TLS: can't connect: ";

	if (forward_log) {
		fputs(text, stderr);
		fflush(stderr);
	}
	append_log(record.log, text);
	if (current == NULL)
		return;
	append_log(current->log, text);
	/* Every refusal of a TLS start, the checks after the handshake too, ends so. */
	if (strncmp(text, cannot_connect, strlen(cannot_connect)) == 0)
		note_tls_failure(current, text + strlen(cannot_connect));
}

static int
connection_added(LDAP *ld, Sockbuf *sb, LDAPURLDesc *srv, struct sockaddr *addr,
    struct ldap_conncb *ctx)
{
	struct verdict_connection *c;

	(void)ld;
	(void)addr;
	(void)ctx;
	if (record.connection_count == VERDICT_CONNECTIONS) {
		current = NULL;
		return 0;
	}
	c = &record.connections[record.connection_count++];
	c->alert = -1;
	c->local = srv->lud_scheme != NULL && strcasecmp(srv->lud_scheme, "ldapi") == 0;
	c->ldaps = srv->lud_scheme != NULL && strcasecmp(srv->lud_scheme, "ldaps") == 0;
	snprintf(c->host, sizeof(c->host), "%s", srv->lud_host != NULL &&
	    srv->lud_host[0] != '\0' ? srv->lud_host : "localhost");
	c->port = srv->lud_port;
	c->sockbuf = sb;
	c->added_ms = wire_now_ms();
	current = c;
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
ended_at_libldaps_bound(const struct verdict_connection *c)
{
	return c->tls && c->tls_bound_ms > 0 && !c->tls_failed &&
	    !(c->finished_sent && c->finished_received) && !c->closed && c->read_error == 0 &&
	    c->write_error == 0 && wire_now_ms() - c->added_ms >= c->tls_bound_ms;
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
read_pending_alert(struct verdict_connection *c, Sockbuf *sb)
{
	struct pollfd pfd = { -1, POLLIN, 0 };
	BerElement *ber;
	ber_len_t length;

	if (!c->tls || c->alert >= 0 || c->closed || c->read_error != 0 ||
	    (c->write_error != EPIPE && c->write_error != ECONNRESET))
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
ended_at_our_bound(void)
{
	const struct bounded_wait *w = bounded_wait_last();

	return w != NULL && w->stage == WAIT_HANDSHAKE && w->ended_here;
}

static void
connection_deleted(LDAP *ld, Sockbuf *sb, struct ldap_conncb *ctx)
{
	(void)ld;
	(void)ctx;
	if (sb == NULL)
		return;
	/*
	 * libldap tries the next host of a list on the same socket buffer:
	 * what is seen there from now on is of another connection.
	 */
	if (current != NULL && current->sockbuf == sb && current->session != NULL) {
		read_pending_alert(current, sb);
		tls_stack_ended(current);
		if (ended_at_libldaps_bound(current))
			current->tls_timed_out = 1;
	}
	if (current != NULL && current->sockbuf == sb && current->tls && ended_at_our_bound())
		current->tls_timed_out = 1;
	wire_unwatch(sb);
	if (current != NULL && current->sockbuf == sb) {
		current->session = NULL;
		current->sockbuf = NULL;
	}
}

/* libldap calls this with its own session just before the handshake. */
static int
tls_starting(LDAP *ld, void *ssl, void *ctx, void *arg)
{
	struct timeval *bound = NULL;

	(void)ctx;
	(void)arg;
	if (current == NULL || ssl == NULL)
		return 0;
	current->tls = 1;
	current->tls_from = current->received;
	if (ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &bound) == LDAP_OPT_SUCCESS &&
	    bound != NULL) {
		current->tls_timeout_s = (int)bound->tv_sec + (bound->tv_usec > 0);
		current->tls_bound_ms = (long long)bound->tv_sec * 1000 + bound->tv_usec / 1000;
		ldap_memfree(bound);
	}
	tls_stack_started(current, ssl);
	return 0;
}

void
verdict_settle(void)
{
	if (current != NULL && current->sockbuf != NULL && current->session != NULL)
		read_pending_alert(current, (Sockbuf *)current->sockbuf);
}

void
verdict_watch(LDAP *ld)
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
	forward_log = level != 0;
	level |= ERRORS_ONLY;
	if (ber_set_option(NULL, LBER_OPT_LOG_PRINT_FN, (void *)log_message) == LBER_OPT_SUCCESS)
		(void)ldap_set_option(NULL, LDAP_OPT_DEBUG_LEVEL, &level);
	/*
	 * The session is of the library libldap was built with; should another
	 * libldap be loaded than the one built against, no look inside.
	 */
	if (ldap_get_option(NULL, LDAP_OPT_X_TLS_PACKAGE, &package) == LDAP_OPT_SUCCESS &&
	    package != NULL && strcmp(package, tls_stack_name) == 0)
		(void)ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB, (void *)tls_starting);
	ldap_memfree(package);
}

const struct verdict *
verdict_get(void)
{
	return &record;
}

const char *
verdict_logged(const char *log, const char *prefix)
{
	const char *line;

	for (line = log; line != NULL && *line != '\0'; line = strchr(line, '\n')) {
		if (*line == '\n')
			line++;
		if (strncmp(line, prefix, strlen(prefix)) == 0)
			return line;
	}
	return NULL;
}
