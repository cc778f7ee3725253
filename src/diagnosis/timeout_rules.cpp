/* SPDX-License-Identifier: ISC */
/*
 * A wait that the user's bound ended, in words: the TLS handshake under
 * LDAPNETWORK_TIMEOUT, an answer under LDAPTIMEOUT, and what came while
 * it lasted.
 */
#include "rules.h"

#include "phrases.h"

/* How the bytes that came during a wait stand, below TLS. */
enum seen {
	SEEN_PLAIN,		/* over plain LDAP */
	SEEN_MORE_OF_A_RECORD,	/* more of a TLS record begun before the wait, not whole */
	SEEN_ONE_RECORD_CUT,	/* one TLS record begun, not whole */
	SEEN_RECORDS_CUT,	/* several, the last not whole */
	SEEN_RECORDS_NO_ANSWER,	/* whole TLS records that held nothing of an answer */
	SEEN_RECORDS_ANSWER,	/* whole TLS records that held part of one */
};

/* By enum seen: the bytes, how they came, then the records and the answer's bytes. */
static const enum phrase seen_phrases[] = {
	P_SEEN_PLAIN, P_SEEN_MORE_OF_A_RECORD, P_SEEN_ONE_RECORD_CUT, P_SEEN_RECORDS_CUT,
	P_SEEN_RECORDS_NO_ANSWER, P_SEEN_RECORDS_ANSWER,
};

static const char *
plural(size_t n)
{
	return n == 1 ? "" : phrase(P_PLURAL);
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
seen_text(const struct bounded_wait *w, char *out, size_t size)
{
	/* Reads, not arrivals: a TLS library reads a record's header apart. */
	const char *how = w->arrivals > 1 && w->largest == 1 ? phrase(P_BYTE_AT_A_TIME) : "";

	phrase_say(out, size, seen_phrases[seen_of(w)], w->bytes, plural(w->bytes), how, w->records,
	    plural(w->records), w->answer_bytes, plural(w->answer_bytes));
}

/*
 * The answer's wait under LDAPTIMEOUT, by what came during it: nothing of
 * an answer (whole TLS records may have come, session tickets for one),
 * or some of one; and whether messages of the search came before it.
 */
static void
answer_text(const struct bounded_wait *w, const char *request, char *out, size_t size)
{
	int some = w->bytes > 0 && seen_of(w) != SEEN_RECORDS_NO_ANSWER;
	char said[CAUSE_PIECE], what[CAUSE_PIECE], came[CAUSE_PIECE] = "";

	if (!some && w->messages == 0)
		phrase_say(said, sizeof(said), P_ANSWER_NOT_BEGUN, w->tls ? phrase(P_AFTER_ITS_HANDSHAKE) :
		    "", request, w->seconds);
	else if (!some)
		phrase_say(said, sizeof(said), P_ANSWER_STOPPED, w->messages, plural((size_t)w->messages),
		    request, w->seconds);
	else
		phrase_say(said, sizeof(said), P_ANSWER_LATE, phrase(w->messages == 0 ? P_THE_ANSWER :
		    P_THE_NEXT_MESSAGE), request, w->seconds);
	if (w->bytes > 0) {
		seen_text(w, what, sizeof(what));
		phrase_say(came, sizeof(came), P_WHAT_CAME, what);
	}
	phrase_say(out, size, P_JOINED_TIGHT, said, came);
}

int
timeout_cause(const struct connection *c, const struct settings *s, const struct evidence *e,
    const char *request, char *out, size_t size)
{
	if (c->session.bound_hit) {
		phrase_say(out, size, P_TIMED_OUT, s->network_timeout_s);
		return 1;
	}
	if (!e->answer_wait_ended)
		return 0;
	answer_text(&e->wait, request, out, size);
	return 1;
}
