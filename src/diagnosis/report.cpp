/* SPDX-License-Identifier: ISC */
#include "report.h"

#include <string.h>

#include "phrases.h"
#include "visible.h"

#define HOST_SHOWN 1024

/*
 * The host is as libldap decoded it from the URI, so it is shown in the
 * visible form.  Here alone a cause is cut, at the edge of a character or
 * an escape, and marked.
 */
static void
append_entry(char *message, size_t size, const struct tried *t)
{
	int v6 = strchr(t->host, ':') != NULL;
	struct text entry = TEXT_EMPTY;

	if (t->cause.length == 0 && !t->cause.cut)
		return;
	if (!t->local && v6)
		text_add(&entry, P_V6_OPEN);
	if (t->local && t->host[0] == '\0')
		text_add(&entry, P_LOCAL_DEFAULT);
	else
		text_quote(&entry, t->host, strlen(t->host), HOST_SHOWN);
	if (!t->local)
		text_add(&entry, P_ENTRY_PORT, v6 ? P_V6_CLOSE : "", t->port);
	text_add(&entry, P_ENTRY, text_of(&t->cause));
	if (t->cause.cut || entry.cut)
		text_add(&entry, "%s", VISIBLE_CUT_MARK);
	visible_append(message, size, message[0] != '\0' ? P_ENTRIES : "", text_of(&entry));
	text_free(&entry);
}

void
report_join(const struct tried *hosts, int count, int left, char *message, size_t size)
{
	struct text more = TEXT_EMPTY;
	int i;

	for (i = 0; i < count; i++)
		append_entry(message, size, &hosts[i]);
	/* The hosts past those told are counted, and the report marked as cut. */
	if (left > 0 && message[0] != '\0') {
		text_add(&more, P_HOSTS_LEFT, left, left > 1 ? P_PLURAL : "");
		text_add(&more, "%s", VISIBLE_CUT_MARK);
		visible_append(message, size, P_ENTRIES, text_of(&more));
		text_free(&more);
	}
}
