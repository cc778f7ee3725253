/* SPDX-License-Identifier: ISC */
#include "libldap_lines.h"

#include <stdio.h>
#include <string.h>

// Rows are tried in order and the first start that prefixes the line wins, so a longer start sits
// above any shorter one it begins with: "could not use certificate with key" above "could not use
// certificate", and the specific "TLS: could not " rows above the catch-all one.
static const struct line_start {
	const char *start;
	enum libldap_line kind;
} starts[] = {
	{ "TLS: hostname (", LINE_NAME_MISMATCH },
	{ "TLS: unable to get subjectAltName", LINE_NO_SAN },
	{ "TLS: unable to get common name", LINE_NO_CN },
	{ "TLS: peer certificate is expired", LINE_EXPIRED },
	{ "TLS: peer certificate not yet active", LINE_NOT_ACTIVE },
	{ "tlsg_session_pinning: public key hash does not match", LINE_PIN },
	{ "tlso_session_pinning: public key hash does not match", LINE_PIN },
	{ "TLS: could not use CA certificate file ", LINE_SETUP_CA_FILE },
	{ "TLS: could not load verify locations ", LINE_SETUP_CA_FILE },
	{ "TLS: could not use private key", LINE_SETUP_KEY_FILE },
	{ "TLS: could not use key file ", LINE_SETUP_KEY_FILE },
	{ "TLS: could not use certificate with key", LINE_SETUP_PAIR },
	{ "TLS: could not use certificate", LINE_SETUP_CERT_FILE },
	{ "TLS: could not ", LINE_SETUP },
	{ "TLS: opening ", LINE_SETUP },
	{ "TLS: only one of ", LINE_SETUP },
	{ "TLS: can't create ssl handle", LINE_SETUP },
	{ "TLS: warning: no certificate loaded from CA certificate file", LINE_EMPTY_CA_FILE },
	{ "TLS: warning: no certificate found in CA certificate directory", LINE_EMPTY_CA_DIR },
	{ "TLS: can't connect: ", LINE_TLS_REFUSED },
};

static const struct line_start *
row_of(const char *line)
{
	size_t i;

	for (i = 0; i < sizeof(starts) / sizeof(starts[0]); i++)
		if (strncmp(line, starts[i].start, strlen(starts[i].start)) == 0)
			return &starts[i];
	return NULL;
}

/* Whether a line of kind is one of those asked for: every setup line is one. */
static int
of_kind(enum libldap_line kind, enum libldap_line asked)
{
	// This leans on the enum's order: every kind declared after LINE_SETUP counts as a setup line,
	// so a new kind placed there joins them.
	return kind == asked || (asked == LINE_SETUP && kind > LINE_SETUP);
}

const char *
libldap_line(const char *log, enum libldap_line asked, enum libldap_line *kind)
{
	const struct line_start *row;
	const char *line;

	// strchr leaves line on the newline itself, so each later pass first steps past it; the first
	// line starts at log. A null or empty log finds nothing.
	for (line = log; line != NULL && *line != '\0'; line = strchr(line, '\n')) {
		if (*line == '\n')
			line++;
		if ((row = row_of(line)) != NULL && of_kind(row->kind, asked)) {
			if (kind != NULL)
				*kind = row->kind;
			return line;
		}
	}
	return NULL;
}

const char *
libldap_tls_refusal(const char *text)
{
	const struct line_start *row = row_of(text);

	// The words after the start, e.g. "TLS: can't connect: x" gives "x".
	return row != NULL && row->kind == LINE_TLS_REFUSED ? text + strlen(row->start) : NULL;
}

int
libldap_checked_name(const char *line, char *name, size_t size, int *common_name)
{
	static const char ends[] = ") does not match ", by_cn[] = ") does not match common name";
	// starts[0] must stay the "TLS: hostname (" row; the name runs from its end to the first ")
	// does not match ".
	const char *from = line + strlen(starts[0].start), *end = strstr(line, ends);

	if (end == NULL || end < from)
		return 0;
	*common_name = strncmp(end, by_cn, strlen(by_cn)) == 0;
	// A name longer than size - 1 bytes is cut to fit.
	snprintf(name, size, "%.*s", (int)(end - from), from);
	return 1;
}
