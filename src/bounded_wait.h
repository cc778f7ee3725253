/* SPDX-License-Identifier: ISC */
/*
 * The waits the user bounded, kept on the wire whatever the server sends.
 * libldap checks LDAPTIMEOUT (ldap.conf's TIMEOUT) only between reads, and
 * a TLS library reading a record on a blocking socket does not come back
 * until the record is whole: a record trickled a byte at a time, or cut
 * short and left, holds it for as long as the server likes.  A layer
 * below TLS waits for the socket itself, up to the bound, and then tells
 * libldap "again", so that libldap ends the wait as its own, "Timed out".
 * Likewise LDAPNETWORK_TIMEOUT (NETWORK_TIMEOUT) for the TLS handshake,
 * from its start, which libldap 2.5 sets but does not keep.  Nothing is
 * set up where neither is set: no wait then has a limit.
 */
#ifndef QUORVEL_BOUNDED_WAIT_H
#define QUORVEL_BOUNDED_WAIT_H

#include <stddef.h>

#include "ldap_compat.h"

/* What a connection last waited for. */
enum wait_stage {
	WAIT_NONE,
	WAIT_HANDSHAKE,		/* the TLS handshake, under LDAPNETWORK_TIMEOUT */
	WAIT_ANSWER,		/* an answer to a request, under LDAPTIMEOUT */
};

/* The last wait of the latest connection, and what came during it. */
struct bounded_wait {
	enum wait_stage stage;
	long long bound_ms;	/* its bound, or -1 for none */
	long long deadline_ms;	/* when the bound ends it, on a monotonic clock */
	int seconds;		/* the bound in whole seconds, rounded up */
	int ended_here;		/* a read was refused at the deadline */
	int tls;		/* TLS had begun on the connection */
	int messages;		/* messages of the search's answer read before it */

	/* Below TLS, since the wait began. */
	size_t bytes;		/* bytes received */
	size_t arrivals;	/* reads that got some */
	size_t largest;		/* the most one read got */
	unsigned int records;	/* TLS records begun */
	/* Across waits: where the TLS record being received stands. */
	unsigned char header[5];
	size_t header_length;
	size_t record_left;	/* bytes of its body still to come */

	/* Above TLS, since the wait began: the answer as libldap read it. */
	size_t answer_bytes;
};

/*
 * Keeps ld's bounds on every connection it makes.  Once, after the
 * session is configured and before the first request.  Returns 0, having
 * said why, where LDAPTIMEOUT or LDAPNETWORK_TIMEOUT is set to a text
 * that libldap did not read as the bound it says.
 */
int bounded_wait_arm(LDAP *ld);

/*
 * Each message of the search's answer is a wait of its own, as libldap
 * times each call for one; messages is how many came before it.
 */
void bounded_wait_next_message(int messages);

/* The latest connection's wait, or null where no bound was kept. */
const struct bounded_wait *bounded_wait_last(void);

#endif
