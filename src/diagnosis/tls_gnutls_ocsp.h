/* SPDX-License-Identifier: ISC */
/* Within the GnuTLS adapter: the OCSP answer the server stapled, read. */
#ifndef QUORVEL_TLS_GNUTLS_OCSP_H
#define QUORVEL_TLS_GNUTLS_OCSP_H

#include "verdict.h"

/*
 * Fills c->ocsp from c's live session where status, GnuTLS's verdict on
 * the peer as libldap was given it, refuses the stapled answer or its lack.
 * Returns the OCSP bits of status that the answer does not explain, to be
 * told in GnuTLS's words alone.
 */
unsigned int tls_gnutls_ocsp(struct verdict_connection *c, unsigned int status);

#endif
