/* SPDX-License-Identifier: ISC */
/*
 * The waits the user bounded, kept on the wire whatever the server sends.
 * libldap checks LDAPTIMEOUT only between reads, and a TLS library on a
 * blocking socket waits for a whole record, so a trickled or cut record
 * holds it forever.  The wire's watcher waits below TLS up to the bound,
 * then tells libldap "again" so it times out as its own.  Likewise
 * LDAPNETWORK_TIMEOUT for the TLS handshake, which libldap 2.5 sets but
 * does not keep.
 */
#ifndef QUORVEL_BOUNDED_WAIT_H
#define QUORVEL_BOUNDED_WAIT_H

#include "wire_watch.h"

/*
 * Call once, after the session is configured and before the first
 * request.  Returns 0, having said why, where a timeout's text is not
 * the bound libldap read from it.
 */
int bounded_wait_arm(LDAP *ld);

/* The latest connection's last wait, or null where no bound was kept. */
const struct bounded_wait *bounded_wait_last(void);

/* LDAPNETWORK_TIMEOUT as the session holds it, in milliseconds, or -1 for none. */
long long bounded_wait_network_ms(void);

#endif
