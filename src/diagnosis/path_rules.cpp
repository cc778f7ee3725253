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

/* What a file is, by what libldap wanted of it, in words. */
static const struct form_row {
	int use;		/* -1 for any */
	enum file_form form;
	const char *words;
} form_rows[] = {
	{ -1, FORM_MISSING, P_FORM_MISSING },
	{ USE_CA_DIR, FORM_NOT_DIRECTORY, P_FORM_NOT_DIRECTORY },
	{ USE_CA_FILE, FORM_DIRECTORY, P_FORM_DIRECTORY_OF_CAS },
	{ -1, FORM_DIRECTORY, P_FORM_DIRECTORY },
	{ USE_CA_FILE, FORM_DER_CERTIFICATE, P_FORM_DER_CERTIFICATE },
	{ USE_CERTIFICATE, FORM_DER_CERTIFICATE, P_FORM_DER_CERTIFICATE },
	{ USE_CRL, FORM_DER, P_FORM_DER },
	{ USE_KEY, FORM_ENCRYPTED_KEY, P_FORM_ENCRYPTED_KEY },
	{ USE_KEY, FORM_DER_KEY, P_FORM_DER_KEY },
	{ USE_KEY, FORM_CERTIFICATE, P_FORM_CERTIFICATE },
	{ -1, FORM_KEY, P_FORM_KEY },
	{ -1, FORM_PKCS7, P_FORM_PKCS7 },
	{ -1, FORM_PKCS12, P_FORM_PKCS12 },
	{ -1, FORM_LOOP, P_FORM_LOOP },
	/* an empty CA file is one libldap found no certificate in, as it says */
	{ USE_CERTIFICATE, FORM_EMPTY, P_FORM_EMPTY },
	{ USE_KEY, FORM_EMPTY, P_FORM_EMPTY },
};

/* The faults of the stapled OCSP answer, in the order they are told. */
static const unsigned int ocsp_faults[] = {
	OCSP_REVOKED, OCSP_OUT_OF_DATE, OCSP_OTHER_CERTIFICATE, OCSP_SIGNER, OCSP_MISSING, OCSP_OTHER,
};

/* How a certificate that is not trusted stands. */
enum untrusted { SELF_SIGNED_OWN, SELF_SIGNED_CA, ISSUER_NOT_FOUND, ISSUER_SENT_SELF_SIGNED,
    ISSUER_SENT };

/* What has been told of which certificate: a fault is told once for each. */
enum told_kind { TOLD_UNTRUSTED, TOLD_TWIN, TOLD_EXPIRED, TOLD_NOT_YET_VALID, TOLD_INSECURE,
    TOLD_WORDS };
#define TOLD_MOST (RECORD_STEPS * 8)

/* The account being made of one path. */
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

const char *
form_text(const struct settings *s, enum file_use use)
{
	enum file_form form = s->files[use].form;
	size_t i;

	for (i = 0; i < sizeof(form_rows) / sizeof(form_rows[0]); i++)
		if ((form_rows[i].use < 0 || form_rows[i].use == (int)use) && form_rows[i].form == form)
			return form_rows[i].words;
	return "";
}

static void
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
	size_t kept = text->length < sizeof(text->bytes) ? text->length : sizeof(text->bytes);

	if (!text->present)
		text_add(out, "?");
	else
		text_quote(out, text->bytes, kept, QUOTED);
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

/* How a certificate is named: the server's own, one it sent, or a trusted CA. */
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
	const struct fact_text *twin = &a->e->twins[i];
	int sent = crt->self_signed ? -1 : a->e->sent_issuers[step->cert];
	struct text dn = TEXT_EMPTY;
	enum untrusted how;

	/* A trusted CA of its issuer's name that did not sign it is the fault. */
	if (!crt->self_signed && sent < 0 && twin->present) {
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

/* Which of a certificate and its issuer is out of date, with the date. */
static void
dated(struct account *a, int cert, int depth)
{
	struct text name = TEXT_EMPTY;
	char when[DATE_TEXT];

	if (cert < 0)
		return;
	named_as(a->t, cert, depth, &name);
	if (cert_dated(&a->t->certs[cert], a->s->now, 1, when) && first_time(a, cert, TOLD_EXPIRED, NULL))
		text_piece(&a->text, P_PIECES, P_EXPIRED, text_of(&name), when);
	if (cert_dated(&a->t->certs[cert], a->s->now, 0, when) &&
	    first_time(a, cert, TOLD_NOT_YET_VALID, NULL))
		text_piece(&a->text, P_PIECES, P_NOT_YET_VALID, text_of(&name), when);
	text_free(&name);
}

static void
out_of_date(struct account *a, int i)
{
	const struct path_step *step = &a->t->steps[i];

	dated(a, step->cert, step->depth);
	dated(a, step->issuer, step->depth < 0 ? -1 : step->depth + 1);
}

static void
insecure(struct account *a, int i)
{
	const struct path_step *step = &a->t->steps[i];
	struct text name = TEXT_EMPTY;

	if (step->cert < 0 || !first_time(a, step->cert, TOLD_INSECURE, NULL))
		return;
	named_as(a->t, step->cert, step->depth, &name);
	text_piece(&a->text, P_PIECES, P_INSECURE, text_of(&name), a->t->certs[step->cert].signature);
	text_free(&name);
}

/* A signature that does not verify, in the library's words: by whom. */
static void
library_says(struct account *a, int i)
{
	const struct path_step *step = &a->t->steps[i];
	struct text name = TEXT_EMPTY;

	if (a->e->twins[i].present) {
		twin_piece(a, step, &a->e->twins[i]);
		return;
	}
	if (step->words[0] == '\0' || !first_time(a, step->cert, TOLD_WORDS, step->words))
		return;
	named_as(a->t, step->cert, step->depth, &name);
	text_piece(&a->text, P_PIECES, P_LIBRARY_SAYS, text_of(&name), step->words);
	text_free(&name);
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
};

/* A fault of the stapled answer; 0 where what it quotes is not there. */
static void
ocsp_piece(struct text *out, const struct ocsp_facts *o, unsigned int fault)
{
	struct text responder = TEXT_EMPTY;
	char when[DATE_TEXT];

	switch (fault) {
	case OCSP_REVOKED:
		format_time(o->revoked_at, when);
		text_piece(out, P_PIECES, P_OCSP_REVOKED, when);
		break;
	case OCSP_OUT_OF_DATE:
		format_time(o->next_update, when);
		text_piece(out, P_PIECES, P_OCSP_OUT_OF_DATE, when);
		break;
	case OCSP_OTHER_CERTIFICATE:
		text_piece(out, P_PIECES, P_OCSP_OTHER_CERTIFICATE);
		break;
	case OCSP_SIGNER:
		if (!o->responder.present) {
			text_piece(out, P_PIECES, P_OCSP_SIGNER);
			break;
		}
		fact_quote(&o->responder, &responder);
		text_piece(out, P_PIECES, P_OCSP_SIGNER_NAMED, text_of(&responder));
		text_free(&responder);
		break;
	case OCSP_MISSING:
		text_piece(out, P_PIECES, P_OCSP_MISSING);
		break;
	case OCSP_OTHER:
		if (o->words[0] != '\0')
			text_piece(out, P_PIECES, P_OCSP_WORDS, o->words);
		break;
	}
}

/* "trusted CAs : ...", where libldap took the trusted CAs from. */
static void
trust_text(const struct settings *s, const struct evidence *e, struct text *out)
{
	const char *file = s->files[USE_CA_FILE].path, *dir = s->files[USE_CA_DIR].path;
	const char *file_says = "", *dir_says = "";

	if (file != NULL && e->empty_ca_file)
		file_says = form_text(s, USE_CA_FILE)[0] != '\0' ? form_text(s, USE_CA_FILE) : P_FOUND_NONE;
	/* A library may say nothing of a directory it cannot open: what it is tells. */
	if (dir != NULL)
		dir_says = form_text(s, USE_CA_DIR)[0] != '\0' || !e->empty_ca_dir ?
		    form_text(s, USE_CA_DIR) : P_FOUND_NONE;
	if (file == NULL && dir == NULL && s->default_trust[0] != '\0')
		text_add(out, P_TRUSTED_CAS "%s", s->default_trust);
	else if (file == NULL && dir == NULL)
		text_add(out, P_NO_TRUSTED_CA);
	else
		text_add(out, P_TRUSTED_CAS "%s%s%s%s%s", file != NULL ? file : "", file_says,
		    file != NULL && dir != NULL ? P_AND : "", dir != NULL ? dir : "", dir_says);
}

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
	for (j = 0; j < sizeof(ocsp_faults) / sizeof(ocsp_faults[0]); j++)
		if (t->ocsp.faults & ocsp_faults[j])
			ocsp_piece(&a.text, &t->ocsp, ocsp_faults[j]);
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
