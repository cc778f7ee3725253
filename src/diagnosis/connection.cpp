/* SPDX-License-Identifier: ISC */
#include "connection.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "answer.h"
#include "certificate.h"
#include "client_certificate.h"
#include "ocsp.h"
#include "timeout.h"
#include "tls_stack.h"
#include "trust_source.h"

#define CAUSE 2048

/* TLS alerts by RFC 8446's numbers. */
enum {
	ALERT_HANDSHAKE_FAILURE = 40,
	ALERT_BAD_CERTIFICATE = 42,
	ALERT_UNSUPPORTED_CERTIFICATE = 43,
	ALERT_CERTIFICATE_REVOKED = 44,
	ALERT_CERTIFICATE_EXPIRED = 45,
	ALERT_CERTIFICATE_UNKNOWN = 46,
	ALERT_UNKNOWN_CA = 48,
	ALERT_ACCESS_DENIED = 49,
	ALERT_CERTIFICATE_REQUIRED = 116,
};

static void
say(char *out, size_t size, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	vsnprintf(out, size, format, ap);
	va_end(ap);
}

/* Alerts by which a server refuses a client's certificate, or its lack. */
static int
refuses_certificate(int alert)
{
	switch (alert) {
	case ALERT_BAD_CERTIFICATE:
	case ALERT_UNSUPPORTED_CERTIFICATE:
	case ALERT_CERTIFICATE_REVOKED:
	case ALERT_CERTIFICATE_EXPIRED:
	case ALERT_CERTIFICATE_UNKNOWN:
	case ALERT_UNKNOWN_CA:
	case ALERT_ACCESS_DENIED:
	case ALERT_CERTIFICATE_REQUIRED:
		return 1;
	default:
		return 0;
	}
}

/* "TLS handshake failed : " while the handshake ran; after it, when. */
static void
frame(const struct verdict_connection *c, const char *what, char *out, size_t size)
{
	if (c->finished_sent && c->finished_received)
		say(out, size, "%s right after the TLS handshake", what);
	else
		say(out, size, "TLS handshake failed : %s", what);
}

static void
describe_alert(const struct verdict_connection *c, const char *certfile, char *out, size_t size)
{
	const char *name = tls_alert_name(c->alert);
	char what[CAUSE], sent[CAUSE], dates[128];
	int none_went = certfile == NULL || (c->certificate_answered && !c->certificate_sent);

	client_certificate_words(c, certfile, sent, sizeof(sent));
	/*
	 * A certificate asked for and none sent: TLS 1.3 has an alert of its
	 * own for a server that requires one, TLS 1.2 its handshake_failure.
	 */
	if (c->certificate_requested && none_went && (c->alert == ALERT_CERTIFICATE_REQUIRED ||
	    c->alert == ALERT_HANDSHAKE_FAILURE)) {
		say(what, sizeof(what), "the server demands a client certificate and %s", sent);
	} else if (c->certificate_requested && refuses_certificate(c->alert) && c->certificate_sent) {
		certificate_file_dates(certfile, dates, sizeof(dates));
		say(what, sizeof(what), "the server refused the client certificate %s%s "
		    "with the alert \"%s\"", certfile, dates, name);
	} else if (c->certificate_requested && refuses_certificate(c->alert) && none_went) {
		say(what, sizeof(what), "the server asked for a client certificate, %s, "
		    "then it sent the alert \"%s\"", sent, name);
	} else {
		say(what, sizeof(what), "the server sent the alert \"%s\"", name);
	}
	frame(c, what, out, size);
}

/*
 * The server ended the connection: a read found its end, or the kernel
 * had its reset (a read's ECONNRESET, a write's EPIPE).
 */
static int
ended_by_server(const struct verdict_connection *c)
{
	return c->closed || c->tls_closed || c->read_error == ECONNRESET ||
	    c->write_error == ECONNRESET || c->write_error == EPIPE;
}

static int
ended(const struct verdict_connection *c)
{
	return c->closed || c->tls_closed || c->read_error != 0 || c->write_error != 0;
}

static const char *
end_errno(const struct verdict_connection *c)
{
	return strerror(c->read_error != 0 ? c->read_error : c->write_error);
}

/* How the server ended the connection, as told after "the server". */
static void
end_how(const struct verdict_connection *c, char *out, size_t size)
{
	if (c->closed || !c->tls_closed)
		say(out, size, ended_by_server(c) ? "closed the connection" : "broke the connection (%s)",
		    end_errno(c));
	else
		say(out, size, "ended the TLS session");
}

/* The server hung up, or the connection broke: when, and after what. */
static void
describe_end(const struct verdict_connection *c, const char *certfile, const char *request,
    char *out, size_t size)
{
	char how[128], when[128], what[CAUSE], sent[CAUSE];
	int done = c->finished_sent && c->finished_received;

	end_how(c, how, sizeof(how));
	/* After the handshake the answer above TLS may tell more. */
	if (done && answer_words(c, request, how, out, size))
		return;
	if (done)
		answer_when(c, request, when, sizeof(when));
	else
		say(when, sizeof(when), "during the TLS handshake");
	if (c->certificate_requested) {
		client_certificate_words(c, certfile, sent, sizeof(sent));
		say(what, sizeof(what), "the server asked for a client certificate, %s%sthen it %s", sent,
		    sent[0] != '\0' ? ", " : "", how);
		if (done)
			say(out, size, "%s %s", what, when);
		else
			frame(c, what, out, size);
	} else {
		say(out, size, "the server %s %s", how, when);
	}
}

/* The setting of LDAPTLS_REQSAN that compares subjectAltNames only, or null. */
static const char *
sans_only(LDAP *ld)
{
	int reqsan = LDAP_OPT_X_TLS_ALLOW;

	if (ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_SAN, &reqsan) != LDAP_OPT_SUCCESS)
		(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_REQUIRE_SAN, &reqsan);
	switch (reqsan) {
	case LDAP_OPT_X_TLS_TRY:
		return "try";
	case LDAP_OPT_X_TLS_DEMAND:
		return "demand";
	case LDAP_OPT_X_TLS_HARD:
		return "hard";
	default:
		return NULL;
	}
}

/* The name libldap checked, as its own message gives it. */
static int
name_mismatch(LDAP *ld, const struct verdict_connection *c, char *out, size_t size)
{
	static const char prefix[] = "TLS: hostname (";
	const char *line = verdict_logged(c->log, prefix), *end;
	char names[1024], checked[600], name[520], why[700];
	int common_name;

	if (line == NULL || (end = strstr(line, ") does not match ")) == NULL)
		return 0;
	common_name = strncmp(end, ") does not match common name", 28) == 0;
	line += strlen(prefix);
	say(name, sizeof(name), "%.*s", (int)(end - line), line);
	certificate_checked_name(name, checked, sizeof(checked));
	certificate_names(c, common_name, names, sizeof(names));
	if (strcasecmp(c->host, "localhost") == 0 && strcasecmp(name, "localhost") != 0)
		say(why, sizeof(why), " (libldap checks localhost as this machine's own name)");
	else
		certificate_name_why(c, name, common_name, sans_only(ld), why, sizeof(why));
	say(out, size, "TLS handshake failed : certificate is for %s, not %s%s", names, checked, why);
	return 1;
}

/* libldap's checks once the handshake is done, each of which it logged. */
static int
after_handshake_check(LDAP *ld, const struct verdict_connection *c, char *out, size_t size)
{
	char when[64];

	if (name_mismatch(ld, c, out, size))
		return 1;
	if (verdict_logged(c->log, "TLS: unable to get subjectAltName") != NULL)
		say(out, size, "TLS handshake failed : certificate has no subjectAltName, "
		    "which LDAPTLS_REQSAN demands");
	else if (verdict_logged(c->log, "TLS: unable to get common name") != NULL)
		say(out, size, "TLS handshake failed : certificate has no matching subjectAltName and no CN");
	else if (verdict_logged(c->log, "TLS: peer certificate is expired") != NULL)
		certificate_date(c, 1, when, sizeof(when)),
		    say(out, size, "TLS handshake failed : certificate expired on %s", when);
	else if (verdict_logged(c->log, "TLS: peer certificate not yet active") != NULL)
		certificate_date(c, 0, when, sizeof(when)),
		    say(out, size, "TLS handshake failed : certificate not valid before %s", when);
	else if (verdict_logged(c->log, "tlsg_session_pinning: public key hash does not match") != NULL ||
	    verdict_logged(c->log, "tlso_session_pinning: public key hash does not match") != NULL)
		say(out, size, "TLS handshake failed : the server's public key does not match "
		    "LDAPTLS_PEERKEY_HASH");
	else
		return 0;
	return 1;
}

/*
 * The faults the library found on the path and in the OCSP answer the
 * server stapled, where libldap's verification failed.
 */
static int
path_fault(LDAP *ld, const struct verdict_connection *c, char *out, size_t size)
{
	char trust[1100], account[CAUSE] = "", *cafile;
	int reqcert = LDAP_OPT_X_TLS_DEMAND;

	/* With "allow", libldap goes on whatever the verification says. */
	if (ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &reqcert) != LDAP_OPT_SUCCESS)
		(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_REQUIRE_CERT, &reqcert);
	if (!c->verify_failed || reqcert == LDAP_OPT_X_TLS_ALLOW ||
	    reqcert == LDAP_OPT_X_TLS_NEVER)
		return 0;
	trust_source(ld, trust, sizeof(trust));
	cafile = trust_option(ld, LDAP_OPT_X_TLS_CACERTFILE);
	certificate_path_account(c, trust, cafile, account, sizeof(account));
	ldap_memfree(cafile);
	ocsp_account(c, account, sizeof(account));
	if (account[0] == '\0')
		return 0;
	say(out, size, "TLS handshake failed : %s", account);
	return 1;
}

static void
describe_tls(LDAP *ld, const struct verdict_connection *c, const char *request, char *out,
    size_t size)
{
	char *certfile = trust_option(ld, LDAP_OPT_X_TLS_CERTFILE);

	if (c->alert >= 0) {
		describe_alert(c, certfile, out, size);
	} else if (ended(c)) {
		describe_end(c, certfile, request, out, size);
	} else if (after_handshake_check(ld, c, out, size) || path_fault(ld, c, out, size)) {
		/* said: libldap checks the name and the pin only on a chain it took */
	} else if (c->tls_failed && c->head_length > c->tls_from &&
	    ldap_start_of(c->head + c->tls_from, c->head_length - c->tls_from) == LDAP_START_WHOLE) {
		/* Where TLS belongs: after StartTLS, past the LDAP that answered it. */
		say(out, size, "no TLS on that port : the server answered in plain LDAP");
	} else if (c->tls_failed && tls_stack_words_tell(c->tls_words)) {
		say(out, size, "TLS handshake failed : %s", c->tls_words);
	}
	ldap_memfree(certfile);
}

void
connection_account(LDAP *ld, const struct verdict_connection *c, const char *request, char *out,
    size_t size)
{
	char how[128], when[128];

	out[0] = '\0';
	if (timeout_words(ld, c, request, out, size))
		return;
	if (trust_setup_failure(ld, c, strcmp(request, "StartTLS") == 0, out, size))
		return;
	if (c->tls) {
		describe_tls(ld, c, request, out, size);
		return;
	}
	end_how(c, how, sizeof(how));
	answer_when(c, request, when, sizeof(when));
	if (answer_words(c, request, ended_by_server(c) ? how : NULL, out, size)) {
		/* said: what the server answered */
	} else if (ended_by_server(c)) {
		say(out, size, "the server closed the connection %s", when);
	} else if (ended(c)) {
		say(out, size, "%s %s", end_errno(c), when);
	}
}

int
connection_moved_on(const struct verdict_connection *c)
{
	return c->ldaps && (c->tls_failed || !(c->finished_sent && c->finished_received) ||
	    trust_setup_logged(c));
}

