/* SPDX-License-Identifier: ISC */
#include "ocsp.h"

#include <stdio.h>

#include "certificate_text.h"
#include "visible.h"

// Appends piece through visible_append, with ", " ahead of it only when out already holds text, so
// the first fault told has no leading separator.
static void
add(char *out, size_t size, const char *piece)
{
	visible_append(out, size, out[0] != '\0' ? ", " : "", piece);
}

void
ocsp_account(const struct verdict_connection *c, char *out, size_t size)
{
	const struct verdict_ocsp *o = &c->ocsp;
	// piece leaves room for a quoted responder name of up to QUOTED bytes plus the fixed wording;
	// snprintf cuts anything longer.
	char piece[QUOTED + 160], when[64], name[QUOTED];

	// Each fault bit is tested on its own, so several faults may be appended, always in this
	// order.
	if (o->faults & TLS_OCSP_REVOKED) {
		cert_format_time(o->revoked_at, when, sizeof(when));
		snprintf(piece, sizeof(piece), "certificate was revoked on %s, says the OCSP answer "
		    "the server stapled", when);
		add(out, size, piece);
	}
	if (o->faults & TLS_OCSP_OUT_OF_DATE) {
		cert_format_time(o->next_update, when, sizeof(when));
		snprintf(piece, sizeof(piece), "the OCSP answer the server stapled is out of date : "
		    "its next update was due on %s", when);
		add(out, size, piece);
	}
	if (o->faults & TLS_OCSP_OTHER_CERTIFICATE)
		add(out, size, "the OCSP answer the server stapled is for another certificate");
	if (o->faults & TLS_OCSP_SIGNER) {
		// With no responder name recorded, the unnamed wording is used rather than quoting an
		// empty name.
		if (o->responder_length > 0) {
			visible_quote(o->responder, o->responder_length, name, sizeof(name));
			snprintf(piece, sizeof(piece), "the OCSP answer the server stapled is signed by "
			    "\"%s\", a responder the TLS library does not take", name);
		} else {
			snprintf(piece, sizeof(piece), "the OCSP answer the server stapled is signed by a "
			    "responder the TLS library does not take");
		}
		add(out, size, piece);
	}
	if (o->faults & TLS_OCSP_MISSING)
		add(out, size, "certificate demands a stapled OCSP answer (TLS feature status_request), "
		    "and the server stapled none");
	// The library's own words are told only when there are some: with this bit set but words
	// empty, nothing is added.
	if ((o->faults & TLS_OCSP_OTHER) && o->words[0] != '\0') {
		snprintf(piece, sizeof(piece), "certificate : %s", o->words);
		add(out, size, piece);
	}
}
