/* SPDX-License-Identifier: ISC */
/*
 * The account of a chain the TLS library refused: each certificate it
 * found fault with on the path it verified, named as the server's own, a
 * CA the server sent or a trusted CA, and what was wrong; the faults of
 * the OCSP answer the server stapled; where the trusted CAs came from.
 * Whatever is quoted from a certificate is in the visible form.
 */
#include "rules.h"

#include <stdio.h>
#include <string.h>

#include "ldap_compat.h"
#include "phrases.h"
#include "tls.h"
#include "visible.h"

/* What a file is, by what libldap wanted of it, in words. */
static const struct form_row {
	int use;		/* -1 for any */
	enum file_form form;
	enum phrase phrase;
} form_rows[] = {
	{ -1, FORM_MISSING, P_FORM_MISSING },
	{ USE_CA_DIR, FORM_NOT_DIRECTORY, P_FORM_NOT_DIRECTORY },
	{ USE_CA_FILE, FORM_DIRECTORY, P_FORM_DIRECTORY_OF_CAS },
	{ -1, FORM_DIRECTORY, P_FORM_DIRECTORY },
	{ USE_CA_FILE, FORM_DER_CERTIFICATE, P_FORM_DER_CERTIFICATE },
	{ USE_CRL, FORM_DER, P_FORM_DER },
	{ USE_KEY, FORM_ENCRYPTED_KEY, P_FORM_ENCRYPTED_KEY },
};

/* What a fault of the stapled OCSP answer quotes: a row whose piece is null does not hold. */
enum { NOTHING, REVOKED_AT, NEXT_UPDATE, RESPONDER, NO_RESPONDER, WORDS };

static const struct ocsp_row {
	unsigned int fault;
	unsigned char piece;	/* the one its words take */
	enum phrase phrase;
} ocsp_rows[] = {
	{ OCSP_REVOKED, REVOKED_AT, P_OCSP_REVOKED },
	{ OCSP_OUT_OF_DATE, NEXT_UPDATE, P_OCSP_OUT_OF_DATE },
	{ OCSP_OTHER_CERTIFICATE, NOTHING, P_OCSP_OTHER_CERTIFICATE },
	{ OCSP_SIGNER, RESPONDER, P_OCSP_SIGNER_NAMED },
	{ OCSP_SIGNER, NO_RESPONDER, P_OCSP_SIGNER },
	{ OCSP_MISSING, NOTHING, P_OCSP_MISSING },
	{ OCSP_OTHER, WORDS, P_OCSP_WORDS },
};

/* How a certificate that is not trusted stands, and its words. */
enum untrusted { SELF_SIGNED_OWN, SELF_SIGNED_CA, ISSUER_NOT_FOUND, ISSUER_SENT_SELF_SIGNED,
    ISSUER_SENT };
static const enum phrase untrusted_phrases[] = {	/* by enum untrusted */
	P_SELF_SIGNED, P_CHAIN_ENDS_UNTRUSTED, P_ISSUER_UNKNOWN, P_CHAIN_ENDS_UNTRUSTED,
	P_ISSUER_SENT_UNTRUSTED,
};

const char *
form_text(const struct settings *s, enum file_use use)
{
	enum file_form form = s->files[use].form;
	size_t i;

	for (i = 0; i < sizeof(form_rows) / sizeof(form_rows[0]); i++)
		if ((form_rows[i].use < 0 || form_rows[i].use == (int)use) && form_rows[i].form == form)
			return phrase(form_rows[i].phrase);
	return "";
}

static void
format_time(time_t when, char *out, size_t size)
{
	struct tm tm;

	if (gmtime_r(&when, &tm) == NULL || strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
		snprintf(out, size, "%lld", (long long)when);
}

void
cert_date(const struct cert_facts *f, int after, char *out, size_t size)
{
	const char *der = after ? f->not_after : f->not_before;

	if (der[0] != '\0')
		snprintf(out, size, "%s", der);
	else
		format_time(after ? f->not_after_time : f->not_before_time, out, size);
}

int
cert_dated(const struct cert_facts *f, time_t now, int after, char *out, size_t size)
{
	if (after ? f->not_after_time >= now : f->not_before_time <= now)
		return 0;
	cert_date(f, after, out, size);
	return 1;
}

void
fact_quote(const struct fact_text *text, char *out, size_t size)
{
	size_t kept = text->length < sizeof(text->bytes) ? text->length : sizeof(text->bytes);

	if (!text->present)
		snprintf(out, size, "?");
	else
		visible_quote(text->bytes, kept, out, size);
}

static int
is_servers_own(const struct tls_part *t, int cert, int depth)
{
	return depth == 0 || (t->chain_length > 0 && cert == t->chain[0]);
}

/* How a certificate is named: the server's own, one it sent, or a trusted CA. */
static void
named_as(const struct tls_part *t, int cert, int depth, char *out, size_t size)
{
	char dn[QUOTED];
	unsigned int i;

	if (is_servers_own(t, cert, depth)) {
		phrase_say(out, size, P_WHO_OWN);
		return;
	}
	if (cert < 0) {
		phrase_say(out, size, P_WHO_UNREADABLE);
		return;
	}
	fact_quote(&t->certs[cert].subject, dn, sizeof(dn));
	for (i = 1; i < t->chain_length && t->chain[i] != cert; i++)
		continue;
	phrase_say(out, size, i < t->chain_length ? P_WHO_SENT_CA : P_WHO_TRUSTED_CA, dn);
}

/* The trusted CA that bears the issuer's name of the step's certificate, but did not sign it. */
static void
twin_piece(const struct tls_part *t, const struct path_step *step, const struct fact_text *twin,
    const char *trust, char *out, size_t size)
{
	char name[QUOTED + 32], ca[QUOTED];

	named_as(t, step->cert, step->depth, name, sizeof(name));
	fact_quote(twin, ca, sizeof(ca));
	phrase_add(out, size, 1, P_PIECES, P_TWIN_CA, name, ca, trust);
}

static void
untrusted(const struct tls_part *t, const struct path_step *step, const struct evidence *e,
    const struct fact_text *twin, const char *trust, char *out, size_t size)
{
	const struct cert_facts *crt = &t->certs[step->cert];
	char dn[QUOTED];
	int sent = crt->self_signed ? -1 : e->sent_issuers[step->cert];
	enum untrusted how;

	/* A trusted CA of its issuer's name that did not sign it is the fault. */
	if (!crt->self_signed && sent < 0 && twin->present) {
		twin_piece(t, step, twin, trust, out, size);
		return;
	}
	if (crt->self_signed)
		how = is_servers_own(t, step->cert, step->depth) ? SELF_SIGNED_OWN : SELF_SIGNED_CA;
	else if (sent < 0)
		how = ISSUER_NOT_FOUND;
	else
		how = t->certs[sent].self_signed ? ISSUER_SENT_SELF_SIGNED : ISSUER_SENT;
	fact_quote(crt->self_signed ? &crt->subject : &crt->issuer, dn, sizeof(dn));
	phrase_add(out, size, 1, P_PIECES, untrusted_phrases[how], dn, trust);
}

/* Which of the certificate and its issuer is out of date, with the date. */
static void
out_of_date(const struct tls_part *t, int cert, int depth, time_t now, char *out, size_t size)
{
	char name[QUOTED + 32], when[64];

	if (cert < 0)
		return;
	named_as(t, cert, depth, name, sizeof(name));
	if (cert_dated(&t->certs[cert], now, 1, when, sizeof(when)))
		phrase_add(out, size, 1, P_PIECES, P_EXPIRED, name, when);
	if (cert_dated(&t->certs[cert], now, 0, when, sizeof(when)))
		phrase_add(out, size, 1, P_PIECES, P_NOT_YET_VALID, name, when);
}

static void
ocsp_pieces(const struct ocsp_facts *o, char *out, size_t size)
{
	char revoked_at[64], next_update[64], responder[QUOTED];
	const char *pieces[] = { "", revoked_at, next_update, o->responder.present ? responder : NULL,
	    o->responder.present ? NULL : "", o->words[0] != '\0' ? o->words : NULL };
	size_t i;

	format_time(o->revoked_at, revoked_at, sizeof(revoked_at));
	format_time(o->next_update, next_update, sizeof(next_update));
	fact_quote(&o->responder, responder, sizeof(responder));
	for (i = 0; i < sizeof(ocsp_rows) / sizeof(ocsp_rows[0]); i++)
		if ((o->faults & ocsp_rows[i].fault) && pieces[ocsp_rows[i].piece] != NULL)
			phrase_add(out, size, 0, P_PIECES, ocsp_rows[i].phrase, pieces[ocsp_rows[i].piece]);
}

/* "trusted CAs : ...", where libldap took the trusted CAs from. */
static void
trust_text(const struct settings *s, const struct evidence *e, char *out, size_t size)
{
	const char *file = s->files[USE_CA_FILE].path, *dir = s->files[USE_CA_DIR].path;
	const char *file_says = "", *dir_says = "";
	char list[1100];

	if (file != NULL && e->empty_ca_file)
		file_says = form_text(s, USE_CA_FILE)[0] != '\0' ? form_text(s, USE_CA_FILE) :
		    phrase(P_FOUND_NONE);
	/* A library may say nothing of a directory it cannot open: what it is tells. */
	if (dir != NULL)
		dir_says = form_text(s, USE_CA_DIR)[0] != '\0' || !e->empty_ca_dir ?
		    form_text(s, USE_CA_DIR) : phrase(P_FOUND_NONE);
	if (file == NULL && dir == NULL && s->default_trust[0] != '\0') {
		phrase_say(out, size, P_TRUSTED_CAS, s->default_trust);
	} else if (file == NULL && dir == NULL) {
		phrase_say(out, size, P_NO_TRUSTED_CA);
	} else {
		snprintf(list, sizeof(list), "%s%s%s%s%s", file != NULL ? file : "", file_says,
		    file != NULL && dir != NULL ? phrase(P_AND) : "", dir != NULL ? dir : "", dir_says);
		phrase_say(out, size, P_TRUSTED_CAS, list);
	}
}

void
path_cause(const struct connection *c, const struct settings *s, const struct evidence *e,
    char *out, size_t size)
{
	const struct tls_part *t = &c->tls;
	char trust[1100], name[QUOTED + 32], account[CAUSE_SIZE] = "";
	unsigned int i;

	out[0] = '\0';
	/* With "allow", libldap goes on whatever the verification says. */
	if (!t->verify_failed || s->reqcert == LDAP_OPT_X_TLS_ALLOW ||
	    s->reqcert == LDAP_OPT_X_TLS_NEVER)
		return;
	trust_text(s, e, trust, sizeof(trust));
	for (i = 0; i < t->step_count; i++) {
		const struct path_step *step = &t->steps[i];

		if ((step->faults & FAULT_ISSUER_UNKNOWN) && step->cert >= 0)
			untrusted(t, step, e, &e->twins[i], trust, account, sizeof(account));
		if (step->faults & (FAULT_EXPIRED | FAULT_NOT_YET_VALID)) {
			out_of_date(t, step->cert, step->depth, s->now, account, sizeof(account));
			out_of_date(t, step->issuer, step->depth < 0 ? -1 : step->depth + 1, s->now, account,
			    sizeof(account));
		}
		if ((step->faults & FAULT_INSECURE) && step->cert >= 0) {
			named_as(t, step->cert, step->depth, name, sizeof(name));
			phrase_add(account, sizeof(account), 1, P_PIECES, P_INSECURE, name,
			    t->certs[step->cert].signature);
		}
		/* A signature that does not verify, in the library's words: by whom. */
		if ((step->faults & FAULT_OTHER) && e->twins[i].present) {
			twin_piece(t, step, &e->twins[i], trust, account, sizeof(account));
		} else if ((step->faults & FAULT_OTHER) && step->words[0] != '\0') {
			named_as(t, step->cert, step->depth, name, sizeof(name));
			phrase_add(account, sizeof(account), 1, P_PIECES, P_LIBRARY_SAYS, name, step->words);
		}
	}
	ocsp_pieces(&t->ocsp, account, sizeof(account));
	if (account[0] != '\0')
		phrase_say(out, size, P_HANDSHAKE_FAILED, account);
}
