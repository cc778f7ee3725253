/* SPDX-License-Identifier: ISC */
/*
 * A hint after the server's words where it refused the bind and the fix
 * is known from the facts alone.
 */
#include "rules.h"

#include "phrases.h"

enum { UNPROTECTED = 1, PASSWORD_WITHOUT_DN = 2 };

static const struct hint_row {
	int code;
	unsigned int needs;
	const char *words;
} hint_rows[] = {
	/* The session is not protected: TLS is the fix, where it has none yet. */
	{ LDAP_CONFIDENTIALITY_REQUIRED, UNPROTECTED, P_HINT_TLS },
	/* A password with an empty DN: the server checks it against no entry. */
	{ LDAP_INVALID_CREDENTIALS, PASSWORD_WITHOUT_DN, P_HINT_NO_DN },
	{ LDAP_INAPPROPRIATE_AUTH, PASSWORD_WITHOUT_DN, P_HINT_NO_DN },
};

const char *
refusal_hint(const struct refusal *r)
{
	unsigned int facts = (r->protected_session ? 0 : UNPROTECTED) |
	    (r->password_given && !r->dn_given ? PASSWORD_WITHOUT_DN : 0);
	size_t i;

	for (i = 0; i < sizeof(hint_rows) / sizeof(hint_rows[0]); i++)
		if (hint_rows[i].code == r->code && (hint_rows[i].needs & facts) == hint_rows[i].needs)
			return hint_rows[i].words;
	return NULL;
}
