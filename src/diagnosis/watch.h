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

/* Once, before the first request; what cannot be set up only costs the reports detail. */
void watch_session(LDAP *ld);

/*
 * Once libldap has failed: reads what it left unread (an alert before a
 * reset) and takes in what the watcher saw.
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

/* Only once libldap has let go of its TLS sessions, whose callbacks write to the parts. */
void watch_release(void);

#endif
