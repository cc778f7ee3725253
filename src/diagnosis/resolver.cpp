/* SPDX-License-Identifier: ISC */
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include "network.h"

typedef int (*lookup_function)(const char *, const char *, const struct addrinfo *,
    struct addrinfo **);

/*
 * The record's part while libldap's lookups are recorded, else null.  Read
 * by whatever thread the C library asks from; set by the tool's own.
 */
static struct lookup_part *recording;

int
lookup_index(const struct lookup_part *part, const char *host, const char *service)
{
	int i;

	for (i = 0; i < part->count; i++)
		if (strcmp(part->answers[i].host, host) == 0 &&
		    strcmp(part->answers[i].service, service) == 0)
			return i;
	return -1;
}

static void
record_answer(struct lookup_part *part, const char *host, const char *service, int rc, int error,
    const struct addrinfo *list, long long asked_ms)
{
	struct lookup *a;
	const struct addrinfo *ai;
	int i;

	/* A name cut to fit would be another name: it is not recorded. */
	if (host == NULL || service == NULL || strlen(host) >= sizeof(a->host) ||
	    strlen(service) >= sizeof(a->service))
		return;
	if ((i = lookup_index(part, host, service)) == -1) {
		if (part->count == RECORD_LOOKUPS)
			return;
		i = part->count++;
	}
	a = &part->answers[i];
	snprintf(a->host, sizeof(a->host), "%s", host);
	snprintf(a->service, sizeof(a->service), "%s", service);
	a->rc = rc;
	a->error = error;
	a->count = 0;
	a->asked_ms = asked_ms;
	a->answered_ms = record_now_ms();
	for (ai = list; ai != NULL && a->count < LOOKUP_ADDRESSES; ai = ai->ai_next) {
		if (ai->ai_addr == NULL || ai->ai_addrlen > sizeof(a->addresses[0]))
			continue;
		memcpy(&a->addresses[a->count], ai->ai_addr, ai->ai_addrlen);
		a->lengths[a->count++] = ai->ai_addrlen;
	}
}

/*
 * libldap's calls come here, the C library's own getaddrinfo does the work.
 * Recording copies a few addresses: a success pays nothing it would notice.
 */
extern "C" int
getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
    struct addrinfo **list)
{
	static lookup_function lookup;
	struct lookup_part *part;
	long long asked_ms = record_now_ms();
	int rc, error;

	/* The C library's, which any process that links it has. */
	if (lookup == NULL)
		lookup = (lookup_function)dlsym(RTLD_NEXT, "getaddrinfo");
	rc = lookup(host, service, hints, list);
	error = errno;
	if ((part = __atomic_load_n(&recording, __ATOMIC_ACQUIRE)) != NULL)
		record_answer(part, host, service, rc, error, rc == 0 ? *list : NULL, asked_ms);
	errno = error;
	return rc;
}

void
resolver_watch(struct lookup_part *part)
{
	part->started_ms = record_now_ms();
	__atomic_store_n(&recording, part, __ATOMIC_RELEASE);
}

void
resolver_unwatch(void)
{
	__atomic_store_n(&recording, (struct lookup_part *)NULL, __ATOMIC_RELEASE);
}
