/* SPDX-License-Identifier: ISC */
/*
 * Recording what libldap itself finds while it tries to reach a server:
 * its error-level messages through liblber's log function, and each
 * connection as the wire's watcher tells it.  Nothing is judged here, and
 * nothing is formatted while all goes well.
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
 * it gave up, where that can tell why: an alert that came before a reset;
 * then takes in what the watcher saw of each connection.  Call once
 * libldap has failed, before the record is judged.
 */
void watch_settle(void);

/*
 * The connection being set up or used, for the TLS adapter's callbacks,
 * which get no pointer of their own, to write its TLS part; or null.
 */
struct connection *watch_current(void);

/* The record's part for libldap's lookups, which resolver.cpp alone writes. */
struct lookup_part *watch_lookups(void);

/* The record's part for libldap's connects, which connects.cpp alone writes. */
struct connect_part *watch_connects(void);

const struct record *watch_record(void);

/*
 * Releases each connection's part and all it holds, and stops recording.
 * Once libldap has let go of its connections and their TLS sessions,
 * whose callbacks write to the parts.
 */
void watch_release(void);

#endif
