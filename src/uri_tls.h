/* SPDX-License-Identifier: ISC */
/*
 * LDAP URIs in -h (ldap://, ldaps://, ldapi://), StartTLS asked for by the
 * URI extension x-starttls.  Host texts never come here: they go to
 * ldap_init as they stand.
 */
#ifndef QUORVEL_URI_TLS_H
#define QUORVEL_URI_TLS_H

#include "ldap_compat.h"

/* What separates the URIs of a list, as libldap splits it. */
#define URI_SEPARATORS ", \t"

/* Whether text is an LDAP URI, or a list of them, by its first scheme. */
int is_ldap_uri(const char *text);

/*
 * A session for the URIs of text; port, when not 0, is given to each URI
 * that names none.  Null after the failure has been reported.
 */
LDAP *uri_init(const char *text, int port);

/*
 * Whether ext, one extension as libldap parsed it, is x-starttls (or its
 * critical form !x-starttls), in any case: the one extension quorvel knows.
 */
int is_starttls_extension(const char *ext);

/* Whether the URIs asked for StartTLS. */
int uri_wants_start_tls(void);

#endif
