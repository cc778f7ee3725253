/* SPDX-License-Identifier: ISC */
#include "client_certificate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "certificate.h"
#include "certificate_text.h"
#include "visible.h"
#include "tls_stack.h"

/* The CA names of the server's certificate request, quoted, joined by " or ". */
static void
requested_cas(const struct verdict_connection *c, char *out, size_t size)
{
	char *dn, quoted[QUOTED + 2];
	size_t at = 0, length, dn_length;

	out[0] = '\0';
	// request_cas holds the DNs back to back, each after a two-byte big-endian length; e.g. 00 05
	// then five bytes is a DN of length 5, and the next starts at 7; an entry whose length runs
	// past the end stops the walk.
	while (at + 2 <= c->request_cas_length) {
		length = (size_t)c->request_cas[at] << 8 | c->request_cas[at + 1];
		if (at + 2 + length > c->request_cas_length)
			break;
		// A DN that tls_name_text cannot read is left out, but the walk still steps past it.
		if (tls_name_text(c->request_cas + at + 2, length, &dn, &dn_length)) {
			quoted[0] = '"';
			// One byte of quoted goes to the opening quote and one stays free for the closing
			// quote strcat adds, so the quote has room for both and the terminator.
			visible_quote(dn, dn_length, quoted + 1, sizeof(quoted) - 2);
			strcat(quoted, "\"");
			// " or " goes only between names, never before the first.
			visible_append(out, size, out[0] != '\0' ? " or " : "", quoted);
			free(dn);
		}
		at += 2 + length;
	}
}

void
client_certificate_words(const struct verdict_connection *c, const char *certfile, char *out,
    size_t size)
{
	char dates[128], cas[1024];

	if (certfile == NULL) {
		snprintf(out, size, "none is configured (LDAPTLS_CERT, LDAPTLS_KEY)");
	} else if (c->certificate_sent) {
		certificate_file_dates(certfile, dates, sizeof(dates));
		snprintf(out, size, "was sent %s%s", certfile, dates);
	} else if (c->certificate_answered) {
		requested_cas(c, cas, sizeof(cas));
		snprintf(out, size, "none was sent, though %s is configured%s%s%s", certfile,
		    cas[0] != '\0' ? " (the server takes certificates from " : "", cas,
		    cas[0] != '\0' ? ")" : "");
	} else {
		// Neither sent nor answered: no Certificate message left, so nothing is said.
		out[0] = '\0';
	}
}
