/* SPDX-License-Identifier: ISC */
#include "resolver.h"

#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#define ANSWERS 16

typedef int (*lookup_function)(const char *, const char *, const struct addrinfo *,
    struct addrinfo **);

static struct resolver_answer answers[ANSWERS];
static int answer_count;
/* Read by whatever thread the C library asks from; set by the tool's own. */
static int recording;

static void
record(const char *host, const char *service, int rc, int error, const struct addrinfo *list)
{
	struct resolver_answer *a = NULL;
	const struct addrinfo *ai;
	int i;

	/* A name that does not fit is not recorded: the look asks for it itself. */
	if (host == NULL || service == NULL || strlen(host) >= sizeof(a->host) ||
	    strlen(service) >= sizeof(a->service))
		return;
	for (i = 0; i < answer_count && a == NULL; i++)
		if (strcmp(answers[i].host, host) == 0 && strcmp(answers[i].service, service) == 0)
			a = &answers[i];
	if (a == NULL && answer_count == ANSWERS)
		return;
	if (a == NULL)
		a = &answers[answer_count++];
	snprintf(a->host, sizeof(a->host), "%s", host);
	snprintf(a->service, sizeof(a->service), "%s", service);
	a->rc = rc;
	a->error = error;
	a->count = 0;
	for (ai = list; ai != NULL && a->count < RESOLVER_ADDRESSES; ai = ai->ai_next) {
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
	int rc, error;

	if (lookup == NULL)
		lookup = (lookup_function)dlsym(RTLD_NEXT, "getaddrinfo");
	if (lookup == NULL) {
		errno = ENOSYS;
		return EAI_SYSTEM;
	}
	rc = lookup(host, service, hints, list);
	error = errno;
	if (__atomic_load_n(&recording, __ATOMIC_ACQUIRE))
		record(host, service, rc, error, rc == 0 ? *list : NULL);
	errno = error;
	return rc;
}

void
resolver_watch(void)
{
	__atomic_store_n(&recording, 1, __ATOMIC_RELEASE);
}

void
resolver_unwatch(void)
{
	__atomic_store_n(&recording, 0, __ATOMIC_RELEASE);
}

const struct resolver_answer *
resolver_answer_for(const char *host, int port)
{
	char service[16];
	int i;

	snprintf(service, sizeof(service), "%d", port);
	for (i = 0; i < answer_count; i++)
		if (strcmp(answers[i].host, host) == 0 && strcmp(answers[i].service, service) == 0)
			return &answers[i];
	return NULL;
}
