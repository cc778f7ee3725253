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

static int
is_socket(const char *uri)
{
	return strncasecmp(uri, "ldapi://", strlen("ldapi://")) == 0;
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
 * Whether the host part names a port: libldap's reading does not tell,
 * for it fills in the scheme's default.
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

/*
 * Split where libldap splits them: at the first colon of a URI, the one
 * colon of a host text, or after an IPv6 address's brackets.
 */
static void
read_name(struct host_item *item)
{
	const char *host = item->token + item->scheme, *end = host + item->host_length;
	const char *colon = (const char *)memchr(host, ':', item->host_length), *close;
	int ipv6 = item->kind == LDAP_URI ? *host == '[' :
	    colon != NULL && memchr(colon + 1, ':', (size_t)(end - colon - 1)) != NULL;

	item->name = host;
	item->name_length = item->host_length;
	if (is_socket(item->token))
		return;
	if (ipv6) {
		if (*host != '[' ||
		    (close = (const char *)memchr(host, ']', item->host_length)) == NULL)
			return;
		item->name = host + 1;
		item->name_length = (size_t)(close - host - 1);
		colon = close + 1 < end && close[1] == ':' ? close + 1 : NULL;
	} else if (colon != NULL) {
		item->name_length = (size_t)(colon - host);
	}
	if (colon != NULL) {
		item->port = colon + 1;
		item->port_length = (size_t)(end - colon - 1);
	}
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
	/* Split as libldap splits it, which steps over a UTF-8 sequence whole. */
	for (token = ldap_utf8_strtok(list->copy, URI_SEPARATORS, &next); token != NULL;
	    token = ldap_utf8_strtok(NULL, URI_SEPARATORS, &next)) {
		item = &list->items[list->count++];
		item->token = token;
		item->written = text + (token - list->copy);
		item->written_length = (int)strcspn(item->written, " ");
		item->scheme = scheme_length(token);
		item->kind = kind_of(token, item->scheme);
		if (item->kind == OTHER_URI)
			continue;
		if (item->kind == HOST_TEXT) {
			item->host_length = strlen(token);
			read_name(item);
			continue;	/* which ldap_init reads */
		}
		read_host(item);
		read_name(item);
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
 * The list made again from the URIs as written, without extensions, so
 * that StartTLS is run here alone and never skipped when it fails.  Not
 * from libldap's readings: its writer leaves a host unescaped beside a
 * port, which changes what the host reads as.
 */
static char *
uris_again(const struct host_list *list, int port)
{
	const struct host_item *item;
	size_t i, size = 1;
	char *uris, *at;

	for (i = 0; i < list->count; i++)
		size += list->items[i].scheme + list->items[i].host_length + sizeof(":65535");
	if ((uris = (char *)malloc(size)) == NULL)
		return NULL;
	for (i = 0, at = uris; i < list->count; i++) {
		item = &list->items[i];
		at += snprintf(at, size - (size_t)(at - uris), i == 0 ? "%.*s" : " %.*s",
		    (int)(item->scheme + item->host_length), item->token);
		if (port != 0 && !item->names_port && !is_socket(item->token))
			at += snprintf(at, size - (size_t)(at - uris), ":%d", port);
	}
	*at = '\0';
	return uris;
}

/* Where libldap refused what it was given, in its own words. */
static LDAP *
refused_by_libldap(LDAP *ld, const char *call, int rc)
{
	if (ld != NULL)
		ldap_unbind_ext(ld, NULL, NULL);
	fprintf(stderr, "%s: %s (%d)\n", call, ldap_err2string(rc), rc);
	return NULL;
}

/*
 * libldap reads the list as written first, so that what it refuses is
 * refused and its reading can be held against the text; then the list
 * made again is the session's.
 */
LDAP *
host_list_session(const struct host_list *list, int port)
{
	LDAP *ld = NULL;
	char *uris;
	int rc;

	if ((rc = ldap_initialize(&ld, list->text)) != LDAP_SUCCESS)
		return refused_by_libldap(NULL, "ldap_initialize", rc);
	if (reading_refused(list)) {
		ldap_unbind_ext(ld, NULL, NULL);
		return NULL;
	}
	if ((uris = uris_again(list, port)) == NULL)
		return refused_by_libldap(ld, "ldap_initialize", LDAP_NO_MEMORY);
	rc = ldap_set_option(ld, LDAP_OPT_URI, uris);
	free(uris);
	if (rc != LDAP_SUCCESS)
		return refused_by_libldap(ld, "ldap_set_option", rc);
	return ld;
}

/*
 * libldap's reading of each host text is taken once ldap_init has taken
 * the list, which it then cannot refuse: libldap loses the pieces of a
 * list it refuses.  0 leaves the port unnamed.
 */
LDAP *
host_texts_session(struct host_list *list, int port)
{
	LDAP *ld;
	size_t i;
	int rc = LDAP_SUCCESS;

	if ((ld = ldap_init(list->count == 0 ? NULL : list->text, port)) == NULL) {
		compat_perror(NULL, "ldap_init\n");
		return NULL;
	}
	for (i = 0; i < list->count && rc == LDAP_SUCCESS; i++)
		rc = ldap_url_parsehosts(&list->items[i].lud, list->items[i].token, 0);
	if (rc != LDAP_SUCCESS)
		return refused_by_libldap(ld, "ldap_init", rc);
	if (reading_refused(list)) {
		ldap_unbind_ext(ld, NULL, NULL);
		return NULL;
	}
	return ld;
}
