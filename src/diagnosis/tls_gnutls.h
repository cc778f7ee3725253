/* SPDX-License-Identifier: ISC */
/* Within the GnuTLS adapter: its certificate half (tls_gnutls_certs.cpp), for its table. */
#ifndef QUORVEL_TLS_GNUTLS_H
#define QUORVEL_TLS_GNUTLS_H

#include "tls.h"

int gnutls_read_certificate(const unsigned char *der, size_t size, struct cert_facts *facts);
int gnutls_name_text(const unsigned char *der, size_t size, struct fact_text *text);
int gnutls_signed_by(const struct cert_facts *crt, const struct cert_facts *signer);
unsigned int gnutls_load_pem(const char *path, unsigned char **ders, size_t *sizes, unsigned int max);
int gnutls_crl_refused(const char *path, char *out, size_t size);

/*
 * status is GnuTLS's verdict as libldap was given it.  Returns the OCSP
 * bits the answer does not explain, to be told in GnuTLS's words alone.
 */
unsigned int gnutls_ocsp_facts(struct connection *c, unsigned int status);

/* Fills c's facts of a verification GnuTLS could not make, its call's code (tls_gnutls_unread.cpp). */
void gnutls_unverified(struct connection *c, int code);

#endif
