/* SPDX-License-Identifier: ISC */
/*
 * Certificates, trust files and stapled OCSP answers, read with GnuTLS as
 * libldap's GnuTLS session reads them.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gnutls/gnutls.h>
#include <gnutls/ocsp.h>
#include <gnutls/x509.h>
#include <lber.h>

#include "phrases.h"
#include "text.h"
#include "tls_gnutls.h"

/* RFC 7633's TLS feature: the certificate's holder must staple (status_request). */
#define FEATURE_STATUS_REQUEST 5

// Copies a datum GnuTLS allocated into text only when rc is 0, then frees it whatever rc was. The
// caller can therefore hand the same datum to the next getter, as gnutls_read_certificate does for
// the subject and then the issuer.
static void
keep_datum(struct fact_text *text, int rc, gnutls_datum_t *d)
{
	if (rc == 0)
		fact_set(text, d->data, d->size);
	gnutls_free(d->data);
	// Nulling the pointer keeps a reused datum from still pointing at memory that was just freed.
	d->data = NULL;
}

/*
 * GnuTLS's chain verification is no test of a signature: a certificate
 * that is itself in the list it is checked against passes unsigned.
 */
static int
signed_by_key_of(gnutls_x509_crt_t crt, const unsigned char *der, size_t size,
    gnutls_x509_crt_t signer)
{
	// Splits the certificate's own DER with liblber into the tbsCertificate bytes and the
	// signature BIT STRING. It then asks signer's key to verify them under crt's signature
	// algorithm. GNUTLS_VERIFY_ALLOW_BROKEN lets a weak algorithm still be checked, since weakness
	// is recorded apart in signature_insecure. The result is 0 on any parse failure.
	struct berval bytes = { size, (char *)der }, tbs, algorithm, bits;
	gnutls_datum_t signed_part, signature;
	BerElement *ber = ber_init(&bytes);
	ber_len_t length;
	int ok = 0;

	/* Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature BIT STRING } */
	if (ber != NULL && ber_skip_tag(ber, &length) != LBER_ERROR &&
	    ber_skip_raw(ber, &tbs) != LBER_ERROR && ber_skip_element(ber, &algorithm) != LBER_ERROR &&
	    ber_get_stringbv(ber, &bits, LBER_BV_NOTERM) != LBER_ERROR &&
	    bits.bv_len > 1 && bits.bv_val[0] == 0) {	/* no unused bits */
		// ber_skip_raw kept tbsCertificate with its tag and length, which is exactly what the
		// signature covers. The BIT STRING's first byte is its unused-bit count, so a 257-byte
		// value yields a 256-byte signature.
		signed_part.data = (unsigned char *)tbs.bv_val;
		signed_part.size = (unsigned int)tbs.bv_len;
		signature.data = (unsigned char *)bits.bv_val + 1;
		signature.size = (unsigned int)bits.bv_len - 1;
		ok = gnutls_x509_crt_verify_data2(signer, (gnutls_sign_algorithm_t)
		    gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_VERIFY_ALLOW_BROKEN,
		    &signed_part, &signature) >= 0;
	}
	if (ber != NULL)
		ber_free(ber, 1);
	return ok;
}

/*
 * With an oid, the subject's attribute at i; else the subjectAltName at
 * i.  0 past the last.
 */
static int
text_at(gnutls_x509_crt_t crt, const char *oid, unsigned int i, struct fact_text *text, int *type)
{
	// Asks twice: first with no buffer, to learn the length through GNUTLS_E_SHORT_MEMORY_BUFFER.
	// Any other first result, such as the end of the list, returns 0 and leaves *type untouched.
	// For subjectAltNames, *type receives the name's kind, which the getter returns.
	size_t length = 0;
	char *bytes;
	int rc = oid != NULL ? gnutls_x509_crt_get_dn_by_oid(crt, oid, i, 0, NULL, &length) :
	    gnutls_x509_crt_get_subject_alt_name(crt, i, NULL, &length, NULL);

	if (rc != GNUTLS_E_SHORT_MEMORY_BUFFER || (bytes = (char *)malloc(length + 1)) == NULL)
		return 0;
	rc = oid != NULL ? gnutls_x509_crt_get_dn_by_oid(crt, oid, i, 0, bytes, &length) :
	    gnutls_x509_crt_get_subject_alt_name(crt, i, bytes, &length, NULL);
	if (rc >= 0)
		fact_set(text, bytes, length);
	*type = rc;
	free(bytes);
	return rc >= 0;
}

/* The subjectAltNames libldap compares, of its kinds, and the last CN. */
static void
names_of(gnutls_x509_crt_t crt, struct cert_facts *f)
{
	unsigned int i;
	int type;

	// Stops at FACT_NAMES entries or at the first index that cannot be read. Names of kinds other
	// than DNS and IP are still stored, with kind 0, so that names and name_kinds stay paired by
	// index.
	for (i = 0; f->name_count < FACT_NAMES && text_at(crt, NULL, i, &f->names[f->name_count],
	    &type); i++)
		f->name_kinds[f->name_count++] = type == GNUTLS_SAN_DNSNAME ? NAME_DNS :
		    type == GNUTLS_SAN_IPADDRESS ? NAME_IP : 0;
	// Each CN read overwrites last_cn, so after the loop it holds the subject's last CN; with no
	// CN it stays as it was.
	for (i = 0; text_at(crt, GNUTLS_OID_X520_COMMON_NAME, i, &f->last_cn, &type); i++)
		continue;
}

/* Critical extensions every library reads: another one critical may be unknown to GnuTLS. */
static const char *const read_everywhere[] = {
	"2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.19", "2.5.29.30", "2.5.29.31", "2.5.29.32",
	"2.5.29.35", "2.5.29.36", "2.5.29.37", "2.5.29.54",
};

// Walks the extensions by index until GnuTLS reports an error past the last one. It returns 1 at
// the first critical extension whose OID is not in read_everywhere.
static int
odd_critical(gnutls_x509_crt_t crt)
{
	char oid[128];
	size_t length, j;
	unsigned int i, critical;
	int odd = 0;

	for (i = 0; !odd; i++) {
		// Reset on each pass because the call writes the OID's length back into it.
		length = sizeof(oid);
		if (gnutls_x509_crt_get_extension_info(crt, i, oid, &length, &critical) < 0)
			break;
		for (j = 0; critical && j < sizeof(read_everywhere) / sizeof(read_everywhere[0]) &&
		    strcmp(oid, read_everywhere[j]) != 0; j++)
			continue;
		// For a non-critical extension j stays 0, so it is never odd; for a critical one, j
		// reaches the table's size only when no OID matched.
		odd = critical && j == sizeof(read_everywhere) / sizeof(read_everywhere[0]);
	}
	return odd;
}

/*
 * Why GnuTLS takes the key of crt for an insecure algorithm, as its
 * verification does: a key it cannot read, or one below the low profile's
 * security (GnuTLS's default).  Empty where it takes the key.
 */
static void
key_refused(gnutls_x509_crt_t crt, char *out, size_t size)
{
	// An algorithm GnuTLS cannot identify gives its error text, trimmed by words_length. A
	// readable key whose size maps below GNUTLS_SEC_PARAM_LOW gives P_KEY_BITS, filled with the
	// algorithm's name and the bit count.
	unsigned int bits = 0;
	int pk = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
	const char *words;

	out[0] = '\0';
	if (pk < 0) {
		words = gnutls_strerror(pk);
		snprintf(out, size, "%.*s", (int)words_length(words, strlen(words)), words);
	} else if (gnutls_pk_bits_to_sec_param((gnutls_pk_algorithm_t)pk, bits) < GNUTLS_SEC_PARAM_LOW) {
		snprintf(out, size, P_KEY_BITS, gnutls_pk_get_name((gnutls_pk_algorithm_t)pk), bits);
	}
}

// Returns a handle that the caller must deinit, or NULL for a NULL der, a failed init or DER that
// GnuTLS rejects. A handle whose import failed is freed here.
static gnutls_x509_crt_t
import(const unsigned char *der, size_t size)
{
	gnutls_datum_t bytes = { (unsigned char *)der, (unsigned int)size };
	gnutls_x509_crt_t crt;

	if (der == NULL || gnutls_x509_crt_init(&crt) < 0)
		return NULL;
	if (gnutls_x509_crt_import(crt, &bytes, GNUTLS_X509_FMT_DER) < 0) {
		gnutls_x509_crt_deinit(crt);
		return NULL;
	}
	return crt;
}

// Returns 0 only when the DER does not import; otherwise it fills f and returns 1. Fields whose
// getters fail keep their earlier contents.
int
gnutls_read_certificate(const unsigned char *der, size_t size, struct cert_facts *f)
{
	gnutls_x509_crt_t crt = import(der, size);
	gnutls_datum_t dn = { NULL, 0 };
	unsigned char id[64];
	unsigned int usage = 0;
	size_t length;
	const char *signature;
	int algorithm;

	if (crt == NULL)
		return 0;
	algorithm = gnutls_x509_crt_get_signature_algorithm(crt);
	signature = gnutls_sign_get_name((gnutls_sign_algorithm_t)algorithm);
	keep_datum(&f->subject, gnutls_x509_crt_get_dn3(crt, &dn, 0), &dn);
	keep_datum(&f->issuer, gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0), &dn);
	names_of(crt, f);
	f->not_before_time = gnutls_x509_crt_get_activation_time(crt);
	f->not_after_time = gnutls_x509_crt_get_expiration_time(crt);
	cert_der_dates(f);
	snprintf(f->signature, sizeof(f->signature), "%s", signature != NULL ? signature : P_SOME_ALGORITHM);
	// id holds 64 bytes; a longer key ID fails the call and leaves the field unset. length is
	// reset before each call because the call overwrites it.
	length = sizeof(id);
	if (gnutls_x509_crt_get_authority_key_id(crt, id, &length, NULL) == 0)
		fact_set(&f->authority_key_id, id, length);
	length = sizeof(id);
	if (gnutls_x509_crt_get_subject_key_id(crt, id, &length, NULL) == 0)
		fact_set(&f->subject_key_id, id, length);
	// A matching issuer name alone is not taken as self-signed: the signature must also verify
	// under the certificate's own key.
	f->self_signed = gnutls_x509_crt_check_issuer(crt, crt) && signed_by_key_of(crt, der, size, crt);
	key_refused(crt, f->key_refused, sizeof(f->key_refused));
	// An algorithm GnuTLS cannot name (a negative value) is not marked insecure here.
	f->signature_insecure = algorithm >= 0 && !gnutls_sign_is_secure2((gnutls_sign_algorithm_t)algorithm,
	    GNUTLS_SIGN_FLAG_SECURE_FOR_CERTS);
	// Set only when the key usage is read and lacks keyCertSign.
	f->no_cert_sign = gnutls_x509_crt_get_key_usage(crt, &usage, NULL) >= 0 &&
	    !(usage & GNUTLS_KEY_KEY_CERT_SIGN);
	f->odd_critical = odd_critical(crt);
	gnutls_x509_crt_deinit(crt);
	return 1;
}

// Formats a DER-encoded Name as GnuTLS's DN text; on failure it returns 0 and leaves text
// unchanged.
int
gnutls_name_text(const unsigned char *der, size_t size, struct fact_text *text)
{
	gnutls_datum_t name = { (unsigned char *)der, (unsigned int)size }, dn = { NULL, 0 };
	int rc = gnutls_x509_rdn_get2(&name, &dn, 0);

	keep_datum(text, rc, &dn);
	return rc == 0;
}

// Rebuilds both certificates from their stored DER; if either fails to import, the answer is 0.
int
gnutls_signed_by(const struct cert_facts *crt, const struct cert_facts *signer)
{
	gnutls_x509_crt_t one = import(crt->der, crt->der_size);
	gnutls_x509_crt_t other = import(signer->der, signer->der_size);
	int ok = one != NULL && other != NULL && signed_by_key_of(one, crt->der, crt->der_size, other);

	gnutls_x509_crt_deinit(one);	/* it takes a null one */
	gnutls_x509_crt_deinit(other);
	return ok;
}

// Returns the number of DER copies stored in ders and sizes, at most max. Certificates past max,
// or ones whose export fails, are skipped but still freed. The copies belong to the caller.
unsigned int
gnutls_load_pem(const char *path, unsigned char **ders, size_t *sizes, unsigned int max)
{
	gnutls_datum_t pem = { NULL, 0 }, exported;
	gnutls_x509_crt_t *list = NULL;
	unsigned int count = 0, i, loaded = 0;

	if (gnutls_load_file(path, &pem) < 0)
		return 0;
	/* What gnutls_certificate_set_x509_trust_file takes from the file. */
	if (gnutls_x509_crt_list_import2(&list, &count, &pem, GNUTLS_X509_FMT_PEM, 0) < 0)
		count = 0;
	for (i = 0; i < count; i++) {
		exported.data = NULL;
		// exported.data was reset above, so the gnutls_free below is harmless when the export is
		// skipped.
		if (loaded < max && gnutls_x509_crt_export2(list[i], GNUTLS_X509_FMT_DER, &exported) == 0 &&
		    (ders[loaded] = der_copy(exported.data, exported.size)) != NULL)
			sizes[loaded++] = exported.size;
		gnutls_free(exported.data);
		gnutls_x509_crt_deinit(list[i]);
	}
	gnutls_free(list);
	gnutls_free(pem.data);
	return loaded;
}

// Loads the CRL file into throwaway credentials. It returns 1 with GnuTLS's error text, trimmed,
// in out when the load fails. It returns 0, leaving out untouched, when the file loads or the
// credentials cannot be allocated.
int
gnutls_crl_refused(const char *path, char *out, size_t size)
{
	gnutls_certificate_credentials_t cred;
	const char *words;
	int rc;

	if (gnutls_certificate_allocate_credentials(&cred) < 0)
		return 0;
	/* libldap's own call; it gives up on its failure without a word. */
	rc = gnutls_certificate_set_x509_crl_file(cred, path, GNUTLS_X509_FMT_PEM);
	gnutls_certificate_free_credentials(cred);
	if (rc >= 0)
		return 0;
	words = gnutls_strerror(rc);
	snprintf(out, size, "%.*s", (int)words_length(words, strlen(words)), words);
	return 1;
}

// The only status bits these functions examine and return.
static const unsigned int ocsp_bits = GNUTLS_CERT_REVOKED | GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED |
    GNUTLS_CERT_INVALID_OCSP_STATUS | GNUTLS_CERT_MISSING_OCSP_STATUS;

// Returns 1 when the certificate's TLS feature extension lists status_request; a missing extension
// or a failed init gives 0.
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
	// outcome starts nonzero so a call that fails without setting it never counts as accepted.
	unsigned int outcome = 1, i;

	if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, (void **)&credentials) == 0 &&
	    credentials != NULL) {
		gnutls_certificate_get_trust_list(credentials, &trusted);
		if (trusted != NULL && gnutls_ocsp_resp_verify(resp, trusted, &outcome, 0) == 0 &&
		    outcome == 0)
			return 1;
	}
	// Starts at 1: the server's own certificate, sent[0], is never tried as the answer's signer.
	for (i = 1; i < count; i++)
		if (gnutls_ocsp_resp_verify_direct(resp, sent[i], &outcome, 0) == 0 && outcome == 0)
			return 1;
	return 0;
}

/*
 * The faults of the answer stapled to sent[0], each where status has its
 * bit; the bits they explain.
 */
static unsigned int
read_answer(struct ocsp_facts *o, gnutls_session_t session, const gnutls_datum_t *answer,
    const gnutls_x509_crt_t *sent, unsigned int count, unsigned int status)
{
	// Checks, in order, that the answer names sent[0], that its signer is accepted, and then the
	// single response's status; only the first failing stage is examined. The OTHER_CERTIFICATE
	// and SIGNER faults are recorded only when status has INVALID_OCSP_STATUS, and that bit is
	// what they return. For example, with status REVOKED|INVALID and an answer about another
	// certificate, INVALID is returned and REVOKED is left unexplained.
	const unsigned int invalid = status & GNUTLS_CERT_INVALID_OCSP_STATUS;
	gnutls_datum_t dn = { NULL, 0 };
	gnutls_ocsp_resp_t resp;
	unsigned int cert_status = 0, explained = 0;
	time_t this_update, next_update, revoked;

	if (gnutls_ocsp_resp_init(&resp) < 0)
		return 0;
	if (gnutls_ocsp_resp_import(resp, answer) < 0 ||
	    gnutls_ocsp_resp_get_status(resp) != GNUTLS_OCSP_RESP_SUCCESSFUL)
		goto done;
	if (gnutls_ocsp_resp_check_crt(resp, 0, sent[0]) != 0) {
		if ((explained = invalid) != 0)
			o->faults |= OCSP_OTHER_CERTIFICATE;
	} else if (!signer_taken(session, resp, sent, count)) {
		if ((explained = invalid) != 0) {
			o->faults |= OCSP_SIGNER;
			keep_datum(&o->responder, gnutls_ocsp_resp_get_responder2(resp, &dn, 0), &dn);
		}
	} else if (gnutls_ocsp_resp_get_single(resp, 0, NULL, NULL, NULL, NULL, &cert_status,
	    &this_update, &next_update, &revoked, NULL) == 0) {
		if (cert_status == GNUTLS_OCSP_CERT_REVOKED && (status & GNUTLS_CERT_REVOKED)) {
			o->faults |= OCSP_REVOKED;
			o->revoked_at = revoked;
			explained = GNUTLS_CERT_REVOKED;
		} else if (next_update != (time_t)-1 && next_update < time(NULL) &&
		    (status & GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED)) {
			o->faults |= OCSP_OUT_OF_DATE;
			o->next_update = next_update;
			explained = GNUTLS_CERT_REVOCATION_DATA_SUPERSEDED;
		}
	}
done:
	gnutls_ocsp_resp_deinit(resp);
	return explained;
}

// Clears c->tls.ocsp first. With no OCSP bits in status it returns 0; if the peer list cannot be
// had, it returns every OCSP bit as unexplained.
unsigned int
gnutls_ocsp_facts(struct connection *c, unsigned int status)
{
	gnutls_session_t session = *(gnutls_session_t *)c->session.tls_session;
	struct ocsp_facts *o = &c->tls.ocsp;
	const gnutls_datum_t *peers;
	gnutls_x509_crt_t sent[RECORD_CHAIN] = {};
	gnutls_datum_t answer = { NULL, 0 };
	unsigned int size = 0, count = 0, explained = 0;

	memset(o, 0, sizeof(*o));
	if ((status & ocsp_bits) == 0 || (peers = gnutls_certificate_get_peers(session, &size)) == NULL)
		return status & ocsp_bits;
	// Imports at most RECORD_CHAIN certificates and stops at the first that fails, so count is the
	// length of the importable prefix.
	while (count < size && count < RECORD_CHAIN &&
	    (sent[count] = import(peers[count].data, peers[count].size)) != NULL)
		count++;
	/* Of the server's own certificate only: a staple of a CA's is not told apart. */
	if (count > 0 && gnutls_ocsp_status_request_get(session, &answer) == 0)
		explained = read_answer(o, session, &answer, sent, count, status);
	else if (count > 0 && (status & GNUTLS_CERT_MISSING_OCSP_STATUS) && demands_staple(sent[0])) {
		// MISSING is explained only when GnuTLS set it and the server's certificate itself demands
		// a staple.
		o->faults |= OCSP_MISSING;
		explained = GNUTLS_CERT_MISSING_OCSP_STATUS;
	}
	while (count > 0)
		gnutls_x509_crt_deinit(sent[--count]);
	// With status INVALID|MISSING and a stapled answer about another certificate, explained is
	// INVALID, so MISSING is returned.
	return status & ocsp_bits & ~explained;
}
