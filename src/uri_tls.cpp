/* SPDX-License-Identifier: ISC */
#include "uri_tls.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <stdlib.h>


static int starttls_demanded;

int
is_ldap_uri(const char *text)
{
	static const char *const schemes[] = { "ldap://", "ldaps://", "ldapi://" };
	size_t i;

	text += strspn(text, URI_SEPARATORS);
	for (i = 0; i < sizeof(schemes) / sizeof(schemes[0]); i++)
		if (strncasecmp(text, schemes[i], strlen(schemes[i])) == 0)
			return 1;
	return 0;
}

int
is_starttls_extension(const char *ext)
{
	const char *name = ext + (ext[0] == '!');

	return strcspn(name, "=") == strlen("x-starttls") &&
	    strncasecmp(name, "x-starttls", strlen("x-starttls")) == 0;
}

/*
 * Reads the extensions of one URI (RFC 4516, section 2): x-starttls, in
 * either form, demands StartTLS.  Any other was refused before (host_check).
 */
static void
read_extensions(const LDAPURLDesc *lud)
{
	int i;

	for (i = 0; lud->lud_exts != NULL && lud->lud_exts[i] != NULL; i++)
		if (is_starttls_extension(lud->lud_exts[i]))
			starttls_demanded = 1;
}

/*
 * Whether the URI names a port: ldap_url_parse fills in the scheme's
 * default, so the text itself is read.  The host part ends at the first
 * slash or question mark; an IPv6 address sits within brackets.
 */
static int
names_port(const char *uri)
{
	const char *host = strstr(uri, "://"), *end;

	if (host == NULL)
		return 0;
	host += 3;
	end = host + strcspn(host, "/?");
	if (*host == '[') {
		host = (const char *)memchr(host, ']', (size_t)(end - host));
		if (host == NULL)
			return 0;
	}
	return memchr(host, ':', (size_t)(end - host)) != NULL;
}

/* Appends piece to *list with a blank between; 0 when memory runs out. */
static int
append_uri(char **list, const char *piece)
{
	size_t had = *list != NULL ? strlen(*list) + 1 : 0;
	char *grown;

	grown = (char *)realloc(*list, had + strlen(piece) + 1);
	if (grown == NULL)
		return 0;
	if (had > 0)
		grown[had - 1] = ' ';
	memcpy(grown + had, piece, strlen(piece) + 1);
	*list = grown;
	return 1;
}

/*
 * Parses each URI of text as libldap does (split at blanks and commas) and
 * reads its extensions.  *uris is the list made again for ldap_initialize:
 * the scheme in lower case, which is how libldap compares it; port, when
 * not 0, for each URI that names none; and no extensions, so that StartTLS
 * is run here alone, and never skipped when it fails.  Returns -1 for a
 * URI that libldap will refuse, 1 otherwise.
 */
static int
prepare_uris(const char *text, int port, char **uris)
{
	LDAPURLDesc *lud;
	char *copy, *uri, *next, *again, **exts, *c;
	int result = 1;

	*uris = NULL;
	if ((copy = strdup(text)) == NULL)
		return -1;
	for (uri = strtok_r(copy, URI_SEPARATORS, &next); uri != NULL && result == 1;
	    uri = strtok_r(NULL, URI_SEPARATORS, &next)) {
		if (ldap_url_parse(uri, &lud) != LDAP_URL_SUCCESS) {
			result = -1;
			break;
		}
		read_extensions(lud);
		for (c = lud->lud_scheme; *c != '\0'; c++)
			*c = (char)tolower((unsigned char)*c);
		if (port != 0 && !names_port(uri) && strcmp(lud->lud_scheme, "ldapi") != 0)
			lud->lud_port = port;
		exts = lud->lud_exts;
		lud->lud_exts = NULL;
		again = ldap_url_desc2str(lud);
		lud->lud_exts = exts;
		if (again == NULL || !append_uri(uris, again))
			result = -1;
		ldap_memfree(again);
		ldap_free_urldesc(lud);
	}
	free(copy);
	if (result == 1 && *uris == NULL)
		result = -1;	/* no URI at all */
	if (result != 1) {
		free(*uris);
		*uris = NULL;
	}
	return result;
}

LDAP *
uri_init(const char *text, int port)
{
	LDAP *ld = NULL;
	char *uris;
	int prepared, rc;

	prepared = prepare_uris(text, port, &uris);
	rc = ldap_initialize(&ld, prepared > 0 ? uris : text);
	free(uris);
	if (rc == LDAP_SUCCESS && prepared < 0) {
		/* Refused by libldap's own parser, but not by this call. */
		ldap_unbind_ext(ld, NULL, NULL);
		ld = NULL;
		rc = LDAP_PARAM_ERROR;
	}
	if (rc != LDAP_SUCCESS) {
		fprintf(stderr, "ldap_initialize: %s (%d)\n", ldap_err2string(rc), rc);
		return NULL;
	}
	return ld;
}

int
uri_wants_start_tls(void)
{
	return starttls_demanded;
}
