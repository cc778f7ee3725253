/* SPDX-License-Identifier: ISC */
/*
 * A verification GnuTLS could not make: gnutls_certificate_verify_peers2
 * fails before any verdict on a certificate it cannot import, or a chain
 * past its depth.  The certificates' parts are read here with liblber,
 * where GnuTLS will not read them.
 */
#include <stdio.h>
#include <string.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <lber.h>

#include "text.h"
#include "tls_gnutls.h"

/*
 * GnuTLS's own depth, DEFAULT_MAX_VERIFY_DEPTH: libldap sets no limits on
 * its credentials, and a chain sent longer fails the call with
 * GNUTLS_E_CONSTRAINT_ERROR before anything is verified.
 */
#define GNUTLS_VERIFY_DEPTH 16

/* An AlgorithmIdentifier's algorithm in GnuTLS's name, or as its OID. */
static void
algorithm_name(const struct berval *identifier, char *out, size_t size)
{
	struct berval in = *identifier, oid;
	char dotted[64];
	struct berval text = { sizeof(dotted) - 1, dotted };
	BerElement *ber = ber_init(&in);
	const char *name;

	out[0] = '\0';
	if (ber != NULL && ber_get_stringbv(ber, &oid, LBER_BV_NOTERM) == 0x06 &&
	    ber_decode_oid(&oid, &text) == 0) {
		dotted[text.bv_len] = '\0';
		name = gnutls_sign_get_name((gnutls_sign_algorithm_t)gnutls_oid_to_sign(dotted));
		snprintf(out, size, "%s", name != NULL ? name : dotted);
	}
	if (ber != NULL)
		ber_free(ber, 1);
}

/*
 * The parts of a certificate: Certificate ::= SEQUENCE { tbsCertificate
 * SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
 * validity, subject, subjectPublicKeyInfo, [1] [2] unique IDs OPTIONAL,
 * [3] extensions OPTIONAL }, signatureAlgorithm, signature }.
 */
static void
read_parts(const unsigned char *der, size_t size, struct unverified_facts *u)
{
	struct berval bytes = { size, (char *)der }, tbs, inner, outer, subject, skipped;
	BerElement *ber = ber_init(&bytes), *in = NULL;
	ber_len_t length;
	ber_int_t version = 0;
	int ok, i;

	ok = ber != NULL && ber_skip_tag(ber, &length) != LBER_ERROR &&
	    ber_skip_element(ber, &tbs) != LBER_ERROR && ber_skip_element(ber, &outer) != LBER_ERROR &&
	    (in = ber_init(&tbs)) != NULL;
	if (ok && ber_peek_tag(in, &length) == 0xa0)
		ok = ber_skip_tag(in, &length) != LBER_ERROR && ber_get_int(in, &version) != LBER_ERROR;
	ok = ok && ber_skip_element(in, &skipped) != LBER_ERROR &&	/* serialNumber */
	    ber_skip_element(in, &inner) != LBER_ERROR;
	for (i = 0; ok && i < 2; i++)	/* issuer, validity */
		ok = ber_skip_element(in, &skipped) != LBER_ERROR;
	if (ok && ber_skip_raw(in, &subject) != LBER_ERROR) {
		u->version = version + 1;
		(void)gnutls_name_text((const unsigned char *)subject.bv_val, subject.bv_len, &u->subject);
		algorithm_name(&inner, u->inner, sizeof(u->inner));
		algorithm_name(&outer, u->outer, sizeof(u->outer));
		while (ber_peek_tag(in, &length) != LBER_DEFAULT && !u->extensions)
			u->extensions = ber_skip_element(in, &skipped) == 0xa3;
	}
	if (in != NULL)
		ber_free(in, 1);
	if (ber != NULL)
		ber_free(ber, 1);
}

void
gnutls_unverified(struct connection *c, int code)
{
	struct unverified_facts *u = &c->tls.unverified;
	const gnutls_datum_t *sent = gnutls_certificate_get_peers(*(gnutls_session_t *)c->session.tls_session,
	    &u->sent);
	const char *words = gnutls_strerror(code);
	gnutls_x509_crt_t crt;
	unsigned int i;
	int rc = 0;

	snprintf(u->words, sizeof(u->words), "%.*s", (int)words_length(words, strlen(words)), words);
	u->unread = -1;
	if (code == GNUTLS_E_CONSTRAINT_ERROR && u->sent > GNUTLS_VERIFY_DEPTH)
		u->most = GNUTLS_VERIFY_DEPTH;
	/* The first it cannot read with that very code is the one that failed the call. */
	for (i = 0; sent != NULL && i < u->sent && u->unread < 0 && rc >= 0; i++) {
		if ((rc = gnutls_x509_crt_init(&crt)) < 0)
			break;
		if ((rc = gnutls_x509_crt_import(crt, &sent[i], GNUTLS_X509_FMT_DER)) == code) {
			u->unread = (int)i;
			read_parts(sent[i].data, sent[i].size, u);
		}
		gnutls_x509_crt_deinit(crt);
	}
}
