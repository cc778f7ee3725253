/* SPDX-License-Identifier: ISC */
/*
 * The network look, for the hosts libldap could not connect to.  libldap
 * keeps neither its resolver's words nor each address's error, so our
 * getaddrinfo and connect in front of the C library's record them.  The
 * look then tries the addresses again, within one deadline, from
 * libldap's source address; it looks nothing up and sends nothing.
 */
#ifndef QUORVEL_NETWORK_H
#define QUORVEL_NETWORK_H

#include "record.h"
#include "text.h"

struct settings;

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

/* Starts recording libldap's connects into part.  Once, before the first request. */
void connects_watch(struct connect_part *part);

void connects_unwatch(void);

/* libldap's latest connect to address, or -1 when it made none. */
int connect_index(const struct connect_part *part, const struct sockaddr *address, socklen_t length);

/* The answer of part for host and service, or -1 when libldap asked none. */
int lookup_index(const struct lookup_part *part, const char *host, const char *service);

/*
 * Fills in the cause of each host not connected to, from the lookups and
 * connects libldap made and the times of r.  A host libldap's lookup did
 * not answer for is left without one.  The look waits at most 3 s, or
 * 0.3 s when LDAPNETWORK_TIMEOUT bounded libldap's own wait.
 */
void network_look(const struct settings *s, const struct record *r, struct tried *hosts,
    int count);

#endif
