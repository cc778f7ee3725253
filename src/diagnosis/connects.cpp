/* SPDX-License-Identifier: ISC */
/*
 * libldap's own connects, as the socket layer answered them: libldap
 * keeps no error of an address it could not connect to.  A connect that
 * waits is ended by libldap's getpeername, or by the next read that takes
 * its errno (os-ip.c).  One that libldap's bound ended stays waiting.
 *
 * No <unistd.h>: its fortified read would clash with the one defined here.
 */
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "network.h"

typedef int (*connect_function)(int, const struct sockaddr *, socklen_t);
typedef int (*peer_function)(int, struct sockaddr *, socklen_t *);
typedef ssize_t (*read_function)(int, void *, size_t);

/* The record's part while libldap's connects are recorded, else null. */
static struct connect_part *recording;
/* Tries whose error libldap's next read takes: while none, a read pays a load. */
static int awaiting;

static struct connect_try *
waiting_on(struct connect_part *part, int fd)
{
	int i;

	for (i = part->count - 1; i >= 0; i--)
		if (part->tries[i].fd == fd)
			return part->tries[i].ended_ms == 0 ? &part->tries[i] : NULL;
	return NULL;
}

extern "C" int
connect(int fd, const struct sockaddr *address, socklen_t length)
{
	static connect_function next;
	struct connect_part *part;
	struct connect_try *t;
	long long started_ms = record_now_ms();
	int rc, error;

	if (next == NULL)
		next = (connect_function)dlsym(RTLD_NEXT, "connect");
	rc = next(fd, address, length);
	error = errno;
	part = __atomic_load_n(&recording, __ATOMIC_ACQUIRE);
	if (part != NULL && part->count < RECORD_CONNECTS && address != NULL &&
	    length <= sizeof(t->address) && (address->sa_family == AF_INET ||
	    address->sa_family == AF_INET6 || address->sa_family == AF_UNIX)) {
		t = &part->tries[part->count++];
		memset(t, 0, sizeof(*t));
		memcpy(&t->address, address, length);
		t->length = length;
		t->fd = fd;
		t->error = rc == 0 ? 0 : error;
		t->started_ms = started_ms;
		if (t->error != EINPROGRESS)
			t->ended_ms = record_now_ms();
	}
	errno = error;
	return rc;
}

extern "C" int
getpeername(int fd, struct sockaddr *address, socklen_t *length)
{
	static peer_function next;
	struct connect_part *part;
	struct connect_try *t;
	int rc, error;

	if (next == NULL)
		next = (peer_function)dlsym(RTLD_NEXT, "getpeername");
	rc = next(fd, address, length);
	error = errno;
	if ((part = __atomic_load_n(&recording, __ATOMIC_ACQUIRE)) != NULL &&
	    (t = waiting_on(part, fd)) != NULL && !t->awaits_read) {
		if (rc == 0) {
			t->error = 0;
			t->ended_ms = record_now_ms();
		} else {
			t->awaits_read = 1;
			awaiting++;
		}
	}
	errno = error;
	return rc;
}

extern "C" ssize_t
read(int fd, void *buffer, size_t size)
{
	static read_function next;
	struct connect_part *part;
	struct connect_try *t;
	ssize_t rc;
	int error;

	if (next == NULL)
		next = (read_function)dlsym(RTLD_NEXT, "read");
	rc = next(fd, buffer, size);
	error = errno;
	if (__atomic_load_n(&awaiting, __ATOMIC_RELAXED) > 0 &&
	    (part = __atomic_load_n(&recording, __ATOMIC_ACQUIRE)) != NULL &&
	    (t = waiting_on(part, fd)) != NULL && t->awaits_read) {
		t->awaits_read = 0;
		awaiting--;
		t->error = rc == -1 ? error : ENOTCONN;
		t->ended_ms = record_now_ms();
	}
	errno = error;
	return rc;
}

void
connects_watch(struct connect_part *part)
{
	__atomic_store_n(&recording, part, __ATOMIC_RELEASE);
}

void
connects_unwatch(void)
{
	__atomic_store_n(&recording, (struct connect_part *)NULL, __ATOMIC_RELEASE);
}

/* Whether a is the address b of length: a local socket by its path alone. */
static int
same_address(const struct connect_try *a, const struct sockaddr *b, socklen_t length)
{
	const struct sockaddr_un *un = (const struct sockaddr_un *)&a->address;

	if (b->sa_family == AF_UNIX)
		return un->sun_family == AF_UNIX &&
		    strncmp(un->sun_path, ((const struct sockaddr_un *)b)->sun_path, sizeof(un->sun_path)) == 0;
	return a->length == length && memcmp(&a->address, b, length) == 0;
}

int
connect_index(const struct connect_part *part, const struct sockaddr *address, socklen_t length)
{
	int i;

	for (i = part->count - 1; i >= 0; i--)
		if (same_address(&part->tries[i], address, length))
			return i;
	return -1;
}
