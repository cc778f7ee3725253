/* SPDX-License-Identifier: ISC */
#include "ldap_compat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sasl/sasl.h>

#include "visible.h"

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

/*
 * The server's words in the session's last result, made visible: the
 * matched DN and the diagnostic message (an option of one text), and the
 * referrals (an option of a list).  What cannot be made visible is dropped
 * rather than shown raw.
 */
static void
make_text_visible(LDAP *ld, int option)
{
	char *text = NULL, *shown = NULL;
	size_t length = 0;

	if (ldap_get_option(ld, option, &text) != LDAP_OPT_SUCCESS || text == NULL)
		return;
	shown = visible_copy(text, strlen(text), &length);
	(void)ldap_set_option(ld, option, shown);
	free(shown);
	ldap_memfree(text);
}

static void
make_list_visible(LDAP *ld, int option)
{
	char **list = NULL, **shown;
	size_t n = 0, i, length;
	int whole;

	if (ldap_get_option(ld, option, &list) != LDAP_OPT_SUCCESS || list == NULL)
		return;
	while (list[n] != NULL)
		n++;
	shown = (char **)calloc(n + 1, sizeof(char *));
	for (i = 0, whole = shown != NULL; i < n && whole; i++)
		whole = (shown[i] = visible_copy(list[i], strlen(list[i]), &length)) != NULL;
	(void)ldap_set_option(ld, option, whole && n > 0 ? shown : NULL);
	for (i = 0; shown != NULL && i < n; i++)
		free(shown[i]);
	free(shown);
	ldap_memvfree((void **)list);
}

void
compat_perror(LDAP *ld, const char *label, int own_message)
{
	/* libldap asserts on a null handle; ldap_init fails only on a host
	 * text it cannot parse (or when memory runs out). */
	if (ld == NULL) {
		fprintf(stderr, "%s: %s (%d)\n", label,
		    ldap_err2string(LDAP_PARAM_ERROR), LDAP_PARAM_ERROR);
		fflush(stderr);
		return;
	}
	/* ldap_perror writes them as they came; on a pipe, so do we. */
	if (isatty(STDERR_FILENO)) {
		make_text_visible(ld, LDAP_OPT_MATCHED_DN);
		if (!own_message)
			make_text_visible(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE);
		make_list_visible(ld, LDAP_OPT_REFERRAL_URLS);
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
