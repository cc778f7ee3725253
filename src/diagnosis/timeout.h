/* SPDX-License-Identifier: ISC */
/*
 * A wait that the user's bound ended, in words: the TLS handshake under
 * LDAPNETWORK_TIMEOUT, an answer under LDAPTIMEOUT, and what came while
 * it lasted.  Every cause of a bounded wait is worded here.
 */
#ifndef QUORVEL_TIMEOUT_H
#define QUORVEL_TIMEOUT_H

#include <stddef.h>

#include "verdict.h"

/*
 * The cause on c, when a bound ended a wait on it; request names what was
 * being sent ("bind", "StartTLS", "search").  0 when none did.
 */
int timeout_words(LDAP *ld, const struct verdict_connection *c, const char *request, char *out,
    size_t size);

#endif
