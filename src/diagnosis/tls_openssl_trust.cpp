/* SPDX-License-Identifier: ISC */
/* The files libldap takes its trust from, read with OpenSSL as libldap reads them. */
#include "tls_stack.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

unsigned int
tls_cert_load_all(const char *path, struct tls_der *ders, unsigned int max)
{
	BIO *file = BIO_new_file(path, "r");
	unsigned int loaded = 0;
	X509 *crt;

	if (file == NULL) {
		ERR_clear_error();
		return 0;
	}
	/* SSL_CTX_load_verify_locations reads the file's PEM certificates in turn. */
	while (loaded < max && (crt = PEM_read_bio_X509(file, NULL, NULL, NULL)) != NULL) {
		unsigned char *at = NULL;
		int length = i2d_X509(crt, &at);	/* allocates at */

		if (length > 0 && (ders[loaded].data = (unsigned char *)malloc((size_t)length)) != NULL) {
			memcpy(ders[loaded].data, at, (size_t)length);
			ders[loaded++].size = (size_t)length;
		}
		OPENSSL_free(at);
		X509_free(crt);
	}
	ERR_clear_error();	/* the end of the file reads as an error */
	BIO_free(file);
	return loaded;
}

int
tls_crl_file_refused(const char *path, char *out, size_t size)
{
	/* libldap over OpenSSL never reads LDAPTLS_CRLFILE: it is no cause. */
	(void)path;
	if (size > 0)
		out[0] = '\0';
	return 0;
}
