/* SPDX-License-Identifier: ISC */
/*
 * Pass-through layers of libldap's socket buffer that record what crosses
 * one connection: below TLS the bytes, the first ones kept, a close and an
 * errno; above it an alert.  Under LDAPNETWORK_TIMEOUT the one below TLS
 * also keeps the handshake's deadline, which libldap does not.
 */
#ifndef QUORVEL_WIRE_H
#define QUORVEL_WIRE_H

#include "verdict.h"

/* Records what crosses sb below TLS into c. */
void wire_watch(Sockbuf *sb, struct verdict_connection *c);

/* Records, above the TLS libldap has just put on sb, the alerts into c. */
void wire_watch_tls(Sockbuf *sb, struct verdict_connection *c);

/* Takes both layers off sb, before it serves another connection. */
void wire_unwatch(Sockbuf *sb);

/* A monotonic clock in milliseconds, the deadlines' own. */
long long wire_now_ms(void);

#endif
