/* SPDX-License-Identifier: ISC */
/*
 * How a connection ended and after what, in words: a table of the phase
 * (before TLS, in the handshake, after it), what came (bytes that are not
 * LDAP, an LDAP answer cut short, anything else) and how it ended (the
 * server closed it, it broke, the server ended TLS).  The server's alerts
 * likewise, with what went of a client certificate.
 */
#include "rules.h"

#include <errno.h>
#include <string.h>

#include "ldap_compat.h"
#include "phrases.h"

/* An end this long after the request is told with its delay. */
#define LATE_MS 1000

enum { PLAIN = 1, IN_HANDSHAKE = 2, AFTER_HANDSHAKE = 4 };
enum { OTHER = 1, NOT_LDAP = 2, CUT = 4 };
enum { NOT_ENDED = 1, CLOSED = 2, BROKE = 4, TLS_ENDED = 8 };
#define ANY 0xff
#define ENDED (CLOSED | BROKE | TLS_ENDED)

/* The pieces of a sentence of how it ended, by the index a row names. */
enum { REQUEST, HOW, WHEN, ASKED, ERROR, DURING };

static const struct end_row {
	unsigned int phases, came, how;
	int asked;		/* 1: only where the server asked for a certificate */
	enum phrase phrase;
	unsigned char args[3];	/* the pieces the words take, in order */
} end_rows[] = {
	{ PLAIN | AFTER_HANDSHAKE, NOT_LDAP, CLOSED | TLS_ENDED, 0, P_NOT_LDAP_THEN, { REQUEST, HOW } },
	{ AFTER_HANDSHAKE, NOT_LDAP, BROKE, 0, P_NOT_LDAP_THEN, { REQUEST, HOW } },
	{ PLAIN, NOT_LDAP, NOT_ENDED | BROKE, 0, P_NOT_LDAP, { REQUEST } },
	{ PLAIN, CUT, CLOSED, 0, P_CUT_SHORT, { HOW, REQUEST } },
	{ AFTER_HANDSHAKE, CUT, ENDED, 0, P_CUT_SHORT, { HOW, REQUEST } },
	{ AFTER_HANDSHAKE, ANY, ENDED, 1, P_JOINED, { ASKED, WHEN } },
	{ IN_HANDSHAKE, ANY, ENDED, 1, P_HANDSHAKE_FAILED, { ASKED } },
	{ PLAIN, ANY, CLOSED, 0, P_SERVER_ENDED, { HOW, WHEN } },
	{ AFTER_HANDSHAKE, ANY, ENDED, 0, P_SERVER_ENDED, { HOW, WHEN } },
	{ IN_HANDSHAKE, ANY, ENDED, 0, P_SERVER_ENDED, { HOW, DURING } },
	{ PLAIN, ANY, BROKE, 0, P_JOINED, { ERROR, WHEN } },
};

/* TLS alerts by RFC 8446's numbers, as they bear on a client certificate; any other is OTHER_ALERT. */
enum { DEMANDING = 1, REFUSING = 2, OTHER_ALERT = 4 };
static const struct alert_kind {
	int alert;
	unsigned int kind;
} alert_kinds[] = {
	{ 40, DEMANDING },		/* handshake_failure: TLS 1.2's, after a request */
	{ 42, REFUSING },		/* bad_certificate */
	{ 43, REFUSING },		/* unsupported_certificate */
	{ 44, REFUSING },		/* certificate_revoked */
	{ 45, REFUSING },		/* certificate_expired */
	{ 46, REFUSING },		/* certificate_unknown */
	{ 48, REFUSING },		/* unknown_ca */
	{ 49, REFUSING },		/* access_denied */
	{ 116, DEMANDING | REFUSING },	/* certificate_required: TLS 1.3's */
};

/* What went of a client certificate; and the pieces of an alert's sentence. */
enum { WENT_NONE = 1, WENT_SENT = 2, WENT_UNKNOWN = 4 };
enum { SENT, CERTFILE, DATES, ALERT_NAME };

static const struct alert_row {
	int asked;		/* 1: only where the server asked for a certificate */
	unsigned int went, kinds;
	enum phrase phrase;
	unsigned char args[3];
} alert_rows[] = {
	{ 1, WENT_NONE, DEMANDING, P_DEMANDS, { SENT } },
	{ 1, WENT_SENT, REFUSING, P_REFUSED_CERTIFICATE, { CERTFILE, DATES, ALERT_NAME } },
	{ 1, WENT_NONE, REFUSING, P_ASKED_THEN_ALERT, { SENT, ALERT_NAME } },
	{ 0, ANY, ANY, P_ALERT, { ALERT_NAME } },
};

/* How the first bytes of an answer stand as one LDAP message. */
enum ldap_start { START_NONE, START_NOT, START_CUT, START_WHOLE };

/*
 * An LDAP message's own elements, where the bytes hold them: its ID, an
 * INTEGER, then its operation, of the APPLICATION class.  Either may be
 * cut; what is there must be theirs.
 */
static int
ldap_contents(const unsigned char *bytes, size_t size, int whole)
{
	struct berval contents = { size, (char *)bytes }, element;
	BerElement *ber;
	ber_tag_t tag;
	int ldap = 0;

	if (size == 0)
		return !whole;
	if ((ber = ber_init(&contents)) == NULL)
		return 0;
	tag = ber_peek_element(ber, &element);
	if (tag == LBER_INTEGER) {
		(void)ber_skip_element(ber, &element);
		tag = ber_get_tag(ber);
		ldap = tag != LBER_DEFAULT ? (tag & LBER_CLASS_MASK) == LBER_CLASS_APPLICATION : !whole;
	} else if (!whole) {
		ldap = ber_get_tag(ber) == LBER_INTEGER;
	}
	ber_free(ber, 1);
	return ldap;
}

static enum ldap_start
ldap_start_of(const unsigned char *bytes, size_t size)
{
	struct berval all = { size, (char *)bytes }, element;
	BerElement *ber;
	ber_tag_t tag;
	ber_len_t length = 0;
	size_t header, octets, i;
	int whole;

	if (size == 0)
		return START_NONE;
	/* Whole, liblber reads the envelope as libldap does. */
	if ((ber = ber_init(&all)) == NULL)
		return START_NOT;
	tag = ber_peek_element(ber, &element);
	whole = tag == LBER_SEQUENCE &&
	    ldap_contents((const unsigned char *)element.bv_val, element.bv_len, 1);
	ber_free(ber, 1);
	if (tag == LBER_SEQUENCE)
		return whole ? START_WHOLE : START_NOT;
	/*
	 * Cut, liblber will not read it: its tag is one byte, a SEQUENCE, and
	 * its length BER's definite form, whose octets may be cut too.
	 */
	if (bytes[0] != LBER_SEQUENCE)
		return START_NOT;
	if (size == 1)
		return START_CUT;
	if ((bytes[1] & 0x80) == 0) {
		length = bytes[1];
		header = 2;
	} else {
		/* libldap reads lengths of up to four octets */
		octets = bytes[1] & 0x7fU;
		if (octets == 0 || octets > 4)
			return START_NOT;	/* indefinite, or beyond what libldap reads */
		if (size < 2 + octets)
			return START_CUT;
		for (i = 0; i < octets; i++)
			length = length << 8 | bytes[2 + i];
		header = 2 + octets;
	}
	if (length <= size - header)
		return START_NOT;	/* liblber would have read it whole */
	return ldap_contents(bytes + header, size - header, 0) ? START_CUT : START_NOT;
}

int
answered_in_plain_ldap(const struct connection *c)
{
	const struct wire_part *w = &c->wire;

	return c->session.tls_failed && w->head_length > c->session.tls_from &&
	    ldap_start_of(w->head + c->session.tls_from, w->head_length - c->session.tls_from) ==
	    START_WHOLE;
}

/* What came in answer; one longer than what was kept is not judged by its start. */
static unsigned int
what_came(const struct connection *c)
{
	const struct wire_part *w = &c->wire;
	const unsigned char *bytes = c->session.tls ? w->answer_head : w->head;
	size_t kept = c->session.tls ? w->answer_head_length : w->head_length;

	if (kept != (c->session.tls ? w->answer_received : w->received))
		return OTHER;
	switch (ldap_start_of(bytes, kept)) {
	case START_NOT:
		return NOT_LDAP;
	case START_CUT:
		return CUT;
	default:
		return OTHER;
	}
}

/* How it ended: a read found its end, or the kernel had the server's reset. */
static unsigned int
how_ended(const struct wire_part *w)
{
	int reset = w->read_error == ECONNRESET || w->write_error == ECONNRESET ||
	    w->write_error == EPIPE;

	if (!w->closed && !w->tls_closed && w->read_error == 0 && w->write_error == 0)
		return NOT_ENDED;
	if (w->closed || reset)
		return CLOSED;
	return w->tls_closed ? TLS_ENDED : BROKE;
}

static void
when_text(const struct connection *c, const char *request, char *out, size_t size)
{
	long long late = c->wire.ended_ms - c->wire.request_ms;

	if (c->wire.request_ms != 0 && c->wire.ended_ms != 0 && late >= LATE_MS)
		phrase_say(out, size, P_WHEN_LATE, late / 1000, request);
	else if (c->session.tls)
		phrase_say(out, size, P_WHEN_AFTER_HANDSHAKE);
	else
		phrase_say(out, size, P_WHEN_AFTER_REQUEST, request);
}

static void
client_dates(const struct settings *s, char *out, size_t size)
{
	char when[64];

	out[0] = '\0';
	if (s->has_client && cert_dated(&s->client, s->now, 1, when, sizeof(when)))
		phrase_say(out, size, P_WHICH_EXPIRED, when);
	else if (s->has_client && cert_dated(&s->client, s->now, 0, when, sizeof(when)))
		phrase_say(out, size, P_WHICH_NOT_YET_VALID, when);
}

/* What went of the client certificate; empty when no Certificate message left. */
static void
client_words(const struct connection *c, const struct settings *s, const struct evidence *e,
    char *out, size_t size)
{
	const char *certfile = s->files[USE_CERTIFICATE].path;
	char dates[128], cas[1200] = "";

	if (certfile == NULL) {
		phrase_say(out, size, P_NONE_CONFIGURED);
	} else if (c->handshake.certificate_sent) {
		client_dates(s, dates, sizeof(dates));
		phrase_say(out, size, P_WAS_SENT, certfile, dates);
	} else if (c->handshake.certificate_answered) {
		if (e->requested_cas[0] != '\0')
			phrase_say(cas, sizeof(cas), P_TAKES_FROM, e->requested_cas);
		phrase_say(out, size, P_NONE_SENT, certfile, cas);
	} else {
		out[0] = '\0';
	}
}

int
end_cause(const struct connection *c, const struct settings *s, const struct evidence *e,
    const char *request, char *out, size_t size)
{
	unsigned int phase = !c->session.tls ? PLAIN : handshake_done(c) ? AFTER_HANDSHAKE : IN_HANDSHAKE;
	unsigned int came = what_came(c), how = how_ended(&c->wire);
	const char *error = strerror(c->wire.read_error != 0 ? c->wire.read_error : c->wire.write_error);
	char how_words[128], when[128], sent[CAUSE_SIZE], asked[CAUSE_SIZE];
	const char *pieces[] = { request, how_words, when, asked, error, phrase(P_WHEN_DURING_HANDSHAKE) };
	const struct end_row *row;
	size_t i;

	for (i = 0; i < sizeof(end_rows) / sizeof(end_rows[0]); i++) {
		row = &end_rows[i];
		if ((row->phases & phase) && (row->came & came) && (row->how & how) &&
		    (!row->asked || c->handshake.certificate_requested))
			break;
	}
	if (i == sizeof(end_rows) / sizeof(end_rows[0]))
		return 0;
	phrase_say(how_words, sizeof(how_words), how == TLS_ENDED ? P_HOW_TLS_ENDED : how == BROKE ?
	    P_HOW_BROKE : P_HOW_CLOSED, error);
	when_text(c, request, when, sizeof(when));
	client_words(c, s, e, sent, sizeof(sent));
	phrase_say(asked, sizeof(asked), P_ASKED_THEN, sent, sent[0] != '\0' ? phrase(P_PIECES) : "",
	    how_words);
	phrase_fill(out, size, row->phrase, pieces, row->args);
	return 1;
}

static unsigned int
kind_of(int alert)
{
	size_t i;

	for (i = 0; i < sizeof(alert_kinds) / sizeof(alert_kinds[0]); i++)
		if (alert_kinds[i].alert == alert)
			return alert_kinds[i].kind;
	return OTHER_ALERT;
}

void
alert_cause(const struct connection *c, const struct settings *s, const struct evidence *e,
    char *out, size_t size)
{
	const struct handshake_part *h = &c->handshake;
	const char *certfile = s->files[USE_CERTIFICATE].path;
	int none_went = certfile == NULL || (h->certificate_answered && !h->certificate_sent);
	unsigned int went = (none_went ? WENT_NONE : 0) | (h->certificate_sent ? WENT_SENT : 0);
	unsigned int kind = kind_of(h->alert);
	char what[CAUSE_SIZE], sent[CAUSE_SIZE], dates[128];
	const char *pieces[] = { sent, certfile, dates, e->alert_name };
	const struct alert_row *row = alert_rows;

	if (went == 0)
		went = WENT_UNKNOWN;
	/* The last row holds for any alert. */
	while ((row->asked && !h->certificate_requested) || !(row->went & went) || !(row->kinds & kind))
		row++;
	client_words(c, s, e, sent, sizeof(sent));
	client_dates(s, dates, sizeof(dates));
	phrase_fill(what, sizeof(what), row->phrase, pieces, row->args);
	phrase_say(out, size, handshake_done(c) ? P_RIGHT_AFTER : P_HANDSHAKE_FAILED, what);
}
