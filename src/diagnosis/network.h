/* SPDX-License-Identifier: ISC */
/*
 * The network look: for the hosts libldap could not connect to, what
 * libldap does not keep, its resolver's words and each address's error.
 * The words and the addresses are those of libldap's own lookup where it
 * made one (resolver.h); the addresses are tried again, all hosts together,
 * within one deadline, from the source address libldap binds to; nothing
 * is sent.
 */
#ifndef QUORVEL_NETWORK_H
#define QUORVEL_NETWORK_H

#include "settings.h"

struct network_host {
	const char *host;	/* a name or an address; for ldapi://, the socket's path */
	int port;
	int local;
	char cause[512];	/* empty when nothing wrong was seen */
};

/*
 * Fills in the cause of each host.  The wait is at most 3 s, or 0.3 s
 * when LDAPNETWORK_TIMEOUT bounded libldap's own.
 */
void network_look(const struct settings *s, struct network_host *hosts, int count);

#endif
