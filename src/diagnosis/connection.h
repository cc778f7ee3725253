/* SPDX-License-Identifier: ISC */
/*
 * What libldap met on one connection it made, in words: its own messages,
 * how the connection ended and after what, and what its TLS session
 * showed (the alert, the certificate request, the path the library verified,
 * the name libldap checked).  Only what was recorded is told.
 */
#ifndef QUORVEL_CONNECTION_H
#define QUORVEL_CONNECTION_H

#include <stddef.h>

#include "verdict.h"

/*
 * The cause of the failure on c, or an empty out when nothing wrong was
 * seen; request names what was being sent ("bind", "StartTLS").
 */
void connection_account(LDAP *ld, const struct verdict_connection *c, const char *request,
    char *out, size_t size);

/* Whether libldap went on to the next host of its list after c. */
int connection_moved_on(const struct verdict_connection *c);

#endif
