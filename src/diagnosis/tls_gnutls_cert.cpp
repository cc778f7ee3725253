/* SPDX-License-Identifier: ISC */
/* Certificates read with GnuTLS, for the accounts of a chain and its names. */
#include "tls_stack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <lber.h>

// Owned by the caller of tls_cert_read and given back only through tls_cert_free.
struct tls_cert {
	gnutls_x509_crt_t crt;
};

struct tls_cert *
tls_cert_read(const struct tls_der *der)
{
	gnutls_datum_t bytes = { der->data, (unsigned int)der->size };
	struct tls_cert *crt;

	// No DER gives null without allocating anything.
	if (der->data == NULL || (crt = (struct tls_cert *)malloc(sizeof(*crt))) == NULL)
		return NULL;
	if (gnutls_x509_crt_init(&crt->crt) < 0) {
		free(crt);
		return NULL;
	}
	// tls_cert_free here also deinitialises the handle that init made.
	if (gnutls_x509_crt_import(crt->crt, &bytes, GNUTLS_X509_FMT_DER) < 0) {
		tls_cert_free(crt);
		return NULL;
	}
	return crt;
}

void
tls_cert_free(struct tls_cert *crt)
{
	if (crt == NULL)
		return;
	gnutls_x509_crt_deinit(crt->crt);
	free(crt);
}

int
tls_cert_load_file(const char *path, struct tls_der *der)
{
	gnutls_datum_t pem = { NULL, 0 }, exported = { NULL, 0 };
	gnutls_x509_crt_t crt = NULL;
	int found = 0;

	// Cleared first, so a failure leaves null and zero. On success the DER is the caller's to
	// free().
	der->data = NULL;
	der->size = 0;
	if (gnutls_load_file(path, &pem) < 0)
		return 0;
	if (gnutls_x509_crt_init(&crt) == 0) {
		// The file is read as PEM and only one certificate is kept. It is exported back to DER for
		// the caller.
		if (gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM) == 0 &&
		    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &exported) == 0 &&
		    (der->data = (unsigned char *)malloc(exported.size)) != NULL) {
			// Copied into malloc's memory, so the caller frees it with free() and not gnutls_free.
			memcpy(der->data, exported.data, exported.size);
			der->size = exported.size;
			found = 1;
		}
		gnutls_free(exported.data);
		gnutls_x509_crt_deinit(crt);
	}
	gnutls_free(pem.data);
	return found;
}

int
tls_cert_dn(const struct tls_cert *crt, int issuer, char **text, size_t *length)
{
	gnutls_datum_t dn = { NULL, 0 };
	int rc;

	*text = NULL;
	// issuer picks the issuer's DN, else the subject's. Flags 0 give GnuTLS's usual text for a DN.
	rc = issuer ? gnutls_x509_crt_get_issuer_dn3(crt->crt, &dn, 0) :
	    gnutls_x509_crt_get_dn3(crt->crt, &dn, 0);
	// The copy ends with a zero that length does not count. On failure *length is left as it was
	// and 0 is returned.
	if (rc == 0 && (*text = (char *)malloc(dn.size + 1)) != NULL) {
		memcpy(*text, dn.data, dn.size);
		(*text)[dn.size] = '\0';
		*length = dn.size;
	}
	gnutls_free(dn.data);
	return *text != NULL;
}

int
tls_name_text(const unsigned char *der, size_t size, char **text, size_t *length)
{
	gnutls_datum_t name = { (unsigned char *)der, (unsigned int)size }, dn = { NULL, 0 };

	*text = NULL;
	// der here is a DER Name on its own, not a certificate.
	if (gnutls_x509_rdn_get2(&name, &dn, 0) == 0 && (*text = (char *)malloc(dn.size + 1)) != NULL) {
		memcpy(*text, dn.data, dn.size);
		(*text)[dn.size] = '\0';
		*length = dn.size;
	}
	gnutls_free(dn.data);
	return *text != NULL;
}

int
tls_cert_names_issuer(const struct tls_cert *crt, const struct tls_cert *issuer)
{
	// Names alone are compared: no signature is checked.
	return gnutls_x509_crt_check_issuer(crt->crt, issuer->crt) != 0;
}

/*
 * Whether signer's key verifies the certificate's signature over the
 * signed part of its DER.  GnuTLS's chain verification is no test of it:
 * a certificate that is itself in the list it is checked against passes
 * unsigned.
 */
static int
signed_by_key_of(gnutls_x509_crt_t crt, gnutls_x509_crt_t signer)
{
	gnutls_datum_t der = { NULL, 0 }, tbs, signature = { NULL, 0 };
	struct berval bytes, raw;
	BerElement *ber = NULL;
	ber_len_t length;
	size_t size = 0;
	int ok = 0;

	if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) != 0)
		return 0;
	bytes.bv_len = der.size;
	bytes.bv_val = (char *)der.data;
	// The first call, with no buffer, must report a short buffer, which gives the signature's
	// size.
	if (gnutls_x509_crt_get_signature(crt, NULL, &size) != GNUTLS_E_SHORT_MEMORY_BUFFER ||
	    (signature.data = (unsigned char *)malloc(size)) == NULL ||
	    gnutls_x509_crt_get_signature(crt, (char *)signature.data, &size) != 0)
		goto done;
	// ber_skip_tag steps into the outer SEQUENCE, and ber_skip_raw takes the whole tbsCertificate
	// with its tag and length, the bytes the signature covers.
	signature.size = (unsigned int)size;
	/* Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signature } */
	if ((ber = ber_init(&bytes)) == NULL || ber_skip_tag(ber, &length) == LBER_ERROR ||
	    ber_skip_raw(ber, &raw) == LBER_ERROR)
		goto done;
	// tbs points into der's bytes, which are freed only at done.
	tbs.data = (unsigned char *)raw.bv_val;
	tbs.size = (unsigned int)raw.bv_len;
	// ALLOW_BROKEN lets weak algorithms verify, so the result tells only whether signer's key made
	// the signature.
	ok = gnutls_x509_crt_verify_data2(signer, (gnutls_sign_algorithm_t)
	    gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_VERIFY_ALLOW_BROKEN, &tbs,
	    &signature) >= 0;
done:
	if (ber != NULL)
		ber_free(ber, 1);
	free(signature.data);
	gnutls_free(der.data);
	return ok;
}

int
tls_cert_self_signed(const struct tls_cert *crt)
{
	// A name that matches itself is not enough: the certificate's own key must also verify its
	// signature.
	return gnutls_x509_crt_check_issuer(crt->crt, crt->crt) && signed_by_key_of(crt->crt, crt->crt);
}

int
tls_cert_signed_by(const struct tls_cert *crt, const struct tls_cert *signer)
{
	return signed_by_key_of(crt->crt, signer->crt);
}

time_t
tls_cert_time(const struct tls_cert *crt, int after)
{
	return after ? gnutls_x509_crt_get_expiration_time(crt->crt) :
	    gnutls_x509_crt_get_activation_time(crt->crt);
}

void
tls_cert_signature(const struct tls_cert *crt, char *out, size_t size)
{
	const char *name = gnutls_sign_get_name((gnutls_sign_algorithm_t)
	    gnutls_x509_crt_get_signature_algorithm(crt->crt));

	// Where GnuTLS has no name for the algorithm, the words still fit a sentence.
	snprintf(out, size, "%s", name != NULL ? name : "an algorithm");
}

int
tls_cert_alt_name(const struct tls_cert *crt, unsigned int i, int *kind, char **name, size_t *length)
{
	int type;

	*length = 0;
	*name = NULL;
	*kind = 0;
	// A call with no buffer asks for the size. Any other result, the end of the list among them,
	// gives -1, so callers count i up until -1.
	type = gnutls_x509_crt_get_subject_alt_name(crt->crt, i, NULL, length, NULL);
	if (type != GNUTLS_E_SHORT_MEMORY_BUFFER)
		return -1;
	if ((*name = (char *)malloc(*length + 1)) == NULL)
		return -1;
	type = gnutls_x509_crt_get_subject_alt_name(crt->crt, i, *name, length, NULL);
	if (type < 0) {
		free(*name);
		*name = NULL;
		return -1;
	}
	// Other kinds of name keep kind 0 but are still returned.
	if (type == GNUTLS_SAN_DNSNAME)
		*kind = TLS_NAME_DNS;
	else if (type == GNUTLS_SAN_IPADDRESS)
		*kind = TLS_NAME_IP;
	return 0;
}

int
tls_cert_last_cn(const struct tls_cert *crt, char **name, size_t *length)
{
	unsigned int i, last = 0;

	*name = NULL;
	// Each index is probed with no buffer until a probe stops reporting a short buffer. With two
	// CNs, i = 2 stops the loop, last = 2, and index 1 is read.
	for (i = 0;; i++) {
		*length = 0;
		if (gnutls_x509_crt_get_dn_by_oid(crt->crt, GNUTLS_OID_X520_COMMON_NAME, i, 0, NULL,
		    length) != GNUTLS_E_SHORT_MEMORY_BUFFER)
			break;
		last = i + 1;
	}
	if (last == 0)
		return 0;
	*length = 0;
	(void)gnutls_x509_crt_get_dn_by_oid(crt->crt, GNUTLS_OID_X520_COMMON_NAME, last - 1, 0, NULL,
	    length);
	if ((*name = (char *)malloc(*length + 1)) == NULL)
		return 0;
	if (gnutls_x509_crt_get_dn_by_oid(crt->crt, GNUTLS_OID_X520_COMMON_NAME, last - 1, 0, *name,
	    length) != 0) {
		free(*name);
		*name = NULL;
		return 0;
	}
	return 1;
}
