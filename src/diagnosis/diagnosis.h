/* SPDX-License-Identifier: ISC */
/*
 * Why a server could not be reached: what libldap itself found on the
 * session that failed, or for a host it could not connect to, a look at
 * the addresses.  That look sends nothing: no bind, no password.
 */
#ifndef QUORVEL_DIAGNOSIS_H
#define QUORVEL_DIAGNOSIS_H

#include "ldap_compat.h"

/* Starts recording what libldap finds.  Once, before the first request. */
void diagnosis_watch(LDAP *ld);

/*
 * Releases what was recorded.  Once the session is unbound: until then
 * libldap's connections and TLS sessions still write to the record.
 */
void diagnosis_release(void);

/*
 * When the last error is a failure to reach the server, or a bounded wait
 * that ended, sets the diagnostic message to the cause for each host
 * tried, as "host:port : cause; ...".  Returns 1 when the message is now
 * ours, safe on any stream; 0 when libldap's own stays.
 */
int diagnose_reach_failure(LDAP *ld, const char *request);

/*
 * Adds a hint after the server's words where the facts name the fix (TLS
 * wanted; a password without a DN).
 */
void diagnose_bind_refusal(LDAP *ld, const char *binddn, const char *password);

#endif
