/* SPDX-License-Identifier: ISC */
#include "timeout.h"

#include <stdio.h>

#include "bounded_wait.h"

/* How the bytes that came during a wait stand, below TLS. */
enum seen {
	SEEN_PLAIN,		/* over plain LDAP */
	SEEN_MORE_OF_A_RECORD,	/* more of a TLS record begun before the wait, not whole */
	SEEN_ONE_RECORD_CUT,	/* one TLS record begun, not whole */
	SEEN_RECORDS_CUT,	/* several, the last not whole */
	SEEN_RECORDS_NO_ANSWER,	/* whole TLS records that held nothing of an answer */
	SEEN_RECORDS_ANSWER,	/* whole TLS records that held part of one */
};

/*
 * By enum seen: the bytes, then how they came, then the records and the
 * answer's bytes where the words count them.
 */
static const char *const seen_words[] = {
	"%zu byte%s arrived%s",
	"%zu more byte%s of a TLS record arrived%s",
	"%zu byte%s of one TLS record arrived%s",
	"%zu byte%s arrived%s in %u TLS records, the last of them not whole",
	"%zu byte%s arrived%s in %u TLS record%s, with nothing of an answer",
	"%zu byte%s arrived%s in %u TLS record%s, with %zu byte%s of an answer",
};

static const char *
plural(size_t n)
{
	return n == 1 ? "" : "s";
}

static enum seen
seen_of(const struct bounded_wait *w)
{
	int whole = w->record_left == 0 && w->header_length == 0;

	if (!w->tls)
		return SEEN_PLAIN;
	if (!whole)
		return w->records == 0 ? SEEN_MORE_OF_A_RECORD :
		    w->records == 1 ? SEEN_ONE_RECORD_CUT : SEEN_RECORDS_CUT;
	return w->answer_bytes == 0 ? SEEN_RECORDS_NO_ANSWER : SEEN_RECORDS_ANSWER;
}

/* What came during the wait w, as told after the bound. */
static void
seen_account(const struct bounded_wait *w, char *out, size_t size)
{
	const char *how = "";
	char pieces[64];

	if (w->arrivals > 1 && w->largest == 1) {
		how = " a byte at a time";
	} else if (w->arrivals > 1) {
		snprintf(pieces, sizeof(pieces), " in %zu pieces", w->arrivals);
		how = pieces;
	}
	snprintf(out, size, seen_words[seen_of(w)], w->bytes, plural(w->bytes), how, w->records,
	    plural(w->records), w->answer_bytes, plural(w->answer_bytes));
}

/* The answer's wait under LDAPTIMEOUT, by what came during it. */
static void
answer_account(const struct bounded_wait *w, const char *request, char *out, size_t size)
{
	char seen[256];

	if (w->bytes == 0 && w->messages == 0)
		snprintf(out, size, "the server accepted the connection%s and did not answer the %s "
		    "request within %d s (LDAPTIMEOUT)", w->tls ? " and the TLS handshake" : "", request,
		    w->seconds);
	else if (w->bytes == 0)
		snprintf(out, size, "the server sent %d message%s in answer to the %s request, then "
		    "nothing within %d s (LDAPTIMEOUT)", w->messages, plural((size_t)w->messages),
		    request, w->seconds);
	else {
		seen_account(w, seen, sizeof(seen));
		snprintf(out, size, "%s to the %s request did not come within %d s (LDAPTIMEOUT) : %s",
		    w->messages == 0 ? "the answer" : "the next message of the answer", request,
		    w->seconds, seen);
	}
}

int
timeout_words(LDAP *ld, const struct verdict_connection *c, const char *request, char *out,
    size_t size)
{
	const struct verdict *v = verdict_get();
	const struct bounded_wait *w = bounded_wait_last();

	if (c->tls_timed_out) {
		snprintf(out, size, "the TLS handshake did not end within %d s", c->tls_timeout_s);
		return 1;
	}
	/* libldap ends an answer's wait, whoever kept it, on the connection it kept. */
	if (w == NULL || w->stage != WAIT_ANSWER || compat_get_lderrno(ld) != LDAP_TIMEOUT ||
	    v->connection_count == 0 || c != &v->connections[v->connection_count - 1])
		return 0;
	answer_account(w, request, out, size);
	return 1;
}
