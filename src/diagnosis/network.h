/* SPDX-License-Identifier: ISC */
/*
 * The network look: for the hosts libldap could not connect to, what
 * libldap does not keep, its resolver's words and each address's error.
 * libldap asks getaddrinfo for each host it tries and keeps neither the
 * words nor the addresses; the tool's own getaddrinfo stands in front of
 * the C library's and records each answer in the record while libldap
 * works.  The look tells that lookup, and tries its addresses again, all
 * hosts together, within one deadline, from the source address libldap
 * binds to; it looks nothing up itself and sends nothing.
 */
#ifndef QUORVEL_NETWORK_H
#define QUORVEL_NETWORK_H

#include "record.h"
#include "text.h"

struct settings;

/* One host of the list, as libldap tried it. */
struct tried {
	const char *host;	/* a name or an address; for ldapi://, the socket's path */
	int port, local;
	int connected;		/* libldap made a connection to it */
	struct text cause;	/* empty when nothing wrong was seen */
};

/* Starts recording libldap's lookups into part.  Once, before the first request. */
void resolver_watch(struct lookup_part *part);

/* Stops recording: what the tool asks from now on is not libldap's. */
void resolver_unwatch(void);

/* The answer of part for host and service, or -1 when libldap asked none. */
int lookup_index(const struct lookup_part *part, const char *host, const char *service);

/*
 * Fills in the cause of each host not connected to, from the lookups
 * libldap made and the times of r.  A host libldap's lookup did not answer
 * for, or whose addresses answer the look (and do not reset it at once),
 * is left without one.  The wait is at most 3 s, or 0.3 s when
 * LDAPNETWORK_TIMEOUT bounded libldap's own.
 */
void network_look(const struct settings *s, const struct record *r, struct tried *hosts,
    int count);

#endif
