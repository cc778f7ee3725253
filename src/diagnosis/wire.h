/* SPDX-License-Identifier: ISC */
/*
 * Pass-through layers of libldap's socket buffer that record what crosses
 * one connection, into its wire part.  Below TLS: the bytes, the first
 * ones kept, a close, an errno and when it came.  Above TLS: the answers
 * decrypted, a close_notify, and when the last request left.
 */
#ifndef QUORVEL_WIRE_H
#define QUORVEL_WIRE_H

#include "ldap_compat.h"
#include "record.h"

/* Records what crosses sb, below and above TLS, into c. */
void wire_watch(Sockbuf *sb, struct connection *c);

/* Takes the layers off sb, before it serves another connection. */
void wire_unwatch(Sockbuf *sb);

/*
 * Looks at what the server sent after what the TLS library would read,
 * still on the socket, without taking it.
 */
void wire_peek_rest(struct connection *c);

#endif
