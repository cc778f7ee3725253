/* SPDX-License-Identifier: ISC */
/*
 * A pass-through layer of libldap's socket buffer, below TLS, that records
 * what crosses one connection: the bytes, the first ones kept, a close and
 * an errno.  Under LDAPNETWORK_TIMEOUT it also keeps the handshake's
 * deadline, which libldap 2.5 does not.
 */
#ifndef QUORVEL_WIRE_H
#define QUORVEL_WIRE_H

#include "verdict.h"

/* Records what crosses sb below TLS into c. */
void wire_watch(Sockbuf *sb, struct verdict_connection *c);

/* Takes the layer off sb, before it serves another connection. */
void wire_unwatch(Sockbuf *sb);

/* A monotonic clock in milliseconds, the deadlines' own. */
long long wire_now_ms(void);

#endif
