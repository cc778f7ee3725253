/* SPDX-License-Identifier: ISC */
/*
 * What the rules need of the library and of the trust files, gathered
 * once for each connection at the failure.
 */
#include "rules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libldap_lines.h"
#include "phrases.h"
#include "tls.h"

/* The most certificates of a CA file looked at; a larger bundle is not judged. */
#define TRUST_FILE_MOST 1024

/* The CA names of the server's certificate request, quoted, joined by " or ". */
static void
requested_cas(const struct handshake_part *h, struct text *out)
{
	struct fact_text dn;
	size_t at = 0, length;

	memset(&dn, 0, sizeof(dn));
	while (at + 2 <= h->request_cas_length) {
		length = (size_t)h->request_cas[at] << 8 | h->request_cas[at + 1];
		if (at + 2 + length > h->request_cas_length)
			break;
		if (tls_library.name_text(h->request_cas + at + 2, length, &dn)) {
			text_piece(out, P_NAMES_OR, P_QUOTE_MARK);
			fact_quote(&dn, out);
			text_add(out, P_QUOTE_MARK);
		}
		fact_free(&dn);
		at += 2 + length;
	}
}

static int
wants_twin(const struct path_step *step)
{
	return step->cert >= 0 && (step->faults & (FAULT_ISSUER_UNKNOWN | FAULT_OTHER));
}

/*
 * For each such step: whether the CA file names a CA as its issuer, and
 * none of that name signed it, another key.  By name alone: a key
 * identifier that differs is the very fault.
 */
static void
find_twins(const struct connection *c, const char *cafile, struct evidence *e)
{
	unsigned char *ders[TRUST_FILE_MOST];
	size_t sizes[TRUST_FILE_MOST];
	struct cert_facts trusted;
	int named[RECORD_STEPS] = { 0 }, signer[RECORD_STEPS] = { 0 };
	unsigned int count, i, j;

	for (j = 0; j < c->tls.step_count && !wants_twin(&c->tls.steps[j]); j++)
		continue;
	if (j == c->tls.step_count || cafile == NULL)
		return;
	count = tls_library.load_pem(cafile, ders, sizes, TRUST_FILE_MOST);
	for (i = 0; i < count; i++) {
		memset(&trusted, 0, sizeof(trusted));
		trusted.der = ders[i];
		trusted.der_size = sizes[i];
		/* One that cannot be read judges no step. */
		j = tls_library.read_certificate(ders[i], sizes[i], &trusted) ? 0 : c->tls.step_count;
		for (; j < c->tls.step_count; j++) {
			const struct path_step *step = &c->tls.steps[j];

			if (!wants_twin(step) || !cert_issuer_named(&c->tls.certs[step->cert], &trusted,
			    tls_library.same_issuer_name))
				continue;
			if (!named[j])
				fact_set(&e->twins[j], trusted.subject.bv.bv_val, trusted.subject.bv.bv_len);
			named[j] = 1;
			/* A key the library cannot use shows no signature false. */
			signer[j] |= trusted.key_refused[0] != '\0' ||
			    tls_library.signed_by(&c->tls.certs[step->cert], &trusted);
			/* Its authority key identifier names this very key: a signature spoilt, not another key. */
			e->twin_key_named[j] |= fact_same(&c->tls.certs[step->cert].authority_key_id,
			    &trusted.subject_key_id) || (!trusted.subject_key_id.present &&
			    tls_library.names_key != NULL && tls_library.names_key(&c->tls.certs[step->cert], &trusted));
		}
		cert_facts_release(&trusted);	/* ders[i] with it */
	}
	/* A bundle cut short may hold the signer past the cut. */
	for (j = 0; j < c->tls.step_count; j++)
		e->twins[j].present = named[j] && !signer[j] && count < TRUST_FILE_MOST;
}

void
evidence_gather(const struct record *r, const struct connection *c, const struct settings *s,
    struct evidence *e)
{
	const struct bounded_wait *w = bounded_wait_last();

	memset(e, 0, sizeof(*e));
	/* libldap ends an answer's wait, whoever kept it, on the connection it kept. */
	if (w != NULL) {
		e->wait = *w;
		e->answer_wait_ended = w->stage == WAIT_ANSWER && s->last_error == LDAP_TIMEOUT &&
		    r->connection_count > 0 && c == r->connections[r->connection_count - 1];
	}
	e->alert_name = c->handshake.alert >= 0 ?
	    alert_text(c->handshake.alert, tls_library.alert_name(c->handshake.alert)) : "";
	requested_cas(&c->handshake, &e->requested_cas);
	cert_sent_issuers(&c->tls, tls_library.same_issuer_name, e->sent_issuers);
	find_twins(c, s->files[USE_CA_FILE].path, e);
	e->empty_ca_file = libldap_line(r->log, LINE_EMPTY_CA_FILE, NULL) != NULL;
	e->empty_ca_dir = libldap_line(r->log, LINE_EMPTY_CA_DIR, NULL) != NULL;
}

void
evidence_release(struct evidence *e)
{
	int j;

	text_free(&e->requested_cas);
	for (j = 0; j < RECORD_STEPS; j++)
		fact_free(&e->twins[j]);
}
