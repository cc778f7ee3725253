/* SPDX-License-Identifier: ISC */
/*
 * The cause of one connection's failure: the rules in the order in which
 * each can hold, the first that finds something wrong telling it.  Only
 * what was recorded is told.
 */
#include "rules.h"

#include <stdio.h>
#include <string.h>

#include "libldap_lines.h"
#include "phrases.h"

/* libldap's checks once the handshake is done, each of which it logged. */
enum quote_date { NO_DATE, NOT_AFTER, NOT_BEFORE };
static const struct check_row {
	enum libldap_line line;
	enum phrase phrase;
	enum quote_date date;	/* of the server's certificate */
} checks[] = {
	{ LINE_NO_SAN, P_NO_SAN, NO_DATE },
	{ LINE_NO_CN, P_NO_MATCHING_NAME, NO_DATE },
	{ LINE_EXPIRED, P_EXPIRED, NOT_AFTER },
	{ LINE_NOT_ACTIVE, P_NOT_YET_VALID, NOT_BEFORE },
	{ LINE_PIN, P_PIN, NO_DATE },
};

/* The files libldap's lines of a failed setup are about. */
static const struct setup_file {
	enum libldap_line line;
	enum file_use use;
} setup_files[] = {
	{ LINE_SETUP_CA_FILE, USE_CA_FILE },
	{ LINE_SETUP_KEY_FILE, USE_KEY },
};

/* libldap's words of a setup it could not make, then what the file it named is. */
static int
setup_cause(const struct connection *c, const struct settings *s, char *out, size_t size)
{
	enum libldap_line kind = LINE_SETUP;
	const char *line = libldap_line(c->session.log, LINE_SETUP, &kind), *form = "", *path = NULL;
	size_t length, i;
	char words[512];

	if (line == NULL)
		return 0;
	length = strcspn(line, "\n");
	if (length > 0 && line[length - 1] == '.')
		length--;
	snprintf(words, sizeof(words), "%.*s", (int)length, line);
	for (i = 0; i < sizeof(setup_files) / sizeof(setup_files[0]); i++)
		if (setup_files[i].line == kind) {
			path = s->files[setup_files[i].use].path;
			form = form_text(s, setup_files[i].use);
		}
	if (path != NULL && form[0] != '\0')
		phrase_say(out, size, P_SETUP_FILE, words, path, form);
	else
		snprintf(out, size, "%s", words);
	return 1;
}

/*
 * TLS asked for and never begun, without a word of libldap's: the one
 * file it gives up on in silence is the CRL file, with one library.
 */
static int
crl_cause(const struct connection *c, const struct settings *s, const char *request, char *out,
    size_t size)
{
	const char *path = s->files[USE_CRL].path, *form = form_text(s, USE_CRL);
	char words[300];

	if (c->session.tls || !(c->session.ldaps || strcmp(request, "StartTLS") == 0) ||
	    path == NULL || s->crl_words[0] == '\0')
		return 0;
	if (form[0] == '\0')
		phrase_say(words, sizeof(words), P_CRL_WORDS, s->crl_words);
	phrase_say(out, size, P_CRL_REFUSED, path, form[0] != '\0' ? form : words);
	return 1;
}

/* libldap's checks of the chain it took, each of which it logged. */
static int
check_cause(const struct connection *c, const struct settings *s, char *out, size_t size)
{
	const char *line = libldap_line(c->session.log, LINE_NAME_MISMATCH, NULL);
	char when[64] = "", said[CAUSE_SIZE];
	size_t i;

	if (line != NULL && name_cause(c, s, line, out, size))
		return 1;
	for (i = 0; i < sizeof(checks) / sizeof(checks[0]); i++) {
		if (libldap_line(c->session.log, checks[i].line, NULL) == NULL)
			continue;
		if (checks[i].date != NO_DATE && c->tls.chain_length > 0)
			cert_date(&c->tls.certs[c->tls.chain[0]], checks[i].date == NOT_AFTER, when,
			    sizeof(when));
		phrase_say(said, sizeof(said), checks[i].phrase, phrase(P_WHO_OWN), when);
		phrase_say(out, size, P_HANDSHAKE_FAILED, said);
		return 1;
	}
	return 0;
}

static void
tls_cause(const struct connection *c, const struct settings *s, const struct evidence *e,
    const char *request, char *out, size_t size)
{
	if (c->handshake.alert >= 0)
		alert_cause(c, s, e, out, size);
	else if (end_cause(c, s, e, request, out, size))
		return;
	/* libldap checks the name and the pin only on a chain it took. */
	else if (check_cause(c, s, out, size))
		return;
	else if (path_cause(c, s, e, out, size), out[0] != '\0')
		return;
	/* Where TLS belongs: after StartTLS, past the LDAP that answered it. */
	else if (answered_in_plain_ldap(c))
		phrase_say(out, size, P_PLAIN_LDAP);
	else if (c->session.tls_failed && c->session.tls_words[0] != '\0')
		phrase_say(out, size, P_HANDSHAKE_FAILED, c->session.tls_words);
}

void
cause_of(const struct connection *c, const struct settings *s, const struct evidence *e,
    const char *request, char *out, size_t size)
{
	out[0] = '\0';
	if (timeout_cause(c, s, e, request, out, size) || setup_cause(c, s, out, size) ||
	    crl_cause(c, s, request, out, size))
		return;
	if (c->session.tls)
		tls_cause(c, s, e, request, out, size);
	else
		(void)end_cause(c, s, e, request, out, size);
}

int
cause_moved_on(const struct connection *c)
{
	return c->session.ldaps && (c->session.tls_failed || !handshake_done(c) ||
	    libldap_line(c->session.log, LINE_SETUP, NULL) != NULL);
}
