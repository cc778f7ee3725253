/* SPDX-License-Identifier: ISC */
/*
 * Recording what libldap itself finds while it tries to reach a server:
 * its error-level messages, each connection it makes, and its own TLS
 * sessions, through libldap's callbacks (watch.cpp); what crosses each
 * connection, through pass-through layers of its socket buffer
 * (wire.cpp).  Nothing is judged here, and nothing is formatted while all
 * goes well.
 */
#ifndef QUORVEL_WATCH_H
#define QUORVEL_WATCH_H

#include "ldap_compat.h"
#include "record.h"

/*
 * Starts recording for ld: call once, before the first request.  Where
 * something cannot be set up, the failure reports simply know less.
 */
void watch_session(LDAP *ld);

/*
 * Reads what the server sent that libldap left unread on the connection
 * it gave up, where that can tell why: an alert that came before a reset.
 * Call once libldap has failed, before the record is judged.
 */
void watch_settle(void);

/*
 * The connection being set up or used, for the TLS adapter's callbacks,
 * which get no pointer of their own, to write its TLS part; or null.
 */
struct connection *watch_current(void);

/* The record's part for libldap's lookups, which resolver.cpp alone writes. */
struct lookup_part *watch_lookups(void);

/* What has been recorded so far. */
const struct record *watch_record(void);

/*
 * Records what crosses sb into c's wire part: below TLS the bytes, the
 * first ones kept, a close, an errno and when it came; above TLS the
 * answers decrypted, a close_notify, and when the last request left.
 */
void wire_watch(Sockbuf *sb, struct connection *c);

/* Takes the layers off sb, before it serves another connection. */
void wire_unwatch(Sockbuf *sb);

/*
 * Looks at what the server sent after what the TLS library would read,
 * still on the socket, without taking it.
 */
void wire_peek_rest(struct connection *c);

#endif
