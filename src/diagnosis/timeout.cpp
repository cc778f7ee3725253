/* SPDX-License-Identifier: ISC */
#include "timeout.h"

#include <stdio.h>
#include <string.h>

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
	/* Reads, not arrivals: a TLS library reads a record's header apart. */
	const char *how = w->arrivals > 1 && w->largest == 1 ? " a byte at a time" : "";

	snprintf(out, size, seen_words[seen_of(w)], w->bytes, plural(w->bytes), how, w->records,
	    plural(w->records), w->answer_bytes, plural(w->answer_bytes));
}

/*
 * The answer's wait under LDAPTIMEOUT, by what came during it: nothing of
 * an answer (whole TLS records may have come, session tickets for one),
 * or some of one; and whether messages of the search came before it.
 */
static void
answer_account(const struct bounded_wait *w, const char *request, char *out, size_t size)
{
	int some = w->bytes > 0 && seen_of(w) != SEEN_RECORDS_NO_ANSWER;
	char what[256] = "";
	size_t used;

	if (!some && w->messages == 0)
		snprintf(out, size, "the server accepted the connection%s and did not answer the %s "
		    "request within %d s (LDAPTIMEOUT)", w->tls ? ", finished the TLS handshake" : "", request,
		    w->seconds);
	else if (!some)
		snprintf(out, size, "the server sent %d message%s in answer to the %s request, then "
		    "nothing more within %d s (LDAPTIMEOUT)", w->messages, plural((size_t)w->messages),
		    request, w->seconds);
	else
		snprintf(out, size, "%s to the %s request did not come within %d s (LDAPTIMEOUT)",
		    w->messages == 0 ? "the answer" : "the next message of the answer", request,
		    w->seconds);
	if (w->bytes > 0 && (used = strlen(out)) + 3 < size) {
		seen_account(w, what, sizeof(what));
		snprintf(out + used, size - used, " : %s", what);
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
