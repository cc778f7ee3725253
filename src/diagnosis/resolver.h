/* SPDX-License-Identifier: ISC */
/*
 * What libldap's own resolver answered.  libldap asks getaddrinfo for each
 * host it tries and keeps neither its words nor the addresses; the tool's
 * own getaddrinfo stands in front of the C library's and records each
 * answer while libldap works, so that the account of a host libldap could
 * not connect to is of libldap's own lookup, not of a second one.
 */
#ifndef QUORVEL_RESOLVER_H
#define QUORVEL_RESOLVER_H

#include <sys/socket.h>

#define RESOLVER_ADDRESSES 8

struct resolver_answer {
	char host[1025];
	char service[16];
	int rc;			/* getaddrinfo's return */
	int error;		/* errno, for EAI_SYSTEM */
	struct sockaddr_storage addresses[RESOLVER_ADDRESSES];	/* in libldap's order */
	socklen_t lengths[RESOLVER_ADDRESSES];
	int count;
};

/* Starts recording libldap's lookups.  Once, before the first request. */
void resolver_watch(void);

/* Stops recording: what the tool asks from now on is not libldap's. */
void resolver_unwatch(void);

/* The last answer libldap had for host and port, or null when it asked none. */
const struct resolver_answer *resolver_answer_for(const char *host, int port);

#endif
