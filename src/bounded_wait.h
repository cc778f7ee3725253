/* SPDX-License-Identifier: ISC */
/*
 * The waits the user bounded, kept on the wire whatever the server sends.
 * libldap checks LDAPTIMEOUT (ldap.conf's TIMEOUT) only between reads, and
 * a TLS library reading a record on a blocking socket does not come back
 * until the record is whole: a record trickled a byte at a time, or cut
 * short and left, holds it for as long as the server likes.  The watcher
 * of the wire (wire_watch.cpp) waits for the socket itself, below TLS, up
 * to the bound, and then tells libldap "again", so that libldap ends the
 * wait as its own, "Timed out".  Likewise LDAPNETWORK_TIMEOUT
 * (NETWORK_TIMEOUT) for the TLS handshake, from its start, which libldap
 * 2.5 sets but does not keep.  Where neither is set no wait has a limit.
 */
#ifndef QUORVEL_BOUNDED_WAIT_H
#define QUORVEL_BOUNDED_WAIT_H

#include "wire_watch.h"

/*
 * Reads ld's bounds, once, and sets the watcher of the wire on every
 * connection ld makes to keep them.  Once, after the session is
 * configured and before the first request.  Returns 0, having said why,
 * where LDAPTIMEOUT or LDAPNETWORK_TIMEOUT is set to a text that libldap
 * did not read as the bound it says.
 */
int bounded_wait_arm(LDAP *ld);

/* The latest connection's last wait, or null where no bound was kept. */
const struct bounded_wait *bounded_wait_last(void);

/* LDAPNETWORK_TIMEOUT as the session holds it, in milliseconds, or -1 for none. */
long long bounded_wait_network_ms(void);

#endif
