/* SPDX-License-Identifier: ISC */
#include "connection.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "certificate.h"
#include "client_certificate.h"
#include "ocsp.h"
#include "tls_stack.h"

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

/* The line of libldap's log that starts with prefix, or null. */
static const char *
logged(const char *log, const char *prefix)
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

/* Copies a line of libldap's, without its line end and final full stop. */
static void
copy_line(const char *line, char *out, size_t size)
{
	size_t length = strcspn(line, "\n");

	if (length > 0 && line[length - 1] == '.')
		length--;
	say(out, size, "%.*s", (int)length, line);
}

/* Where libldap failed to set up TLS at all: its own words. */
static int
tls_setup_failure(const char *log, char *out, size_t size)
{
	static const char *const failures[] = {
		"TLS: could not ", "TLS: opening ", "TLS: only one of ", "TLS: can't create ssl handle",
	};
	const char *line;
	size_t i;

	for (i = 0; i < sizeof(failures) / sizeof(failures[0]); i++)
		if ((line = logged(log, failures[i])) != NULL) {
			copy_line(line, out, size);
			return 1;
		}
	return 0;
}

/* Whether the bytes received from offset on begin an LDAP message, as liblber reads one. */
static int
answered_in_ldap(const struct verdict_connection *c, size_t from)
{
	struct berval bytes = { c->head_length - from, (char *)c->head + from };
	BerElement *ber;
	ber_len_t length;
	ber_int_t id;
	int ldap;

	if (c->head_length <= from || (ber = ber_init(&bytes)) == NULL)
		return 0;
	ldap = ber_skip_tag(ber, &length) == LBER_SEQUENCE && ber_get_int(ber, &id) != LBER_ERROR &&
	    (ber_peek_tag(ber, &length) & LBER_CLASS_MASK) == LBER_CLASS_APPLICATION;
	ber_free(ber, 1);
	return ldap;
}

/* A TLS setting of the session, or else libldap's global one, which it uses then. */
static char *
tls_option(LDAP *ld, int option)
{
	char *value = NULL;

	if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS || value == NULL)
		(void)ldap_get_option(NULL, option, &value);
	return value;
}

/* Where the trusted CAs came from, and whether libldap found any there. */
static void
trust_source(LDAP *ld, char *out, size_t size)
{
	const char *log = verdict_get()->log;
	char *file = tls_option(ld, LDAP_OPT_X_TLS_CACERTFILE);
	char *dir = tls_option(ld, LDAP_OPT_X_TLS_CACERTDIR);
	const char *empty_file = logged(log, "TLS: warning: no certificate loaded from CA certificate file");
	const char *empty_dir = logged(log, "TLS: warning: no certificate found in CA certificate directory");
	char defaults[512];

	if (file == NULL && dir == NULL && tls_stack_default_trust(defaults, sizeof(defaults)))
		say(out, size, "trusted CAs : %s", defaults);
	else if (file == NULL && dir == NULL)
		say(out, size, "no trusted CA is configured : LDAPTLS_CACERT");
	else
		say(out, size, "trusted CAs : %s%s%s%s%s", file != NULL ? file : "",
		    file != NULL && empty_file != NULL ? ", in which libldap found no certificate" : "",
		    file != NULL && dir != NULL ? " and " : "", dir != NULL ? dir : "",
		    dir != NULL && empty_dir != NULL ? ", in which libldap found no certificate" : "");
	ldap_memfree(file);
	ldap_memfree(dir);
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
	return c->closed || c->read_error == ECONNRESET || c->write_error == ECONNRESET ||
	    c->write_error == EPIPE;
}

static int
ended(const struct verdict_connection *c)
{
	return c->closed || c->read_error != 0 || c->write_error != 0;
}

/* The server hung up, or the connection broke: when, and after what. */
static void
describe_end(const struct verdict_connection *c, const char *certfile, char *out, size_t size)
{
	char how[128], what[CAUSE], sent[CAUSE];
	int done = c->finished_sent && c->finished_received;

	if (ended_by_server(c))
		say(how, sizeof(how), "closed the connection");
	else
		say(how, sizeof(how), "broke the connection (%s)",
		    strerror(c->read_error != 0 ? c->read_error : c->write_error));
	if (c->certificate_requested) {
		client_certificate_words(c, certfile, sent, sizeof(sent));
		say(what, sizeof(what), "the server asked for a client certificate, %s%sthen it %s", sent,
		    sent[0] != '\0' ? ", " : "", how);
		frame(c, what, out, size);
	} else {
		say(out, size, "the server %s %s", how,
		    done ? "right after the TLS handshake" : "during the TLS handshake");
	}
}

/* The name libldap checked, as its own message gives it. */
static int
name_mismatch(const struct verdict_connection *c, char *out, size_t size)
{
	static const char prefix[] = "TLS: hostname (";
	const char *line = logged(c->log, prefix), *end;
	char names[1024], checked[600], name[520];
	int common_name;

	if (line == NULL || (end = strstr(line, ") does not match ")) == NULL)
		return 0;
	common_name = strncmp(end, ") does not match common name", 28) == 0;
	line += strlen(prefix);
	say(name, sizeof(name), "%.*s", (int)(end - line), line);
	certificate_checked_name(name, checked, sizeof(checked));
	certificate_names(c, common_name, names, sizeof(names));
	say(out, size, "TLS handshake failed : certificate is for %s, not %s%s", names, checked,
	    strcasecmp(c->host, "localhost") == 0 && strcasecmp(name, "localhost") != 0 ?
	    " (libldap checks localhost as this machine's own name)" : "");
	return 1;
}

/* libldap's checks once the handshake is done, each of which it logged. */
static int
after_handshake_check(const struct verdict_connection *c, char *out, size_t size)
{
	char when[64];

	if (name_mismatch(c, out, size))
		return 1;
	if (logged(c->log, "TLS: unable to get subjectAltName") != NULL)
		say(out, size, "TLS handshake failed : certificate has no subjectAltName, "
		    "which LDAPTLS_REQSAN demands");
	else if (logged(c->log, "TLS: unable to get common name") != NULL)
		say(out, size, "TLS handshake failed : certificate has no matching subjectAltName and no CN");
	else if (logged(c->log, "TLS: peer certificate is expired") != NULL)
		certificate_date(c, 1, when, sizeof(when)),
		    say(out, size, "TLS handshake failed : certificate expired on %s", when);
	else if (logged(c->log, "TLS: peer certificate not yet active") != NULL)
		certificate_date(c, 0, when, sizeof(when)),
		    say(out, size, "TLS handshake failed : certificate not valid before %s", when);
	else if (logged(c->log, "tlsg_session_pinning: public key hash does not match") != NULL ||
	    logged(c->log, "tlso_session_pinning: public key hash does not match") != NULL)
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
	char trust[1100], account[CAUSE] = "";
	int reqcert = LDAP_OPT_X_TLS_DEMAND;

	/* With "allow", libldap goes on whatever the verification says. */
	if (ldap_get_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &reqcert) != LDAP_OPT_SUCCESS)
		(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_REQUIRE_CERT, &reqcert);
	if (!c->verify_failed || reqcert == LDAP_OPT_X_TLS_ALLOW ||
	    reqcert == LDAP_OPT_X_TLS_NEVER)
		return 0;
	trust_source(ld, trust, sizeof(trust));
	certificate_path_account(c, trust, account, sizeof(account));
	ocsp_account(c, account, sizeof(account));
	if (account[0] == '\0')
		return 0;
	say(out, size, "TLS handshake failed : %s", account);
	return 1;
}

static void
describe_tls(LDAP *ld, const struct verdict_connection *c, char *out, size_t size)
{
	char *certfile = tls_option(ld, LDAP_OPT_X_TLS_CERTFILE);

	if (c->tls_timed_out) {
		say(out, size, "the TLS handshake did not end within %d s", c->tls_timeout_s);
	} else if (c->alert >= 0) {
		describe_alert(c, certfile, out, size);
	} else if (ended(c)) {
		describe_end(c, certfile, out, size);
	} else if (after_handshake_check(c, out, size) || path_fault(ld, c, out, size)) {
		/* said: libldap checks the name and the pin only on a chain it took */
	} else if (c->tls_failed && answered_in_ldap(c, c->tls_from)) {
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
	out[0] = '\0';
	if (tls_setup_failure(c->log, out, size))
		return;
	if (c->tls) {
		describe_tls(ld, c, out, size);
	} else if (c->received > 0 && c->received == c->head_length && !answered_in_ldap(c, 0)) {
		say(out, size, "the answer to the %s request is not LDAP%s", request,
		    ended_by_server(c) ? ", then the server closed the connection" : "");
	} else if (ended_by_server(c)) {
		say(out, size, "the server closed the connection after the %s request", request);
	} else if (ended(c)) {
		say(out, size, "%s after the %s request",
		    strerror(c->read_error != 0 ? c->read_error : c->write_error), request);
	}
}

int
connection_moved_on(const struct verdict_connection *c)
{
	return c->ldaps && (c->tls_failed || !(c->finished_sent && c->finished_received) ||
	    tls_setup_failure(c->log, NULL, 0));
}

