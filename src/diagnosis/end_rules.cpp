/* SPDX-License-Identifier: ISC */
/*
 * How a connection ended and after what: a table of the phase, what came
 * in answer to the last request and how it ended.  The server's alerts
 * likewise, with what went of a client certificate.
 */
#include "rules.h"

#include <errno.h>
#include <string.h>

#include "ldap_compat.h"
#include "phrases.h"

/* An end this long after the request is told with its delay. */
#define LATE_MS 1000

enum { BEFORE_TLS = 1, IN_HANDSHAKE = 2, AFTER_HANDSHAKE = 4 };
/*
 * CAME_OTHER is nothing, or a whole message that ended nothing.
 */
enum { CAME_OTHER = 1, CAME_NOT_LDAP = 2, CAME_CUT = 4, CAME_MESSAGES = 8, CAME_MESSAGES_CUT = 16 };
/* RESET: a read or a write met the server's reset, and no close came before it. */
enum { NOT_ENDED = 1, CLOSED = 2, BROKE = 4, TLS_ENDED = 8, RESET = 16 };
#define ANY 0xff
#define ENDED (CLOSED | BROKE | TLS_ENDED | RESET)

enum end_sentence {
	NOT_LDAP_THEN_ENDED, NOT_LDAP, CUT_SHORT, SENT_THEN_ENDED, ASKED_THEN_ENDED_WHEN,
	ASKED_THEN_ENDED_IN_HANDSHAKE, ENDED_WHEN, ENDED_DURING_HANDSHAKE, BROKE_WHEN,
};

/* The first row that holds tells the end; each says why it stands where it does. */
static const struct end_row {
	unsigned int phases, came, how;
	int asked;		/* 1: only where the server asked for a certificate */
	enum end_sentence sentence;
} end_rows[] = {
	/* Bytes that are not LDAP are the story, and how the server then ended it. */
	{ BEFORE_TLS | AFTER_HANDSHAKE, CAME_NOT_LDAP, CLOSED | RESET | TLS_ENDED, 0, NOT_LDAP_THEN_ENDED },
	{ AFTER_HANDSHAKE, CAME_NOT_LDAP, BROKE, 0, NOT_LDAP_THEN_ENDED },
	/* Before TLS a broken connection may be none of the server's doing: the bytes alone. */
	{ BEFORE_TLS, CAME_NOT_LDAP, NOT_ENDED | BROKE, 0, NOT_LDAP },
	/* An answer cut short: the end cut it, before anything a handshake asked. */
	{ BEFORE_TLS, CAME_CUT, CLOSED | RESET, 0, CUT_SHORT },
	{ AFTER_HANDSHAKE, CAME_CUT, ENDED, 0, CUT_SHORT },
	/* Messages came in answer: the exchange was well past the handshake and what it asked. */
	{ BEFORE_TLS | AFTER_HANDSHAKE, CAME_MESSAGES | CAME_MESSAGES_CUT, ENDED, 0, SENT_THEN_ENDED },
	/* Nothing came: a certificate the server asked for is the likely why. */
	{ AFTER_HANDSHAKE, ANY, ENDED, 1, ASKED_THEN_ENDED_WHEN },
	{ IN_HANDSHAKE, ANY, ENDED, 1, ASKED_THEN_ENDED_IN_HANDSHAKE },
	/* Else the end itself, and when. */
	{ BEFORE_TLS, ANY, CLOSED | RESET, 0, ENDED_WHEN },
	{ AFTER_HANDSHAKE, ANY, ENDED, 0, ENDED_WHEN },
	{ IN_HANDSHAKE, ANY, ENDED, 0, ENDED_DURING_HANDSHAKE },
	/* Last, a connection that broke before TLS: the system's words, not the server's doing. */
	{ BEFORE_TLS, ANY, BROKE, 0, BROKE_WHEN },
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

/* What went of a client certificate, as bits of a row. */
enum { WENT_NONE = 1, WENT_SENT = 2, WENT_UNKNOWN = 4 };

enum alert_sentence { DEMANDS, REFUSED_CERTIFICATE, ASKED_THEN_ALERT, ALERT };

static const struct alert_row {
	int asked;		/* 1: only where the server asked for a certificate */
	unsigned int went, kinds;
	enum alert_sentence sentence;
} alert_rows[] = {
	{ 1, WENT_NONE, DEMANDING, DEMANDS },
	{ 1, WENT_SENT, REFUSING, REFUSED_CERTIFICATE },
	{ 1, WENT_NONE, REFUSING, ASKED_THEN_ALERT },
	{ 0, ANY, ANY, ALERT },
};

/*
 * Before the first message is whole, its start is judged from the bytes kept.
 */
static unsigned int
what_came(const struct connection *c)
{
	const struct wire_part *w = &c->wire;

	if (w->reply_messages > 0)
		return w->reply_rest > 0 ? CAME_MESSAGES_CUT : CAME_MESSAGES;
	switch (ldap_start_of(w->reply_head, w->reply_head_length)) {
	case START_NOT:
		return CAME_NOT_LDAP;
	case START_CUT:
		return CAME_CUT;
	default:
		return CAME_OTHER;
	}
}

/*
 * How it ended, by what the socket told the watcher: a read found the end
 * (a close, or the server's close_notify above it); a read or a write got
 * ECONNRESET, which the kernel gives only for a reset with no close before
 * it; a write got EPIPE, the kernel's word for a reset after the server's
 * close (it answers with one what comes after it), so a close.
 */
static unsigned int
how_ended(const struct wire_part *w)
{
	if (!w->closed && !w->tls_closed && w->read_error == 0 && w->write_error == 0)
		return NOT_ENDED;
	if (w->closed)
		return CLOSED;
	if (w->tls_closed)
		return TLS_ENDED;
	if (w->read_error == ECONNRESET || w->write_error == ECONNRESET)
		return RESET;
	return w->write_error == EPIPE ? CLOSED : BROKE;
}

static void
how_text(unsigned int how, const char *error, struct text *out)
{
	if (how == TLS_ENDED)
		text_add(out, P_HOW_TLS_ENDED);
	else if (how == RESET)
		text_add(out, P_HOW_RESET);
	else if (how == BROKE)
		text_add(out, P_HOW_BROKE, error);
	else
		text_add(out, P_HOW_CLOSED);
}

/*
 * Where the write of the request failed, the end came before it.
 */
static void
when_text(const struct connection *c, const char *request, struct text *out)
{
	const struct wire_part *w = &c->wire;
	long long late = w->ended_ms - w->request_ms;

	if (w->request_failed && !(c->session.tls && w->request_ms == 0))
		text_add(out, P_WHEN_BEFORE_REQUEST, request);
	else if (w->request_failed || (c->session.tls && w->request_ms == 0))
		text_add(out, P_WHEN_AFTER_HANDSHAKE);
	else if (w->request_ms != 0 && w->ended_ms != 0 && late >= LATE_MS)
		text_add(out, P_WHEN_LATE, late / 1000, request);
	else
		text_add(out, P_WHEN_AFTER_REQUEST, request);
}

static const char *
plural(size_t n)
{
	return n == 1 ? "" : P_PLURAL;
}

/* "the server sent 2 messages in answer to the search request and 20 bytes of the next, then it ..." */
static void
sent_then(const struct facts *f, const char *how, struct text *out)
{
	const struct wire_part *w = &f->c->wire;
	struct text rest = TEXT_EMPTY;

	if (w->reply_rest > 0)
		text_add(&rest, P_AND_OF_THE_NEXT, w->reply_rest, plural(w->reply_rest));
	text_add(out, P_SENT_THEN, w->reply_messages, plural(w->reply_messages), f->request,
	    text_of(&rest), how);
	text_free(&rest);
}

static void
client_dates(const struct settings *s, struct text *out)
{
	char when[DATE_TEXT];

	if (s->has_client && cert_dated(&s->client, s->now, 1, when))
		text_add(out, P_WHICH_EXPIRED, when);
	else if (s->has_client && cert_dated(&s->client, s->now, 0, when))
		text_add(out, P_WHICH_NOT_YET_VALID, when);
}

/* What went of the client certificate; nothing when no Certificate message left. */
static void
client_words(const struct facts *f, struct text *out)
{
	const char *certfile = f->s->files[USE_CERTIFICATE].path;

	if (certfile == NULL) {
		text_add(out, P_NONE_CONFIGURED);
	} else if (f->c->handshake.certificate_sent) {
		text_add(out, P_WAS_SENT, certfile);
		client_dates(f->s, out);
	} else if (f->c->handshake.certificate_answered) {
		text_add(out, P_NONE_SENT, certfile);
		if (f->e->requested_cas.length > 0)
			text_add(out, P_TAKES_FROM, text_of(&f->e->requested_cas));
	}
}

/* "the server asked for a client certificate, ..., then it closed the connection" */
static void
asked_then(const struct facts *f, const char *how, struct text *out)
{
	struct text sent = TEXT_EMPTY;

	client_words(f, &sent);
	text_add(out, P_ASKED_THEN, text_of(&sent), sent.length > 0 ? P_PIECES : "", how);
	text_free(&sent);
}

static void
say_end(const struct facts *f, enum end_sentence sentence, const char *how, const char *error,
    struct text *out)
{
	switch (sentence) {
	case NOT_LDAP_THEN_ENDED:
		text_add(out, P_NOT_LDAP_THEN, f->request, how);
		return;
	case NOT_LDAP:
		text_add(out, P_NOT_LDAP, f->request);
		return;
	case CUT_SHORT:
		text_add(out, P_CUT_SHORT, how, f->request);
		return;
	case SENT_THEN_ENDED:
		sent_then(f, how, out);
		return;
	case ASKED_THEN_ENDED_WHEN:
		asked_then(f, how, out);
		text_add(out, " ");
		when_text(f->c, f->request, out);
		return;
	case ASKED_THEN_ENDED_IN_HANDSHAKE:
		text_add(out, P_HANDSHAKE_FAILED);
		asked_then(f, how, out);
		return;
	case ENDED_WHEN:
		text_add(out, P_SERVER_ENDED, how);
		when_text(f->c, f->request, out);
		return;
	case ENDED_DURING_HANDSHAKE:
		text_add(out, P_SERVER_ENDED, how);
		text_add(out, P_WHEN_DURING_HANDSHAKE);
		return;
	case BROKE_WHEN:
		text_add(out, "%s ", error);
		when_text(f->c, f->request, out);
		return;
	}
}

int
end_cause(const struct facts *f, struct text *out)
{
	const struct connection *c = f->c;
	unsigned int phase = !c->session.tls ? BEFORE_TLS : handshake_done(c) ? AFTER_HANDSHAKE :
	    IN_HANDSHAKE;
	unsigned int came = what_came(c), how = how_ended(&c->wire);
	const char *error = strerror(c->wire.read_error != 0 ? c->wire.read_error : c->wire.write_error);
	struct text how_words = TEXT_EMPTY;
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
	how_text(how, error, &how_words);
	say_end(f, row->sentence, text_of(&how_words), error, out);
	text_free(&how_words);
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

static void
say_alert(const struct facts *f, enum alert_sentence sentence, struct text *out)
{
	const char *certfile = f->s->files[USE_CERTIFICATE].path;
	struct text sent = TEXT_EMPTY;

	switch (sentence) {
	case DEMANDS:
		text_add(out, P_DEMANDS);
		client_words(f, out);
		return;
	case REFUSED_CERTIFICATE:
		text_add(out, P_REFUSED_CERTIFICATE, certfile);
		client_dates(f->s, out);
		text_add(out, P_WITH_THE_ALERT, f->e->alert_name);
		return;
	case ASKED_THEN_ALERT:
		client_words(f, &sent);
		text_add(out, P_ASKED_THEN_ALERT, text_of(&sent), f->e->alert_name);
		text_free(&sent);
		return;
	case ALERT:
		text_add(out, P_ALERT, f->e->alert_name);
		return;
	}
}

int
alert_cause(const struct facts *f, struct text *out)
{
	const struct handshake_part *h = &f->c->handshake;
	const char *certfile = f->s->files[USE_CERTIFICATE].path;
	int none_went = certfile == NULL || (h->certificate_answered && !h->certificate_sent);
	unsigned int went = (none_went ? WENT_NONE : 0) | (h->certificate_sent ? WENT_SENT : 0);
	unsigned int kind;
	const struct alert_row *row = alert_rows;

	if (h->alert < 0)
		return 0;
	kind = kind_of(h->alert);
	if (went == 0)
		went = WENT_UNKNOWN;
	/* The last row holds for any alert. */
	while ((row->asked && !h->certificate_requested) || !(row->went & went) || !(row->kinds & kind))
		row++;
	if (!handshake_done(f->c))
		text_add(out, P_HANDSHAKE_FAILED);
	say_alert(f, row->sentence, out);
	if (handshake_done(f->c))
		text_add(out, P_RIGHT_AFTER);
	return 1;
}
