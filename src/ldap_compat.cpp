/* SPDX-License-Identifier: ISC */
#include "ldap_compat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
 * What cannot be made visible is dropped rather than written raw.
 */
static void
make_text_visible(LDAP *ld, int option)
{
	char *text = NULL, *shown = NULL;
	size_t length = 0;

	if (ldap_get_option(ld, option, &text) != LDAP_OPT_SUCCESS || text == NULL)
		return;
	shown = value_visible_copy(text, strlen(text), &length);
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
		whole = (shown[i] = value_visible_copy(list[i], strlen(list[i]), &length)) != NULL;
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
	/*
	 * ldap_perror writes them as they came: on a terminal they could drive
	 * it, in a log write a line of their own.
	 */
	make_text_visible(ld, LDAP_OPT_MATCHED_DN);
	if (!own_message)
		make_text_visible(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE);
	make_list_visible(ld, LDAP_OPT_REFERRAL_URLS);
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

/* Whether msg is the notice a server sends before it closes (RFC 4511 4.4.1). */
static int
is_notice_of_disconnection(LDAP *ld, LDAPMessage *msg)
{
	char *oid = NULL;
	int is_notice;

	if (ldap_msgtype(msg) != LDAP_RES_EXTENDED || ldap_msgid(msg) != LDAP_RES_UNSOLICITED ||
	    ldap_parse_extended_result(ld, msg, &oid, NULL, 0) != LDAP_SUCCESS)
		return 0;
	is_notice = oid != NULL && strcmp(oid, LDAP_NOTICE_OF_DISCONNECTION) == 0;
	ldap_memfree(oid);
	return is_notice;
}

int
compat_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
    LDAPMessage **result)
{
	int earlier, type;

	earlier = compat_get_lderrno(ld);
	*result = NULL;
	/*
	 * Asked for the search's messages alone, libldap takes a notice of
	 * disconnection itself, keeps its code and drops the server's words;
	 * asked for any message, it hands the notice over whole.
	 */
	while ((type = ldap_result(ld, LDAP_RES_ANY, all, timeout, result)) > 0 &&
	    ldap_msgid(*result) != msgid && !is_notice_of_disconnection(ld, *result)) {
		/* Another notification, advisory: libldap would pass over it too. */
		ldap_msgfree(*result);
		*result = NULL;
	}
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
		if (ldap_msgid(*result) == msgid) {
			/* No reply a search can have: the server speaks nonsense. */
			compat_set_lderrno(ld, LDAP_DECODING_ERROR);
			break;
		}
		/*
		 * The notice: its code and words become the session's.  One that
		 * says success still ended the search before its result.
		 */
		(void)ldap_parse_result(ld, *result, NULL, NULL, NULL, NULL, NULL, 0);
		if (compat_get_lderrno(ld) == LDAP_SUCCESS)
			compat_set_lderrno(ld, LDAP_SERVER_DOWN);
		break;
	}
	if (earlier != LDAP_SUCCESS)
		compat_set_lderrno(ld, earlier);
	return type;
}
