/* SPDX-License-Identifier: ISC */
/*
 * What the network look met at a host's addresses, in words: one error
 * for them all, or each with its address.  A silence is told with the
 * wait that libldap itself had: its LDAPNETWORK_TIMEOUT, or the time it
 * was measured to wait; never the look's own, which is shorter.  A reset
 * is of a connection the server accepted (a refusal is another error):
 * libldap's own connect met it before anything was sent.
 */
#include "rules.h"

#include <errno.h>
#include <string.h>

#include "phrases.h"

/* Clock ticks apart: a wait of the bound may read a few ms short of it. */
#define BOUND_SLACK_MS 10

/*
 * Whether the run shows that libldap waited for each silent address:
 * under a bound, that bound for each; without one, at least a second,
 * for a connect only the system ends.
 */
static int
silence_shown(const struct settings *s, long long waited_ms, int silent)
{
	if (s->network_bounded)
		return waited_ms >= (long long)silent * (s->network_timeout_ms - BOUND_SLACK_MS);
	return waited_ms >= 1000;
}

/* A silent address: the bound, or libldap's wait where it was for this address alone. */
static void
silence_text(const struct settings *s, long long waited_ms, int alone, struct text *out)
{
	if (s->network_bounded)
		text_add(out, P_NO_ANSWER_BOUNDED, s->network_timeout_s);
	else if (alone)
		text_add(out, P_NO_ANSWER, waited_ms / 1000);
	else
		text_add(out, P_NO_ANSWER_UNTIMED);
}

static void
describe(const struct address_seen *a, const struct settings *s, long long waited_ms, int alone,
    struct text *out)
{
	if (a->error == LOOK_SILENT)
		silence_text(s, waited_ms, alone, out);
	else if (a->error == ECONNRESET)
		text_add(out, P_RESET_AT_ONCE);
	else if (a->unbound_source != NULL)
		text_add(out, P_SOURCE_ADDRESS, strerror(a->error), a->unbound_source);
	else
		text_add(out, "%s", strerror(a->error));
}

void
look_cause(const struct address_seen *seen, int count, const struct settings *s,
    long long waited_ms, struct text *out)
{
	int i, silent = 0, same = 1;

	for (i = 0; i < count; i++) {
		if (seen[i].error == 0)
			return;
		silent += seen[i].error == LOOK_SILENT;
		same = same && seen[i].error == seen[0].error;
	}
	if (count == 0 || (silent > 0 && !silence_shown(s, waited_ms, silent)))
		return;
	/* libldap's wait is one for the host: an address had it alone, or all shared it. */
	for (i = 0; i < (same ? 1 : count); i++) {
		if (i > 0)
			text_add(out, P_PIECES);
		describe(&seen[i], s, waited_ms, same || silent == 1, out);
		if (!same)
			text_add(out, P_AT_ADDRESS, seen[i].name);
	}
}
