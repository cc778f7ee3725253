/* SPDX-License-Identifier: ISC */
/*
 * The files libldap takes its TLS settings from: where the trusted CAs
 * came from, what libldap said when it could not set TLS up, and, where a
 * file it was named is why, what that file holds, read the way libldap
 * reads it (its first bytes, or with its TLS library).  A key's bytes are
 * never told.
 */
#ifndef QUORVEL_TRUST_SOURCE_H
#define QUORVEL_TRUST_SOURCE_H

#include <stddef.h>

#include "verdict.h"

/* A TLS setting of the session, or else libldap's global one; ldap_memfree it. */
char *trust_option(LDAP *ld, int option);

/* Whether libldap said on c that it could not set TLS up. */
int trust_setup_logged(const struct verdict_connection *c);

/*
 * Where libldap could not set TLS up on c, its words, and what the file
 * it named holds where that is why; or, where it gave up without a word
 * (on a CRL file, with one of its libraries), what the library met in
 * that file.  0 when it set TLS up, or nothing can be shown.  starttls:
 * TLS was asked for after the connection.
 */
int trust_setup_failure(LDAP *ld, const struct verdict_connection *c, int starttls, char *out,
    size_t size);

/* "trusted CAs : ..." for the account of a chain: where, and what libldap found there. */
void trust_source(LDAP *ld, char *out, size_t size);

/*
 * Whether the CA file names a CA as the issuer of der, and none of that
 * name signed it: another key.  The first such CA's DN, quoted, in ca.
 */
int trust_named_impostor(const char *cafile, const struct tls_der *der, char *ca, size_t size);

#endif
