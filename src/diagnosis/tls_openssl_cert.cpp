/* SPDX-License-Identifier: ISC */
/* Certificates read with OpenSSL, for the accounts of a chain and its names. */
#include "tls_stack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

struct tls_cert {
	X509 *crt;
};

struct tls_cert *
tls_cert_read(const struct tls_der *der)
{
	const unsigned char *at = der->data;
	struct tls_cert *crt;

	if (der->data == NULL || (crt = (struct tls_cert *)malloc(sizeof(*crt))) == NULL)
		return NULL;
	if ((crt->crt = d2i_X509(NULL, &at, (long)der->size)) == NULL) {
		free(crt);
		return NULL;
	}
	return crt;
}

void
tls_cert_free(struct tls_cert *crt)
{
	if (crt == NULL)
		return;
	X509_free(crt->crt);
	free(crt);
}

int
tls_cert_load_file(const char *path, struct tls_der *der)
{
	BIO *file = BIO_new_file(path, "r");
	X509 *crt = NULL;

	der->data = NULL;
	der->size = 0;
	if (file == NULL)
		return 0;
	if ((crt = PEM_read_bio_X509(file, NULL, NULL, NULL)) != NULL) {
		unsigned char *at = NULL;
		int length = i2d_X509(crt, &at);	/* allocates at */

		if (length > 0 && (der->data = (unsigned char *)malloc((size_t)length)) != NULL) {
			memcpy(der->data, at, (size_t)length);
			der->size = (size_t)length;
		}
		OPENSSL_free(at);
		X509_free(crt);
	}
	BIO_free(file);
	return der->data != NULL;
}

/* RFC 4514's form, in UTF-8, control bytes left for the visible form. */
static int
name_text(const X509_NAME *name, char **text, size_t *length)
{
	const unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~ASN1_STRFLGS_ESC_CTRL) |
	    ASN1_STRFLGS_UTF8_CONVERT;
	BIO *out = BIO_new(BIO_s_mem());
	char *data;
	long size;

	*text = NULL;
	if (out == NULL)
		return 0;
	if (X509_NAME_print_ex(out, name, 0, flags) >= 0 && (size = BIO_get_mem_data(out, &data)) >= 0 &&
	    (*text = (char *)malloc((size_t)size + 1)) != NULL) {
		memcpy(*text, data, (size_t)size);
		(*text)[size] = '\0';
		*length = (size_t)size;
	}
	BIO_free(out);
	return *text != NULL;
}

int
tls_cert_dn(const struct tls_cert *crt, int issuer, char **text, size_t *length)
{
	return name_text(issuer ? X509_get_issuer_name(crt->crt) : X509_get_subject_name(crt->crt),
	    text, length);
}

int
tls_name_text(const unsigned char *der, size_t size, char **text, size_t *length)
{
	const unsigned char *at = der;
	X509_NAME *name = d2i_X509_NAME(NULL, &at, (long)size);
	int found;

	*text = NULL;
	if (name == NULL)
		return 0;
	found = name_text(name, text, length);
	X509_NAME_free(name);
	return found;
}

int
tls_cert_names_issuer(const struct tls_cert *crt, const struct tls_cert *issuer)
{
	const ASN1_OCTET_STRING *authority = X509_get0_authority_key_id(crt->crt);
	const ASN1_OCTET_STRING *subject = X509_get0_subject_key_id(issuer->crt);

	/* As the chain is built: the name, and the key identifiers where both are there. */
	return X509_NAME_cmp(X509_get_issuer_name(crt->crt), X509_get_subject_name(issuer->crt)) == 0 &&
	    (authority == NULL || subject == NULL || ASN1_OCTET_STRING_cmp(authority, subject) == 0);
}

int
tls_cert_self_signed(const struct tls_cert *crt)
{
	EVP_PKEY *key = X509_get0_pubkey(crt->crt);

	return X509_NAME_cmp(X509_get_issuer_name(crt->crt), X509_get_subject_name(crt->crt)) == 0 &&
	    key != NULL && X509_verify(crt->crt, key) == 1;
}

int
tls_cert_signed_by(const struct tls_cert *crt, const struct tls_cert *signer)
{
	EVP_PKEY *key = X509_get0_pubkey(signer->crt);

	return key != NULL && X509_verify(crt->crt, key) == 1;
}

time_t
tls_cert_time(const struct tls_cert *crt, int after)
{
	const ASN1_TIME *edge = after ? X509_get0_notAfter(crt->crt) : X509_get0_notBefore(crt->crt);
	struct tm tm;

	if (edge == NULL || ASN1_TIME_to_tm(edge, &tm) != 1)
		return 0;
	return timegm(&tm);
}

void
tls_cert_signature(const struct tls_cert *crt, char *out, size_t size)
{
	const char *name = OBJ_nid2sn(X509_get_signature_nid(crt->crt));

	snprintf(out, size, "%s", name != NULL ? name : "an algorithm");
}

/* An ASN1 string's bytes in a buffer of its own. */
static int
copy_string(const unsigned char *data, int size, char **name, size_t *length)
{
	if (data == NULL || size < 0 || (*name = (char *)malloc((size_t)size + 1)) == NULL)
		return 0;
	memcpy(*name, data, (size_t)size);
	(*name)[size] = '\0';
	*length = (size_t)size;
	return 1;
}

int
tls_cert_alt_name(const struct tls_cert *crt, unsigned int i, int *kind, char **name, size_t *length)
{
	GENERAL_NAMES *names = (GENERAL_NAMES *)X509_get_ext_d2i(crt->crt, NID_subject_alt_name,
	    NULL, NULL);
	const GENERAL_NAME *gn;
	const ASN1_STRING *bytes = NULL;
	int found = -1;

	*name = NULL;
	*length = 0;
	*kind = 0;
	if (names == NULL)
		return -1;
	if ((int)i < sk_GENERAL_NAME_num(names)) {
		gn = sk_GENERAL_NAME_value(names, (int)i);
		if (gn->type == GEN_DNS) {
			*kind = TLS_NAME_DNS;
			bytes = gn->d.dNSName;
		} else if (gn->type == GEN_IPADD) {
			*kind = TLS_NAME_IP;
			bytes = gn->d.iPAddress;
		}
		found = 0;
		if (bytes != NULL && !copy_string(ASN1_STRING_get0_data(bytes), ASN1_STRING_length(bytes),
		    name, length))
			found = -1;
	}
	GENERAL_NAMES_free(names);
	return found;
}

int
tls_cert_last_cn(const struct tls_cert *crt, char **name, size_t *length)
{
	X509_NAME *subject = X509_get_subject_name(crt->crt);
	const ASN1_STRING *cn;
	int at = -1, next;

	*name = NULL;
	while ((next = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0)
		at = next;
	if (at < 0)
		return 0;
	/* libldap compares the CN's bytes as they are, unconverted. */
	cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
	return copy_string(ASN1_STRING_get0_data(cn), ASN1_STRING_length(cn), name, length);
}
