/* SPDX-License-Identifier: ISC */
/*
 * A host libldap could not connect to: libldap's own result at each
 * address.  The look, made later against a server that may have changed,
 * only adds what it met where that differs, marked as later.  A reset is
 * of a connection the server accepted, met before anything was sent.
 */
#include "rules.h"

#include <errno.h>
#include <string.h>

#include "phrases.h"

/* Clock ticks apart: a wait of the bound may read a few ms short of it. */
#define BOUND_SLACK_MS 10

/*
 * A connect that had no answer: under a bound, the bound where libldap
 * waited it out; without one, the wait measured where the system ended it.
 */
static void
silence_text(const struct settings *s, long long waited_ms, struct text *out)
{
	if (s->network_bounded && waited_ms >= s->network_timeout_ms - BOUND_SLACK_MS)
		text_add(out, P_NO_ANSWER_BOUNDED, s->network_timeout_s);
	else if (!s->network_bounded && waited_ms >= 1000)
		text_add(out, P_NO_ANSWER, waited_ms / 1000);
	else
		text_add(out, P_NO_ANSWER_UNTIMED);
}

static void
error_text(int error, const char *unbound_source, struct text *out)
{
	if (error == LOOK_SILENT)
		text_add(out, P_NO_ANSWER_UNTIMED);
	else if (error == ECONNRESET)
		text_add(out, P_RESET_AT_ONCE);
	else if (unbound_source != NULL)
		text_add(out, P_SOURCE_ADDRESS, strerror(error), unbound_source);
	else
		text_add(out, "%s", strerror(error));
}

static void
later_text(const struct address_seen *a, struct text *out)
{
	struct text met = TEXT_EMPTY;

	if (a->later == 0) {
		text_add(out, P_LATER_CONNECTS);
		return;
	}
	if (a->not_socket != NULL)
		text_add(&met, P_NOT_SOCKET, a->not_socket);
	else
		error_text(a->later, a->unbound_source, &met);
	text_add(out, P_LATER, text_of(&met));
	text_free(&met);
}

/*
 * One address: libldap's result into main, and the look's into note
 * where it differs; without libldap's, the look's alone into main.
 */
static void
address_text(const struct address_seen *a, const struct settings *s, struct text *main,
    struct text *note)
{
	if (!a->tried) {
		/* libldap made no connect there: a bind that fails is why. */
		if (a->unbound_source != NULL)
			error_text(a->later, a->unbound_source, main);
		else
			later_text(a, main);
		return;
	}
	if (a->error == LOOK_SILENT)
		silence_text(s, a->waited_ms, main);
	else
		error_text(a->error, NULL, main);
	/* A server that accepts and resets: a later try connects as libldap's did. */
	if ((a->later != a->error && !(a->error == ECONNRESET && a->later == 0)) || a->unbound_source != NULL ||
	    a->not_socket != NULL)
		later_text(a, note);
}

void
look_cause(const struct address_seen *seen, int count, const struct settings *s, struct text *out)
{
	struct text main[LOOKUP_ADDRESSES], note[LOOKUP_ADDRESSES];
	int i, same = 1;

	if (count > LOOKUP_ADDRESSES)
		count = LOOKUP_ADDRESSES;
	for (i = 0; i < count; i++) {
		main[i] = note[i] = TEXT_EMPTY;
		address_text(&seen[i], s, &main[i], &note[i]);
		same = same && strcmp(text_of(&main[i]), text_of(&main[0])) == 0 &&
		    strcmp(text_of(&note[i]), text_of(&note[0])) == 0;
	}
	for (i = 0; i < (same ? (count > 0) : count); i++) {
		if (i > 0)
			text_add(out, P_PIECES);
		text_add(out, "%s", text_of(&main[i]));
		if (!same && note[i].length > 0)
			text_add(out, P_ASIDE_TWO, seen[i].name, text_of(&note[i]));
		else if (!same)
			text_add(out, P_ASIDE, seen[i].name);
		else if (note[i].length > 0)
			text_add(out, P_ASIDE, text_of(&note[i]));
	}
	for (i = 0; i < count; i++) {
		text_free(&main[i]);
		text_free(&note[i]);
	}
}
