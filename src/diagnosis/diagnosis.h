/* SPDX-License-Identifier: ISC */
/*
 * Why a server could not be reached.  The cause is what libldap itself
 * found on the session that failed (its messages, and what crossed each
 * connection it made, its TLS handshake included), or, for a host it
 * could not connect to, what a look at the name and the addresses shows.
 * That look sends nothing: no bind, no password, no search.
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
 * When the session's last error is a failure to reach the server, or a
 * wait that a bound ended, sets its diagnostic message to the cause for
 * each host libldap tried, as "host:port : cause; host:port : cause".
 * request names what was being sent: "bind", "StartTLS" when the URI
 * asked for StartTLS, or "search".
 * Returns 1 when the message is now the tool's own, safe on any stream;
 * 0 when libldap's own stays, for nothing wrong could be shown.
 */
int diagnose_reach_failure(LDAP *ld, const char *request);

/*
 * When the server refused the bind and the facts name the fix (it wants
 * TLS on a session without it; a password came without a DN), adds a hint
 * after the server's own words in the session's diagnostic message.
 */
void diagnose_bind_refusal(LDAP *ld, const char *binddn, const char *password);

#endif
