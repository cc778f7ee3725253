/* SPDX-License-Identifier: ISC */
#include "host_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The length of the scheme and "://" that begin uri (RFC 3986), or 0. */
static size_t
scheme_length(const char *uri)
{
	size_t n;

	if (!((*uri >= 'a' && *uri <= 'z') || (*uri >= 'A' && *uri <= 'Z')))
		return 0;
	n = strspn(uri, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
	return strncmp(uri + n, "://", 3) == 0 ? n + 3 : 0;
}

static enum host_kind
kind_of(const char *item, size_t scheme)
{
	static const char *const schemes[] = { "ldap://", "ldaps://", "ldapi://" };
	size_t i;

	for (i = 0; i < sizeof(schemes) / sizeof(schemes[0]); i++)
		if (strncasecmp(item, schemes[i], strlen(schemes[i])) == 0)
			return LDAP_URI;
	return scheme > 0 ? OTHER_URI : HOST_TEXT;
}

/*
 * Whether ext, one extension as libldap parsed it, is x-starttls (or its
 * critical form !x-starttls), in any case: the one extension quorvel knows.
 */
static int
is_starttls_extension(const char *ext)
{
	const char *name = ext + (ext[0] == '!');

	return strcspn(name, "=") == strlen("x-starttls") &&
	    strncasecmp(name, "x-starttls", strlen("x-starttls")) == 0;
}

/*
 * The host part of a URI, which ends at the first slash or question mark:
 * whether it names a port, which libldap's reading does not tell, for it
 * fills in the scheme's default.  An IPv6 address sits within brackets.
 */
static void
read_host(struct host_item *item)
{
	const char *host = item->token + item->scheme, *end;

	item->host_length = strcspn(host, "/?");
	end = host + item->host_length;
	if (*host == '[' && (host = (const char *)memchr(host, ']', item->host_length)) == NULL)
		return;
	item->names_port = memchr(host, ':', (size_t)(end - host)) != NULL;
}

/* The extensions of the item's URI (RFC 4516, section 2). */
static void
read_extensions(struct host_list *list, struct host_item *item)
{
	char **ext;

	for (ext = item->lud->lud_exts; ext != NULL && *ext != NULL; ext++) {
		if (is_starttls_extension(*ext))
			list->start_tls = 1;
		else if (item->unknown_extension == NULL)
			item->unknown_extension = *ext;
	}
}

int
host_list_read(const char *text, struct host_list *list)
{
	struct host_item *item;
	char *token, *next;

	memset(list, 0, sizeof(*list));
	list->text = text;
	/* Each item but the last takes a byte and a separator at least. */
	if ((list->copy = strdup(text)) == NULL ||
	    (list->items = (struct host_item *)calloc(strlen(text) / 2 + 1, sizeof(*item))) == NULL) {
		host_list_free(list);
		fprintf(stderr, "Out of memory\n");
		return 0;
	}
	for (token = strtok_r(list->copy, URI_SEPARATORS, &next); token != NULL;
	    token = strtok_r(NULL, URI_SEPARATORS, &next)) {
		item = &list->items[list->count++];
		item->token = token;
		item->written = text + (token - list->copy);
		item->written_length = (int)strcspn(item->written, " \t");
		item->scheme = scheme_length(token);
		if ((item->kind = kind_of(token, item->scheme)) == HOST_TEXT)
			continue;	/* which ldap_init reads */
		read_host(item);
		/* What libldap cannot parse, it refuses itself, later. */
		if (ldap_url_parse(token, &item->lud) == LDAP_URL_SUCCESS)
			read_extensions(list, item);
		else
			item->lud = NULL;
	}
	list->uris = list->count > 0 && list->items[0].kind == LDAP_URI;
	return 1;
}

void
host_list_free(struct host_list *list)
{
	size_t i;

	for (i = 0; i < list->count; i++)
		ldap_free_urldesc(list->items[i].lud);
	free(list->items);
	free(list->copy);
	memset(list, 0, sizeof(*list));
}

/*
 * The list made again for ldap_initialize, from libldap's own readings
 * (whose schemes are in lower case, as libldap compares them): port, when
 * not 0, for each URI that names none; and no extensions, so that StartTLS
 * is run here alone, and never skipped when it fails.  Null for a URI that
 * libldap will refuse.
 */
static char *
uris_again(struct host_list *list, int port)
{
	LDAPURLDesc *lud;
	size_t i;

	for (i = 0; i < list->count; i++) {
		if ((lud = list->items[i].lud) == NULL)
			return NULL;
		if (port != 0 && !list->items[i].names_port && strcmp(lud->lud_scheme, "ldapi") != 0)
			lud->lud_port = port;
		ldap_memvfree((void **)lud->lud_exts);
		lud->lud_exts = NULL;
		list->items[i].unknown_extension = NULL;
		lud->lud_next = i + 1 < list->count ? list->items[i + 1].lud : NULL;
	}
	return list->count > 0 ? ldap_url_list2urls(list->items[0].lud) : NULL;
}

LDAP *
host_list_session(struct host_list *list, int port)
{
	LDAP *ld = NULL;
	char *uris;
	int rc;

	uris = uris_again(list, port);
	rc = ldap_initialize(&ld, uris != NULL ? uris : list->text);
	if (rc == LDAP_SUCCESS && uris == NULL) {
		/* Refused by libldap's own parser, but not by this call. */
		ldap_unbind_ext(ld, NULL, NULL);
		ld = NULL;
		rc = LDAP_PARAM_ERROR;
	}
	ldap_memfree(uris);
	if (rc != LDAP_SUCCESS) {
		fprintf(stderr, "ldap_initialize: %s (%d)\n", ldap_err2string(rc), rc);
		return NULL;
	}
	return ld;
}
