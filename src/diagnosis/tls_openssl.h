/* SPDX-License-Identifier: ISC */
/* Within the OpenSSL adapter: what its two files share. */
#ifndef QUORVEL_TLS_OPENSSL_H
#define QUORVEL_TLS_OPENSSL_H

#include <openssl/x509.h>

#include "record.h"

/* The facts of crt, whose DER facts holds. */
void openssl_facts_of(X509 *crt, struct cert_facts *facts);

int openssl_read_certificate(const unsigned char *der, size_t size, struct cert_facts *facts);
int openssl_name_text(const unsigned char *der, size_t size, struct fact_text *text);
int openssl_signed_by(const struct cert_facts *crt, const struct cert_facts *signer);
unsigned int openssl_load_pem(const char *path, unsigned char **ders, size_t *sizes, unsigned int max);

#endif
