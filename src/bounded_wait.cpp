/* SPDX-License-Identifier: ISC */
#include "bounded_wait.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "visible.h"

/* The session's bounds, in milliseconds, -1 for none. */
static long long answer_bound_ms = -1, network_bound_ms = -1;

/*
 * A bound past this many seconds (some 31,000 years) is kept as this: no
 * wait is that long, and the milliseconds of a larger one would overflow.
 */
#define BOUND_MOST_S 1000000000000LL

static const struct {
	const char *variable;
	int option;
} bound_options[] = {
	{ "LDAPTIMEOUT", LDAP_OPT_TIMEOUT },
	{ "LDAPNETWORK_TIMEOUT", LDAP_OPT_NETWORK_TIMEOUT },
};

/* Why libldap holds another bound than a variable's text says, by enum misreading. */
enum misreading { NOT_WHOLE_SECONDS, TOO_LARGE, NOT_READ, NOT_TAKEN };
static const char *const misread_reasons[] = {
	"libldap takes whole seconds from 1 up",
	"libldap takes no number that large",
	"libldap reads no LDAP* variable under LDAPNOINIT",
	"libldap did not take it",
};

/* One of ld's bounds in whole seconds, or -1 where none is set. */
static long long
option_s(LDAP *ld, int option)
{
	struct timeval *bound = NULL;
	long long s;

	if (ldap_get_option(ld, option, &bound) != LDAP_OPT_SUCCESS || bound == NULL)
		return -1;
	/* libldap reads whole seconds; a fraction set by a program counts as a second more */
	s = (long long)bound->tv_sec + (bound->tv_usec > 0 && bound->tv_sec < LLONG_MAX);
	ldap_memfree(bound);
	return s;
}

/* A bound of s seconds (-1 for none) in milliseconds, with a wait too long to be one kept as that. */
static long long
bound_ms(long long s)
{
	if (s < 0)
		return -1;
	return (s < BOUND_MOST_S ? s : BOUND_MOST_S) * 1000;
}

/*
 * libldap reads LDAPTIMEOUT and LDAPNETWORK_TIMEOUT as whole seconds and
 * drops any other text without a word: "0.5" and "2s" leave no bound at
 * all, or the configured one.  A wait the user believes bounded would be
 * without one, so a text that libldap did not read as written is refused,
 * with how libldap reads it.  held_s is what ld holds, -1 for none.
 */
static int
bound_as_written(const char *variable, long long held_s)
{
	const char *text = getenv(variable);
	enum misreading why;
	char shown[256];
	long written;
	char *end;

	if (text == NULL || text[0] == '\0')
		return 1;
	errno = 0;
	written = strtol(text, &end, 10);
	if (end == text || *end != '\0' || written <= 0)
		why = NOT_WHOLE_SECONDS;
	else if (errno == ERANGE)
		why = TOO_LARGE;
	else if (written == held_s)
		return 1;
	else
		why = getenv("LDAPNOINIT") != NULL ? NOT_READ : NOT_TAKEN;
	visible_quote(text, strlen(text), shown, sizeof(shown));
	if (held_s < 0)
		fprintf(stderr, "%s=\"%s\" : %s, and would wait without a bound\n", variable, shown,
		    misread_reasons[why]);
	else
		fprintf(stderr, "%s=\"%s\" : %s, and would wait %lld s\n", variable, shown,
		    misread_reasons[why], held_s);
	return 0;
}

int
bounded_wait_arm(LDAP *ld)
{
	long long held_s[2];
	int readable = 1;
	size_t i;

	for (i = 0; i < 2; i++) {
		held_s[i] = option_s(ld, bound_options[i].option);
		readable &= bound_as_written(bound_options[i].variable, held_s[i]);
	}
	if (!readable)
		return 0;
	answer_bound_ms = bound_ms(held_s[0]);
	network_bound_ms = bound_ms(held_s[1]);
	/* Without the watcher the failure reports only know less. */
	(void)wire_watch_session(ld, answer_bound_ms, network_bound_ms);
	return 1;
}

const struct bounded_wait *
bounded_wait_last(void)
{
	const struct watched_connection *c = wire_watch_latest();

	if (c == NULL || (answer_bound_ms < 0 && network_bound_ms < 0))
		return NULL;
	return &c->wait;
}

long long
bounded_wait_network_ms(void)
{
	return network_bound_ms;
}
