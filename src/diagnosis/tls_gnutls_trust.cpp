/* SPDX-License-Identifier: ISC */
/* The files libldap takes its trust from, read with GnuTLS as libldap reads them. */
#include "tls_stack.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

unsigned int
tls_cert_load_all(const char *path, struct tls_der *ders, unsigned int max)
{
	gnutls_datum_t pem = { NULL, 0 };
	gnutls_x509_crt_t *list = NULL;
	unsigned int count = 0, i, loaded = 0;

	if (gnutls_load_file(path, &pem) < 0)
		return 0;
	/* What gnutls_certificate_set_x509_trust_file takes from the file. */
	if (gnutls_x509_crt_list_import2(&list, &count, &pem, GNUTLS_X509_FMT_PEM, 0) < 0)
		count = 0;
	for (i = 0; i < count; i++) {
		gnutls_datum_t exported = { NULL, 0 };

		if (loaded < max && gnutls_x509_crt_export2(list[i], GNUTLS_X509_FMT_DER, &exported) == 0 &&
		    (ders[loaded].data = (unsigned char *)malloc(exported.size)) != NULL) {
			memcpy(ders[loaded].data, exported.data, exported.size);
			ders[loaded++].size = exported.size;
		}
		gnutls_free(exported.data);
		gnutls_x509_crt_deinit(list[i]);
	}
	gnutls_free(list);
	gnutls_free(pem.data);
	return loaded;
}

int
tls_crl_file_refused(const char *path, char *out, size_t size)
{
	gnutls_certificate_credentials_t cred;
	int rc;

	if (gnutls_certificate_allocate_credentials(&cred) < 0)
		return 0;
	/* libldap's own call; it gives up on its failure without a word. */
	rc = gnutls_certificate_set_x509_crl_file(cred, path, GNUTLS_X509_FMT_PEM);
	gnutls_certificate_free_credentials(cred);
	if (rc >= 0)
		return 0;
	snprintf(out, size, "%s", gnutls_strerror(rc));
	if (out[0] != '\0' && out[strlen(out) - 1] == '.')
		out[strlen(out) - 1] = '\0';
	return 1;
}
