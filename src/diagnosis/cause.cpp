/* SPDX-License-Identifier: ISC */
/*
 * The cause of one connection's failure: the rules in the order in which
 * each can hold, the first that finds something wrong telling it.
 */
#include "rules.h"

#include <string.h>

#include "libldap_lines.h"
#include "phrases.h"

/* libldap's checks once the handshake is done, each of which it logged. */
enum quote_date { NO_DATE, NOT_AFTER, NOT_BEFORE };
static const struct check_row {
	enum libldap_line line;
	const char *words;	/* of the server's certificate; a dated row's are its date's */
	enum quote_date date;
} checks[] = {
	{ LINE_NO_SAN, P_NO_SAN, NO_DATE },
	{ LINE_NO_CN, P_NO_MATCHING_NAME, NO_DATE },
	{ LINE_EXPIRED, NULL, NOT_AFTER },
	{ LINE_NOT_ACTIVE, NULL, NOT_BEFORE },
	{ LINE_PIN, P_PIN, NO_DATE },
};

static const struct setup_file {
	enum libldap_line line;
	enum file_use use;
} setup_files[] = {
	{ LINE_SETUP_CA_FILE, USE_CA_FILE },
	{ LINE_SETUP_KEY_FILE, USE_KEY },
	{ LINE_SETUP_CERT_FILE, USE_CERTIFICATE },
};

/* libldap's words of a setup it could not make, then what the file it named is. */
static int
setup_cause(const struct facts *f, struct text *out)
{
	enum libldap_line kind = LINE_SETUP;
	const char *line = libldap_line(f->c->session.log, LINE_SETUP, &kind), *form = "", *path = NULL;
	size_t i, length;

	if (line == NULL)
		return 0;
	for (i = 0; i < sizeof(setup_files) / sizeof(setup_files[0]); i++)
		if (setup_files[i].line == kind) {
			path = f->s->files[setup_files[i].use].path;
			form = form_text(f->s, setup_files[i].use);
		}
	length = words_length(line, strcspn(line, "\n"));
	text_add(out, "%.*s", (int)length, line);
	/* The file, where the line does not name it (GnuTLS's do not), and what it is. */
	if (path != NULL && (form[0] != '\0' || memmem(line, length, path, strlen(path)) == NULL))
		text_add(out, P_SETUP_FILE, path, form);
	/* a certificate and a key that are not one pair: either file may be the wrong one */
	if (kind == LINE_SETUP_PAIR && f->s->files[USE_CERTIFICATE].path != NULL &&
	    f->s->files[USE_KEY].path != NULL)
		text_add(out, P_SETUP_PAIR, f->s->files[USE_CERTIFICATE].path, f->s->files[USE_KEY].path);
	return 1;
}

/*
 * TLS asked for and never begun, without a word of libldap's: the one
 * file it gives up on in silence is the CRL file, with one library.
 */
static int
crl_cause(const struct facts *f, struct text *out)
{
	const char *path = f->s->files[USE_CRL].path, *form = form_text(f->s, USE_CRL);

	if (!(f->c->session.ldaps || strcmp(f->request, "StartTLS") == 0) || path == NULL ||
	    f->s->crl_words[0] == '\0')
		return 0;
	text_add(out, P_CRL_REFUSED, path);
	if (form[0] != '\0')
		text_add(out, "%s", form);
	else
		text_add(out, P_CRL_WORDS, f->s->crl_words);
	return 1;
}

/* libldap's checks of the chain it took, each of which it logged. */
static int
check_cause(const struct facts *f, struct text *out)
{
	const struct connection *c = f->c;
	const char *line = libldap_line(c->session.log, LINE_NAME_MISMATCH, NULL);
	char when[DATE_TEXT] = "";
	size_t i;

	if (line != NULL && name_cause(c, f->s, line, out))
		return 1;
	for (i = 0; i < sizeof(checks) / sizeof(checks[0]); i++) {
		if (libldap_line(c->session.log, checks[i].line, NULL) == NULL)
			continue;
		if (checks[i].date != NO_DATE && c->tls.chain_length > 0)
			cert_date(&c->tls.certs[c->tls.chain[0]], checks[i].date == NOT_AFTER, when);
		text_add(out, P_HANDSHAKE_FAILED);
		if (checks[i].date == NO_DATE)
			text_add(out, "%s", checks[i].words);
		else if (checks[i].date == NOT_AFTER)
			text_add(out, P_EXPIRED, P_WHO_OWN, when);
		else
			text_add(out, P_NOT_YET_VALID, P_WHO_OWN, when);
		return 1;
	}
	return 0;
}

static int
plain_ldap_cause(const struct facts *f, struct text *out)
{
	if (!answered_in_plain_ldap(f->c))
		return 0;
	text_add(out, P_PLAIN_LDAP);
	return 1;
}

static int
tls_words_cause(const struct facts *f, struct text *out)
{
	if (!f->c->session.tls_failed || f->c->session.tls_words[0] == '\0')
		return 0;
	text_add(out, P_HANDSHAKE_FAILED);
	text_add(out, "%s", f->c->session.tls_words);
	return 1;
}

enum { ANY, TLS_BEGUN, TLS_NOT_BEGUN };

static const struct rule {
	int (*tell)(const struct facts *f, struct text *out);
	int needs;
} rules[] = {
	/* A bound the user set ended the wait: all else that was seen came of it. */
	{ timeout_cause, ANY },
	/* libldap could not set TLS up, and said so: nothing went on the wire. */
	{ setup_cause, ANY },
	/* TLS asked for and never begun, in silence. */
	{ crl_cause, TLS_NOT_BEGUN },
	/* The server's alert is its own account, before what the wire shows. */
	{ alert_cause, TLS_BEGUN },
	/*
	 * How the connection ended, after any request (the search's too, with
	 * the messages that came of its answer): an end stands before what it
	 * cut short.
	 */
	{ end_cause, ANY },
	/* libldap checks the name and the pin only on a chain it took. */
	{ check_cause, TLS_BEGUN },
	{ path_cause, TLS_BEGUN },
	/* No verdict on the chain at all, where the library failed before one. */
	{ unverified_cause, TLS_BEGUN },
	/* Where TLS belongs: after StartTLS, past the LDAP that answered it. */
	{ plain_ldap_cause, TLS_BEGUN },
	/* Last, the TLS library's own words, where nothing above explains them. */
	{ tls_words_cause, TLS_BEGUN },
};

void
cause_of(const struct connection *c, const struct settings *s, const struct evidence *e,
    const char *request, struct text *out)
{
	const struct facts f = { c, s, e, request };
	int begun = c->session.tls ? TLS_BEGUN : TLS_NOT_BEGUN;
	size_t i;

	for (i = 0; i < sizeof(rules) / sizeof(rules[0]); i++)
		if ((rules[i].needs == ANY || rules[i].needs == begun) && rules[i].tell(&f, out))
			return;
}

int
cause_moved_on(const struct connection *c)
{
	return c->session.ldaps && (c->session.tls_failed || !handshake_done(c) ||
	    libldap_line(c->session.log, LINE_SETUP, NULL) != NULL);
}
