/* SPDX-License-Identifier: ISC */
/*
 * The account of a chain the TLS library refused: each certificate it
 * found fault with, and what was wrong.  Whatever is quoted from a
 * certificate is in the visible form.
 */
#include "rules.h"

#include <stdio.h>
#include <string.h>

#include "ldap_compat.h"
#include "phrases.h"

enum untrusted { SELF_SIGNED_OWN, SELF_SIGNED_CA, ISSUER_NOT_FOUND, ISSUER_SENT_SELF_SIGNED,
    ISSUER_SENT };

/* What has been told of which certificate: a fault is told once for each. */
enum told_kind { TOLD_UNTRUSTED, TOLD_TWIN, TOLD_EXPIRED, TOLD_NOT_YET_VALID, TOLD_INSECURE,
    TOLD_INSECURE_KEY, TOLD_WORDS, TOLD_EITHER };
#define TOLD_MOST (RECORD_STEPS * 8)

struct account {
	const struct tls_part *t;
	const struct settings *s;
	const struct evidence *e;
	const char *trust;	/* where the trusted CAs came from, in words */
	struct text text;
	struct told {
		int cert;
		enum told_kind kind;
		const char *words;
	} told[TOLD_MOST];
	int told_count;
};

void
format_time(time_t when, char out[DATE_TEXT])
{
	struct tm tm;

	if (gmtime_r(&when, &tm) == NULL || strftime(out, DATE_TEXT, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
		snprintf(out, DATE_TEXT, "%lld", (long long)when);
}

void
cert_date(const struct cert_facts *f, int after, char out[DATE_TEXT])
{
	const char *der = after ? f->not_after : f->not_before;

	if (der[0] != '\0')
		snprintf(out, DATE_TEXT, "%s", der);
	else
		format_time(after ? f->not_after_time : f->not_before_time, out);
}

int
cert_dated(const struct cert_facts *f, time_t now, int after, char out[DATE_TEXT])
{
	if (after ? f->not_after_time >= now : f->not_before_time <= now)
		return 0;
	cert_date(f, after, out);
	return 1;
}

void
fact_quote(const struct fact_text *text, struct text *out)
{
	if (!text->present)
		text_add(out, "?");
	else
		text_quote(out, text->bv.bv_val, text->bv.bv_len, QUOTED);
}

/*
 * Whether the fault kind of cert is told for the first time; a certificate
 * that could not be read is never the same as another.
 */
static int
first_time(struct account *a, int cert, enum told_kind kind, const char *words)
{
	int i;

	if (cert < 0)
		return 1;
	for (i = 0; i < a->told_count; i++)
		if (a->told[i].cert == cert && a->told[i].kind == kind &&
		    (words == NULL || strcmp(a->told[i].words, words) == 0))
			return 0;
	if (a->told_count < TOLD_MOST) {
		a->told[a->told_count].cert = cert;
		a->told[a->told_count].kind = kind;
		a->told[a->told_count++].words = words;
	}
	return 1;
}

static int
is_servers_own(const struct tls_part *t, int cert, int depth)
{
	return depth == 0 || (t->chain_length > 0 && cert == t->chain[0]);
}

/* The depth of the step's issuer, as the step's is known. */
static int
issuer_depth(const struct path_step *step)
{
	return step->depth < 0 ? -1 : step->depth + 1;
}

static void
named_as(const struct tls_part *t, int cert, int depth, struct text *out)
{
	struct text dn = TEXT_EMPTY;
	unsigned int i;

	if (is_servers_own(t, cert, depth)) {
		text_add(out, P_WHO_OWN);
		return;
	}
	if (cert < 0) {
		text_add(out, P_WHO_UNREADABLE);
		return;
	}
	fact_quote(&t->certs[cert].subject, &dn);
	for (i = 1; i < t->chain_length && t->chain[i] != cert; i++)
		continue;
	if (i < t->chain_length)
		text_add(out, P_WHO_SENT_CA, text_of(&dn));
	else
		text_add(out, P_WHO_TRUSTED_CA, text_of(&dn));
	text_free(&dn);
}

/* A twin of step i's issuer, unless the certificate names its key: then its signature is spoilt. */
static const struct fact_text *
twin_of(const struct account *a, int i)
{
	return a->e->twins[i].present && !a->e->twin_key_named[i] ? &a->e->twins[i] : NULL;
}

/* The trusted CA that bears the issuer's name of the step's certificate, but did not sign it. */
static void
twin_piece(struct account *a, const struct path_step *step, const struct fact_text *twin)
{
	struct text name = TEXT_EMPTY, ca = TEXT_EMPTY;

	if (!first_time(a, step->cert, TOLD_TWIN, NULL))
		return;
	named_as(a->t, step->cert, step->depth, &name);
	fact_quote(twin, &ca);
	text_piece(&a->text, P_PIECES, P_TWIN_CA, text_of(&name), text_of(&ca), a->trust);
	text_free(&name);
	text_free(&ca);
}

static void
untrusted(struct account *a, int i)
{
	const struct path_step *step = &a->t->steps[i];
	const struct cert_facts *crt = &a->t->certs[step->cert];
	const struct fact_text *twin = twin_of(a, i);
	int sent = crt->self_signed ? -1 : a->e->sent_issuers[step->cert];
	struct text dn = TEXT_EMPTY;
	enum untrusted how;

	/* A trusted CA of its issuer's name that did not sign it is the fault. */
	if (!crt->self_signed && sent < 0 && twin != NULL) {
		twin_piece(a, step, twin);
		return;
	}
	if (!first_time(a, step->cert, TOLD_UNTRUSTED, NULL))
		return;
	if (crt->self_signed)
		how = is_servers_own(a->t, step->cert, step->depth) ? SELF_SIGNED_OWN : SELF_SIGNED_CA;
	else if (sent < 0)
		how = ISSUER_NOT_FOUND;
	else
		how = a->t->certs[sent].self_signed ? ISSUER_SENT_SELF_SIGNED : ISSUER_SENT;
	fact_quote(crt->self_signed ? &crt->subject : &crt->issuer, &dn);
	switch (how) {
	case SELF_SIGNED_OWN:
		text_piece(&a->text, P_PIECES, P_SELF_SIGNED, text_of(&dn), a->trust);
		break;
	case SELF_SIGNED_CA:
	case ISSUER_SENT_SELF_SIGNED:
		text_piece(&a->text, P_PIECES, P_CHAIN_ENDS_UNTRUSTED, text_of(&dn), a->trust);
		break;
	case ISSUER_NOT_FOUND:
		text_piece(&a->text, P_PIECES, P_ISSUER_UNKNOWN, text_of(&dn), a->trust);
		break;
	case ISSUER_SENT:
		text_piece(&a->text, P_PIECES, P_ISSUER_SENT_UNTRUSTED, text_of(&dn), a->trust);
		break;
	}
	text_free(&dn);
}

/* Which of a certificate and its issuer is out of date, of what the library said (inverted dates are both). */
static void
dated(struct account *a, int cert, int depth, unsigned int faults)
{
	struct text name = TEXT_EMPTY;
	char when[DATE_TEXT];

	if (cert < 0)
		return;
	named_as(a->t, cert, depth, &name);
	if ((faults & FAULT_EXPIRED) && cert_dated(&a->t->certs[cert], a->s->now, 1, when) &&
	    first_time(a, cert, TOLD_EXPIRED, NULL))
		text_piece(&a->text, P_PIECES, P_EXPIRED, text_of(&name), when);
	if ((faults & FAULT_NOT_YET_VALID) && cert_dated(&a->t->certs[cert], a->s->now, 0, when) &&
	    first_time(a, cert, TOLD_NOT_YET_VALID, NULL))
		text_piece(&a->text, P_PIECES, P_NOT_YET_VALID, text_of(&name), when);
	text_free(&name);
}

static void
out_of_date(struct account *a, int i)
{
	const struct path_step *step = &a->t->steps[i];

	dated(a, step->cert, step->depth, step->faults);
	dated(a, step->issuer, issuer_depth(step), step->faults);
}

static void
insecure_signature(struct account *a, int cert, int depth)
{
	struct text name = TEXT_EMPTY;

	if (!first_time(a, cert, TOLD_INSECURE, NULL))
		return;
	named_as(a->t, cert, depth, &name);
	text_piece(&a->text, P_PIECES, P_INSECURE, text_of(&name), a->t->certs[cert].signature);
	text_free(&name);
}

static void
insecure_key(struct account *a, int cert, int depth)
{
	struct text name = TEXT_EMPTY;

	if (cert < 0 || !first_time(a, cert, TOLD_INSECURE_KEY, NULL))
		return;
	named_as(a->t, cert, depth, &name);
	text_piece(&a->text, P_PIECES, P_INSECURE_KEY, text_of(&name), a->t->certs[cert].key_refused);
	text_free(&name);
}

/* The insecure part of the step as the library placed it: a library that does not, the signature. */
static void
insecure(struct account *a, int i)
{
	const struct path_step *step = &a->t->steps[i];
	unsigned int parts = step->insecure != 0 ? step->insecure : INSECURE_SIGNATURE;

	if (parts & INSECURE_SIGNATURE)
		insecure_signature(a, step->cert, step->depth);
	if (parts & INSECURE_KEY)
		insecure_key(a, step->cert, step->depth);
	if (parts & INSECURE_ISSUER_KEY)
		insecure_key(a, step->issuer, issuer_depth(step));
}

/* A signature that does not verify, in the library's words: by whom. */
static void
library_says(struct account *a, int i)
{
	const struct path_step *step = &a->t->steps[i];
	struct text name = TEXT_EMPTY;

	if (twin_of(a, i) != NULL) {
		twin_piece(a, step, twin_of(a, i));
		return;
	}
	if (step->words[0] == '\0' || !first_time(a, step->cert, TOLD_WORDS, step->words))
		return;
	named_as(a->t, step->cert, step->depth, &name);
	text_piece(&a->text, P_PIECES, P_LIBRARY_SAYS, text_of(&name), step->words);
	text_free(&name);
}

/*
 * The library's words of a fault told on the step that its issuer holds,
 * the issuer named first; else of one that either of the two may hold.
 */
static void
pair_piece(struct account *a, const struct path_step *step, int issuers)
{
	struct text issuer = TEXT_EMPTY, name = TEXT_EMPTY;
	const char *words = issuers ? step->issuer_words : step->either_words;

	if (step->issuer < 0 || !first_time(a, issuers ? step->issuer : step->cert,
	    issuers ? TOLD_WORDS : TOLD_EITHER, words))
		return;
	named_as(a->t, step->cert, step->depth, &name);
	named_as(a->t, step->issuer, issuer_depth(step), &issuer);
	if (issuers)
		text_piece(&a->text, P_PIECES, P_ISSUER_SAYS, text_of(&issuer), text_of(&name), words);
	else
		text_piece(&a->text, P_PIECES, P_EITHER_SAYS, text_of(&name), text_of(&issuer), words);
	text_free(&issuer);
	text_free(&name);
}

static void
issuer_says(struct account *a, int i)
{
	pair_piece(a, &a->t->steps[i], 1);
}

static void
either_says(struct account *a, int i)
{
	pair_piece(a, &a->t->steps[i], 0);
}

/* The faults of a step, in the order they are told, and who tells each. */
static const struct fault_row {
	unsigned int faults;
	int needs_cert;		/* the step's certificate could be read */
	void (*tell)(struct account *a, int step);
} fault_rows[] = {
	{ FAULT_ISSUER_UNKNOWN, 1, untrusted },
	{ FAULT_EXPIRED | FAULT_NOT_YET_VALID, 0, out_of_date },
	{ FAULT_INSECURE, 1, insecure },
	{ FAULT_OTHER, 0, library_says },
	{ FAULT_ISSUERS, 0, issuer_says },
	{ FAULT_EITHER, 0, either_says },
};

int
path_cause(const struct facts *f, struct text *out)
{
	const struct tls_part *t = &f->c->tls;
	struct text trust = TEXT_EMPTY;
	struct account a;
	unsigned int i, j;
	int told;

	/* With "allow", libldap goes on whatever the verification says. */
	if (!t->verify_failed || f->s->reqcert == LDAP_OPT_X_TLS_ALLOW ||
	    f->s->reqcert == LDAP_OPT_X_TLS_NEVER)
		return 0;
	trust_text(f->s, f->e, &trust);
	memset(&a, 0, sizeof(a));
	a.t = t;
	a.s = f->s;
	a.e = f->e;
	a.trust = text_of(&trust);
	for (i = 0; i < t->step_count; i++)
		for (j = 0; j < sizeof(fault_rows) / sizeof(fault_rows[0]); j++)
			if ((t->steps[i].faults & fault_rows[j].faults) &&
			    (!fault_rows[j].needs_cert || t->steps[i].cert >= 0))
				fault_rows[j].tell(&a, (int)i);
	ocsp_pieces(&t->ocsp, &a.text);
	told = a.text.length > 0 || a.text.cut;
	if (told) {
		text_add(out, P_HANDSHAKE_FAILED);
		text_add(out, "%s", text_of(&a.text));
		out->cut |= a.text.cut;
	}
	text_free(&a.text);
	text_free(&trust);
	return told;
}
