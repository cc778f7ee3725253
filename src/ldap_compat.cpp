/* SPDX-License-Identifier: ISC */
#include "ldap_compat.h"

#include <stdio.h>

#include <sasl/sasl.h>

void
compat_no_sasl_plugins(void)
{
	/*
	 * An empty plugin path names no directory at all, so nothing is
	 * opened, whatever SASL_PATH or the machine's plugin directory hold.
	 */
	static char no_path[] = "";

	(void)sasl_set_path(SASL_PATH_TYPE_PLUGIN, no_path);
}

void
compat_perror(LDAP *ld, const char *label)
{
	/* libldap asserts on a null handle; ldap_init fails only on a host
	 * text it cannot parse (or when memory runs out). */
	if (ld == NULL) {
		fprintf(stderr, "%s: %s (%d)\n", label,
		    ldap_err2string(LDAP_PARAM_ERROR), LDAP_PARAM_ERROR);
		fflush(stderr);
		return;
	}
	ldap_perror(ld, label);
}

int
compat_get_lderrno(LDAP *ld)
{
	int code = LDAP_OTHER;

	if (ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code) != LDAP_OPT_SUCCESS)
		return LDAP_OTHER;
	return code;
}

void
compat_set_lderrno(LDAP *ld, int code)
{
	(void)ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
}

int
compat_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
    LDAPMessage **result)
{
	int earlier, type;

	earlier = compat_get_lderrno(ld);
	*result = NULL;
	type = ldap_result(ld, msgid, all, timeout, result);
	switch (type) {
	case -1:
	case 0:
	case LDAP_RES_SEARCH_ENTRY:
	case LDAP_RES_SEARCH_REFERENCE:
	case LDAP_RES_INTERMEDIATE:
		return type;
	case LDAP_RES_SEARCH_RESULT:
		/* Sets the session's code from the message; freeit 0 keeps it. */
		(void)ldap_parse_result(ld, *result, NULL, NULL, NULL, NULL, NULL, 0);
		break;
	default:
		/* No reply a search can have: the server speaks nonsense. */
		compat_set_lderrno(ld, LDAP_DECODING_ERROR);
		break;
	}
	if (earlier != LDAP_SUCCESS)
		compat_set_lderrno(ld, earlier);
	return type;
}
