/* SPDX-License-Identifier: ISC */
/*
 * The TLS adapter for a libldap built with GnuTLS.  libldap's session
 * record (tls_g.c) starts with its gnutls_session_t, and it leaves the
 * session's user pointer alone: the connection is kept there.  The verify
 * output function gets no session, so it finds its connection in the record.
 */
#include <stdio.h>
#include <string.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "phrases.h"
#include "text.h"
#include "tls_gnutls.h"
#include "watch.h"

/* The verification's status bits the rules have words of their own for. */
static const struct status_fault {
	unsigned int status;
	unsigned int fault;
} status_faults[] = {
	{ GNUTLS_CERT_SIGNER_NOT_FOUND, FAULT_ISSUER_UNKNOWN },
	{ GNUTLS_CERT_EXPIRED, FAULT_EXPIRED },
	{ GNUTLS_CERT_NOT_ACTIVATED, FAULT_NOT_YET_VALID },
	{ GNUTLS_CERT_INSECURE_ALGORITHM, FAULT_INSECURE },
	{ GNUTLS_CERT_INVALID, 0 },	/* said with each of the others */
};

static gnutls_session_t
session_of(const struct connection *c)
{
	return *(gnutls_session_t *)c->session.tls_session;
}

/* The connection whose handshake runs now, for the callback that gets no session. */
static struct connection *
handshaking(void)
{
	struct connection *c = watch_current();

	return c != NULL && c->session.tls_session != NULL ? c : NULL;
}

/* GnuTLS's words for bits, without its final full stop. */
static void
status_words(unsigned int bits, char *out, size_t size)
{
	gnutls_datum_t words = { NULL, 0 };

	out[0] = '\0';
	if (bits == 0 ||
	    gnutls_certificate_verification_status_print(bits, GNUTLS_CRT_X509, &words, 0) != 0)
		return;
	snprintf(out, size, "%.*s", (int)words_length((const char *)words.data, words.size),
	    (const char *)words.data);
	gnutls_free(words.data);
}

/* Which of a step's certificate and its issuer holds a fault GnuTLS told on the step. */
enum holder { HELD_OWN, HELD_ISSUER, HELD_EITHER };

/*
 * GnuTLS checks the issuer's basicConstraints and keyUsage where it signs,
 * and tells a path length exceeded there too, which may be any CA's above;
 * it checks the critical extensions of either.  The certificates' own
 * parts place the fault where they can.
 */
static enum holder
holder_of(const struct tls_part *t, const struct path_step *step, unsigned int bit)
{
	const struct cert_facts *issuer = step->issuer >= 0 ? &t->certs[step->issuer] : NULL;
	int own_odd = step->cert >= 0 && t->certs[step->cert].odd_critical;

	if (issuer == NULL)
		return HELD_OWN;
	switch (bit) {
	case GNUTLS_CERT_SIGNER_NOT_CA:
		return HELD_ISSUER;
	case GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE:
		return issuer->no_cert_sign ? HELD_ISSUER : HELD_EITHER;
	case GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS:
		if (step->cert >= 0 && own_odd != issuer->odd_critical)
			return own_odd ? HELD_OWN : HELD_ISSUER;
		return HELD_EITHER;
	default:
		return HELD_OWN;
	}
}

/* What GnuTLS may take for an insecure algorithm at a step: the signature, either key. */
static unsigned int
insecure_parts(const struct tls_part *t, const struct path_step *step)
{
	unsigned int parts = 0;

	if (step->cert >= 0 && t->certs[step->cert].signature_insecure)
		parts |= INSECURE_SIGNATURE;
	if (step->cert >= 0 && t->certs[step->cert].key_refused[0] != '\0')
		parts |= INSECURE_KEY;
	if (step->issuer >= 0 && t->certs[step->issuer].key_refused[0] != '\0')
		parts |= INSECURE_ISSUER_KEY;
	return parts;
}

/*
 * The faults of status, each on the certificate that holds it; the bits
 * that have no words of the rules' in GnuTLS's, by who holds them.
 */
static void
judge_step(const struct tls_part *t, struct path_step *step, unsigned int status)
{
	unsigned int rest = status, held[3] = { 0, 0, 0 }, bit;
	size_t i;

	step->faults = 0;
	for (i = 0; i < sizeof(status_faults) / sizeof(status_faults[0]); i++)
		if (status & status_faults[i].status) {
			step->faults |= status_faults[i].fault;
			rest &= ~status_faults[i].status;
		}
	step->insecure = (status & GNUTLS_CERT_INSECURE_ALGORITHM) ? insecure_parts(t, step) : 0;
	/* Where no part of theirs is insecure, GnuTLS's words on both. */
	if ((step->faults & FAULT_INSECURE) && step->insecure == 0) {
		step->faults &= ~FAULT_INSECURE;
		held[HELD_EITHER] |= GNUTLS_CERT_INSECURE_ALGORITHM;
	}
	for (bit = 1; bit != 0; bit <<= 1)
		if (rest & bit)
			held[holder_of(t, step, bit)] |= bit;
	step->faults |= (held[HELD_OWN] != 0 ? FAULT_OTHER : 0) |
	    (held[HELD_ISSUER] != 0 ? FAULT_ISSUERS : 0) | (held[HELD_EITHER] != 0 ? FAULT_EITHER : 0);
	status_words(held[HELD_OWN], step->words, sizeof(step->words));
	status_words(held[HELD_ISSUER], step->issuer_words, sizeof(step->issuer_words));
	status_words(held[HELD_EITHER], step->either_words, sizeof(step->either_words));
}

static int
version_of(gnutls_session_t session)
{
	switch (gnutls_protocol_get_version(session)) {
	case GNUTLS_TLS1_3:
		return TLS_VERSION_1_3;
	case GNUTLS_TLS1_2:
		return TLS_VERSION_1_2;
	default:
		return TLS_VERSION_1_2 - 1;
	}
}

/* GnuTLS numbers handshake messages as the protocol does. */
static int
handshake_seen(gnutls_session_t session, unsigned int type, unsigned when, unsigned int incoming,
    const gnutls_datum_t *message)
{
	struct connection *c = (struct connection *)gnutls_session_get_ptr(session);

	(void)when;
	if (c != NULL)
		handshake_message(&c->handshake, (int)type, !incoming, message->data,
		    message->size, version_of(session));
	return 0;
}

static int
slot_of(struct tls_part *t, gnutls_x509_crt_t crt)
{
	gnutls_datum_t der = { NULL, 0 };
	int at = -1;

	if (crt != NULL && gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0)
		at = cert_slot(t, der.data, der.size, gnutls_read_certificate);
	gnutls_free(der.data);
	return at;
}

/* Called by GnuTLS for each certificate of the path, as libldap verifies. */
static int
path_step(gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer, gnutls_x509_crl_t crl,
    unsigned int status)
{
	struct connection *c = handshaking();
	struct path_step *step;

	(void)crl;
	if (status == 0 || c == NULL || c->tls.step_count == RECORD_STEPS)
		return 0;
	step = &c->tls.steps[c->tls.step_count++];
	step->cert = slot_of(&c->tls, cert);
	step->issuer = slot_of(&c->tls, issuer);
	step->library_status = status;
	step->depth = -1;
	judge_step(&c->tls, step, status);
	return 0;
}

/* Above TLS a read fails with GnuTLS's code. */
static void
read_failed(struct connection *c, long code)
{
	if (code == GNUTLS_E_FATAL_ALERT_RECEIVED)
		handshake_alert(&c->handshake, (int)gnutls_alert_get(session_of(c)));
}

static void
started(struct connection *c)
{
	gnutls_session_t session = session_of(c);

	gnutls_session_set_ptr(session, c);
	gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST,
	    handshake_seen);
	gnutls_session_set_verify_output_function(session, path_step);
}

static void
keep_chain(struct connection *c)
{
	unsigned int size = 0, i;
	const gnutls_datum_t *sent = gnutls_certificate_get_peers(session_of(c), &size);
	int at;

	for (i = 0; sent != NULL && i < size && i < RECORD_CHAIN; i++) {
		if ((at = cert_slot(&c->tls, sent[i].data, sent[i].size, gnutls_read_certificate)) < 0)
			break;
		c->tls.chain[c->tls.chain_length++] = at;
	}
}

static int
failed(struct connection *c, const char *words)
{
	const char *fatal = gnutls_strerror(GNUTLS_E_FATAL_ALERT_RECEIVED);
	size_t length = strlen(words);
	unsigned int status = 0, rest, i;
	int rc;

	if (c->tls.chain_length == 0)
		keep_chain(c);
	/*
	 * GnuTLS may try a second path and keep the first one's outcome: ask
	 * once more, on the same session, what libldap was told; only that
	 * holds of each step.  The stapled OCSP answer is judged apart from
	 * the path, and told only in that outcome.
	 */
	if (c->tls.chain_length > 0) {
		gnutls_session_set_verify_output_function(session_of(c), NULL);
		/* libldap verifies after a handshake that ended, not after one that failed. */
		if ((rc = gnutls_certificate_verify_peers2(session_of(c), &status)) < 0) {
			status = 0;
			if (handshake_done(c))
				gnutls_unverified(c, rc);
		}
		c->tls.verify_failed = status != 0;
		for (i = 0; i < c->tls.step_count; i++)
			judge_step(&c->tls, &c->tls.steps[i], c->tls.steps[i].library_status & status);
		rest = gnutls_ocsp_facts(c, status);
		/* A revocation by LDAPTLS_CRLFILE is the path's, told on its step. */
		for (i = 0; i < c->tls.step_count; i++)
			rest &= ~c->tls.steps[i].library_status;
		status_words(rest, c->tls.ocsp.words, sizeof(c->tls.ocsp.words));
		if (c->tls.ocsp.words[0] != '\0')
			c->tls.ocsp.faults |= OCSP_OTHER;
	}
	if (gnutls_certificate_client_get_request_status(session_of(c)))
		handshake_request_seen(&c->handshake);
	if (length > 0 && strncmp(fatal, words, length) == 0 &&
	    (fatal[length] == '\0' || strcmp(fatal + length, ".") == 0))
		read_failed(c, GNUTLS_E_FATAL_ALERT_RECEIVED);
	/* What GnuTLS says of a code it has no words for. */
	return words[0] != '\0' && strcmp(words, gnutls_strerror(-1)) != 0;
}

static const char *
alert_name(int alert)
{
	return gnutls_alert_get_name((gnutls_alert_description_t)alert);
}

/*
 * GnuTLS takes a CA for an issuer by the names' DER, or else their text
 * with string types set aside (is_issuer): the facts' text, compared as
 * it is.  libldap loads no CA into GnuTLS unless it is told one: no
 * default trust.
 */
const struct tls_library tls_library = {
	"GnuTLS", started, failed, read_failed, gnutls_read_certificate, gnutls_name_text,
	gnutls_signed_by, NULL, gnutls_load_pem, gnutls_crl_refused, NULL, alert_name, NULL,
};
