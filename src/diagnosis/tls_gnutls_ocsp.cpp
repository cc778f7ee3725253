/* SPDX-License-Identifier: ISC */
/*
 * The OCSP answer a server stapled, as GnuTLS judged it.  GnuTLS checks
 * the staple of each certificate apart from the path and tells only a few
 * status bits, INVALID_OCSP_STATUS for several faults at once; the answer
 * itself, read again here in GnuTLS's own order, says which one it was.
 */
#include "tls_gnutls_ocsp.h"

#include <stdio.h>
#include <string.h>

#include <gnutls/gnutls.h>
#include <gnutls/ocsp.h>
#include <gnutls/x509.h>

/* RFC 7633's TLS feature: the certificate's holder must staple (status_request). */
#define FEATURE_STATUS_REQUEST 5

static const unsigned int ocsp_bits = GNUTLS_CERT_REVOKED | GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED |
    GNUTLS_CERT_INVALID_OCSP_STATUS | GNUTLS_CERT_MISSING_OCSP_STATUS;

static int
demands_staple(gnutls_x509_crt_t crt)
{
	gnutls_x509_tlsfeatures_t features;
	unsigned int i, feature;
	int demands = 0;

	if (gnutls_x509_tlsfeatures_init(&features) < 0)
		return 0;
	if (gnutls_x509_crt_get_tlsfeatures(crt, features, 0, NULL) == 0)
		for (i = 0; !demands && gnutls_x509_tlsfeatures_get(features, i, &feature) == 0; i++)
			demands = feature == FEATURE_STATUS_REQUEST;
	gnutls_x509_tlsfeatures_deinit(features);
	return demands;
}

/*
 * Whether the answer's signature holds as GnuTLS checks it: by the trusted
 * CAs of the session, or else directly by a CA certificate the server sent.
 */
static int
signer_taken(gnutls_session_t session, gnutls_ocsp_resp_t resp, const gnutls_x509_crt_t *sent,
    unsigned int count)
{
	gnutls_certificate_credentials_t credentials = NULL;
	gnutls_x509_trust_list_t trusted = NULL;
	unsigned int verdict = 1, i;

	if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, (void **)&credentials) == 0 &&
	    credentials != NULL) {
		gnutls_certificate_get_trust_list(credentials, &trusted);
		if (trusted != NULL && gnutls_ocsp_resp_verify(resp, trusted, &verdict, 0) == 0 &&
		    verdict == 0)
			return 1;
	}
	for (i = 1; i < count; i++)
		if (gnutls_ocsp_resp_verify_direct(resp, sent[i], &verdict, 0) == 0 && verdict == 0)
			return 1;
	return 0;
}

static void
note_responder(struct verdict_ocsp *o, gnutls_ocsp_resp_t resp)
{
	gnutls_datum_t dn = { NULL, 0 };

	if (gnutls_ocsp_resp_get_responder2(resp, &dn, 0) == 0 && dn.size < sizeof(o->responder)) {
		memcpy(o->responder, dn.data, dn.size);
		o->responder_length = dn.size;
	}
	gnutls_free(dn.data);
}

/* The faults of the answer stapled to crt, each of them a bit of status. */
static void
read_answer(struct verdict_ocsp *o, gnutls_session_t session, const gnutls_datum_t *answer,
    const gnutls_x509_crt_t *sent, unsigned int count, unsigned int status)
{
	gnutls_ocsp_resp_t resp;
	unsigned int cert_status = 0;
	time_t this_update, next_update, revoked;

	if (gnutls_ocsp_resp_init(&resp) < 0)
		return;
	if (gnutls_ocsp_resp_import(resp, answer) < 0 ||
	    gnutls_ocsp_resp_get_status(resp) != GNUTLS_OCSP_RESP_SUCCESSFUL)
		goto done;
	if (gnutls_ocsp_resp_check_crt(resp, 0, sent[0]) != 0) {
		if (status & GNUTLS_CERT_INVALID_OCSP_STATUS)
			o->faults |= TLS_OCSP_OTHER_CERTIFICATE;
	} else if (!signer_taken(session, resp, sent, count)) {
		if (status & GNUTLS_CERT_INVALID_OCSP_STATUS) {
			o->faults |= TLS_OCSP_SIGNER;
			note_responder(o, resp);
		}
	} else if (gnutls_ocsp_resp_get_single(resp, 0, NULL, NULL, NULL, NULL, &cert_status,
	    &this_update, &next_update, &revoked, NULL) == 0) {
		if (cert_status == GNUTLS_OCSP_CERT_REVOKED && (status & GNUTLS_CERT_REVOKED)) {
			o->faults |= TLS_OCSP_REVOKED;
			o->revoked_at = revoked;
		} else if (next_update != (time_t)-1 && next_update < time(NULL) &&
		    (status & GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED)) {
			o->faults |= TLS_OCSP_OUT_OF_DATE;
			o->next_update = next_update;
		}
	}
done:
	gnutls_ocsp_resp_deinit(resp);
}

/* The status bits each fault found stands for. */
static unsigned int
explained(unsigned int faults)
{
	unsigned int bits = 0;

	if (faults & TLS_OCSP_REVOKED)
		bits |= GNUTLS_CERT_REVOKED;
	if (faults & TLS_OCSP_OUT_OF_DATE)
		bits |= GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED;
	if (faults & (TLS_OCSP_OTHER_CERTIFICATE | TLS_OCSP_SIGNER))
		bits |= GNUTLS_CERT_INVALID_OCSP_STATUS;
	if (faults & TLS_OCSP_MISSING)
		bits |= GNUTLS_CERT_MISSING_OCSP_STATUS;
	return bits;
}

unsigned int
tls_gnutls_ocsp(struct verdict_connection *c, unsigned int status)
{
	gnutls_session_t session = (gnutls_session_t)c->session;
	struct verdict_ocsp *o = &c->ocsp;
	const gnutls_datum_t *peers;
	gnutls_x509_crt_t sent[VERDICT_CHAIN] = {};
	gnutls_datum_t answer = { NULL, 0 };
	unsigned int size = 0, count = 0;

	memset(o, 0, sizeof(*o));
	if ((status & ocsp_bits) == 0 || (peers = gnutls_certificate_get_peers(session, &size)) == NULL)
		return status & ocsp_bits;
	for (; count < size && count < VERDICT_CHAIN; count++)
		if (gnutls_x509_crt_init(&sent[count]) < 0 ||
		    gnutls_x509_crt_import(sent[count], &peers[count], GNUTLS_X509_FMT_DER) < 0) {
			if (sent[count] != NULL)
				gnutls_x509_crt_deinit(sent[count]);
			break;
		}
	/* Of the server's own certificate only: a staple of a CA's is not told apart. */
	if (count > 0 && gnutls_ocsp_status_request_get(session, &answer) == 0)
		read_answer(o, session, &answer, sent, count, status);
	else if (count > 0 && (status & GNUTLS_CERT_MISSING_OCSP_STATUS) && demands_staple(sent[0]))
		o->faults |= TLS_OCSP_MISSING;
	while (count > 0)
		gnutls_x509_crt_deinit(sent[--count]);
	return status & ocsp_bits & ~explained(o->faults);
}
