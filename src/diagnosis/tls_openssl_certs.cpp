/* SPDX-License-Identifier: ISC */
/* Certificates and trust files, read with OpenSSL as libldap's OpenSSL session reads them. */
#include "tls_openssl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "cert_facts.h"

/* RFC 4514's form, in UTF-8, control bytes left for the visible form. */
static int
name_text(const X509_NAME *name, struct fact_text *text)
{
	const unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~ASN1_STRFLGS_ESC_CTRL) |
	    ASN1_STRFLGS_UTF8_CONVERT;
	BIO *out = BIO_new(BIO_s_mem());
	char *data;
	long size;
	int ok = 0;

	if (out == NULL)
		return 0;
	if (X509_NAME_print_ex(out, name, 0, flags) >= 0 && (size = BIO_get_mem_data(out, &data)) >= 0) {
		fact_set(text, data, (size_t)size);
		ok = 1;
	}
	BIO_free(out);
	return ok;
}

static void
keep_string(struct fact_text *text, const ASN1_STRING *bytes)
{
	if (bytes != NULL && ASN1_STRING_length(bytes) >= 0)
		fact_set(text, ASN1_STRING_get0_data(bytes), (size_t)ASN1_STRING_length(bytes));
}

static time_t
time_of(const ASN1_TIME *edge)
{
	struct tm tm;

	if (edge == NULL || ASN1_TIME_to_tm(edge, &tm) != 1)
		return 0;
	return timegm(&tm);
}

/* The subjectAltNames libldap compares, and the last CN, its bytes as they are. */
static void
names_of(X509 *crt, struct cert_facts *f)
{
	GENERAL_NAMES *names = (GENERAL_NAMES *)X509_get_ext_d2i(crt, NID_subject_alt_name, NULL, NULL);
	X509_NAME *subject = X509_get_subject_name(crt);
	const GENERAL_NAME *gn;
	int i, at = -1, next;

	for (i = 0; names != NULL && i < sk_GENERAL_NAME_num(names) && f->name_count < FACT_NAMES; i++) {
		gn = sk_GENERAL_NAME_value(names, i);
		f->name_kinds[f->name_count] = gn->type == GEN_DNS ? NAME_DNS :
		    gn->type == GEN_IPADD ? NAME_IP : 0;
		if (gn->type == GEN_DNS)
			keep_string(&f->names[f->name_count], gn->d.dNSName);
		else if (gn->type == GEN_IPADD)
			keep_string(&f->names[f->name_count], gn->d.iPAddress);
		f->name_count++;
	}
	GENERAL_NAMES_free(names);
	while ((next = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0)
		at = next;
	if (at >= 0)
		keep_string(&f->last_cn, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
}

void
openssl_facts_of(X509 *crt, struct cert_facts *f)
{
	const char *signature = OBJ_nid2sn(X509_get_signature_nid(crt));
	EVP_PKEY *key = X509_get0_pubkey(crt);

	(void)name_text(X509_get_subject_name(crt), &f->subject);
	(void)name_text(X509_get_issuer_name(crt), &f->issuer);
	names_of(crt, f);
	f->not_before_time = time_of(X509_get0_notBefore(crt));
	f->not_after_time = time_of(X509_get0_notAfter(crt));
	cert_der_dates(f);
	snprintf(f->signature, sizeof(f->signature), "%s", signature != NULL ? signature : "an algorithm");
	keep_string(&f->authority_key_id, X509_get0_authority_key_id(crt));
	keep_string(&f->subject_key_id, X509_get0_subject_key_id(crt));
	f->self_signed = X509_NAME_cmp(X509_get_issuer_name(crt), X509_get_subject_name(crt)) == 0 &&
	    key != NULL && X509_verify(crt, key) == 1;
}

static X509 *
import(const unsigned char *der, size_t size)
{
	const unsigned char *at = der;

	return der != NULL ? d2i_X509(NULL, &at, (long)size) : NULL;
}

int
openssl_read_certificate(const unsigned char *der, size_t size, struct cert_facts *facts)
{
	X509 *crt = import(der, size);

	if (crt == NULL)
		return 0;
	openssl_facts_of(crt, facts);
	X509_free(crt);
	return 1;
}

int
openssl_name_text(const unsigned char *der, size_t size, struct fact_text *text)
{
	const unsigned char *at = der;
	X509_NAME *name = d2i_X509_NAME(NULL, &at, (long)size);
	int found;

	if (name == NULL)
		return 0;
	found = name_text(name, text);
	X509_NAME_free(name);
	return found;
}

int
openssl_signed_by(const struct cert_facts *crt, const struct cert_facts *signer)
{
	X509 *one = import(crt->der, crt->der_size), *other = import(signer->der, signer->der_size);
	EVP_PKEY *key = other != NULL ? X509_get0_pubkey(other) : NULL;
	int ok = one != NULL && key != NULL && X509_verify(one, key) == 1;

	X509_free(one);
	X509_free(other);
	return ok;
}

unsigned int
openssl_load_pem(const char *path, unsigned char **ders, size_t *sizes, unsigned int max)
{
	BIO *file = BIO_new_file(path, "r");
	unsigned int loaded = 0;
	X509 *crt;

	/* SSL_CTX_load_verify_locations reads the file's PEM certificates in turn. */
	while (file != NULL && loaded < max && (crt = PEM_read_bio_X509(file, NULL, NULL, NULL)) != NULL) {
		unsigned char *at = NULL;
		int length = i2d_X509(crt, &at);	/* allocates at */

		if (length > 0 && (ders[loaded] = (unsigned char *)malloc((size_t)length)) != NULL) {
			memcpy(ders[loaded], at, (size_t)length);
			sizes[loaded++] = (size_t)length;
		}
		OPENSSL_free(at);
		X509_free(crt);
	}
	ERR_clear_error();	/* the end of the file reads as an error */
	BIO_free(file);
	return loaded;
}
