/* SPDX-License-Identifier: ISC */
/*
 * A chain the TLS library could not verify at all: its call failed before
 * any verdict, and libldap says no more than that.
 */
#include "rules.h"

#include <string.h>

#include "ldap_compat.h"
#include "phrases.h"

static void
unread_why(const struct unverified_facts *u, struct text *out)
{
	if (u->version > 0 && u->version < 3 && u->extensions)
		text_add(out, P_EXTENSIONS_BEFORE_V3, u->version);
	if (u->outer[0] != '\0' && u->inner[0] != '\0' && strcmp(u->outer, u->inner) != 0)
		text_add(out, P_ALGORITHMS_DIFFER, u->outer, u->inner);
}

int
unverified_cause(const struct facts *f, struct text *out)
{
	const struct unverified_facts *u = &f->c->tls.unverified;
	struct text dn = TEXT_EMPTY, who = TEXT_EMPTY;

	/* With "allow", libldap goes on whatever the verification says. */
	if (u->words[0] == '\0' || f->s->reqcert == LDAP_OPT_X_TLS_ALLOW ||
	    f->s->reqcert == LDAP_OPT_X_TLS_NEVER)
		return 0;
	text_add(out, P_HANDSHAKE_FAILED);
	text_add(out, P_UNVERIFIED, u->words);
	if (u->most > 0 && u->sent > u->most)
		text_add(out, P_SENT_MORE, u->sent, u->most);
	if (u->unread >= 0) {
		fact_quote(&u->subject, &dn);
		if (u->unread == 0)
			text_add(&who, P_WHO_OWN);
		else
			text_add(&who, P_WHO_SENT_CA, text_of(&dn));
		text_add(out, P_CANNOT_READ, text_of(&who));
		unread_why(u, out);
	}
	text_free(&dn);
	text_free(&who);
	return 1;
}
