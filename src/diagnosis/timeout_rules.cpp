/* SPDX-License-Identifier: ISC */
/*
 * A wait that the user's bound ended, and what came while it lasted.
 */
#include "rules.h"

#include "phrases.h"

enum seen {
	SEEN_PLAIN,		/* over plain LDAP */
	SEEN_MORE_OF_A_RECORD,	/* more of a TLS record begun before the wait, not whole */
	SEEN_ONE_RECORD_CUT,	/* one TLS record begun, not whole */
	SEEN_RECORDS_CUT,	/* several, the last not whole */
	SEEN_RECORDS_NO_ANSWER,	/* whole TLS records that held nothing of an answer */
	SEEN_RECORDS_ANSWER,	/* whole TLS records that held part of one */
};

static const char *
plural(size_t n)
{
	return n == 1 ? "" : P_PLURAL;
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

/* What came during the wait w, as told after the bound: the bytes, how they came, the records. */
static void
seen_text(const struct bounded_wait *w, struct text *out)
{
	/* Reads, not arrivals: a TLS library reads a record's header apart. */
	const char *how = w->arrivals > 1 && w->largest == 1 ? P_BYTE_AT_A_TIME : "";
	const char *bytes = plural(w->bytes), *records = plural(w->records);

	switch (seen_of(w)) {
	case SEEN_PLAIN:
		text_add(out, P_SEEN_PLAIN, w->bytes, bytes, how);
		break;
	case SEEN_MORE_OF_A_RECORD:
		text_add(out, P_SEEN_MORE_OF_A_RECORD, w->bytes, bytes, how);
		break;
	case SEEN_ONE_RECORD_CUT:
		text_add(out, P_SEEN_ONE_RECORD_CUT, w->bytes, bytes, how);
		break;
	case SEEN_RECORDS_CUT:
		text_add(out, P_SEEN_RECORDS_CUT, w->bytes, bytes, how, w->records);
		break;
	case SEEN_RECORDS_NO_ANSWER:
		text_add(out, P_SEEN_RECORDS_NO_ANSWER, w->bytes, bytes, how, w->records, records);
		break;
	case SEEN_RECORDS_ANSWER:
		text_add(out, P_SEEN_RECORDS_ANSWER, w->bytes, bytes, how, w->records, records,
		    w->answer_bytes, plural(w->answer_bytes));
		break;
	}
}

/*
 * Whole TLS records may have come with nothing of an answer: session
 * tickets, for one.
 */
static void
answer_text(const struct bounded_wait *w, const char *request, struct text *out)
{
	int some = w->bytes > 0 && seen_of(w) != SEEN_RECORDS_NO_ANSWER;

	if (!some && w->messages == 0)
		text_add(out, P_ANSWER_NOT_BEGUN, w->tls ? P_AFTER_ITS_HANDSHAKE : "", request, w->seconds);
	else if (!some)
		text_add(out, P_ANSWER_STOPPED, w->messages, plural((size_t)w->messages), request,
		    w->seconds);
	else
		text_add(out, P_ANSWER_LATE, w->messages == 0 ? P_THE_ANSWER : P_THE_NEXT_MESSAGE,
		    request, w->seconds);
	if (w->bytes > 0) {
		text_add(out, P_WHAT_CAME);
		seen_text(w, out);
	}
}

int
timeout_cause(const struct facts *f, struct text *out)
{
	if (f->c->session.bound_hit) {
		text_add(out, P_TIMED_OUT, f->s->network_timeout_s);
		return 1;
	}
	if (!f->e->answer_wait_ended)
		return 0;
	answer_text(&f->e->wait, f->request, out);
	return 1;
}
