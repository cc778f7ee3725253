/* SPDX-License-Identifier: ISC */
#include "host_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "uri_tls.h"

/*
 * Each fault, and the words for it.  The URI, the extension or the port
 * fills the first conversion; the way to write it, where one is shown, the
 * second.
 */
enum fault { NOT_LDAP_SCHEME, SEARCH_IN_URI, IPV6_WITHOUT_BRACKETS, LDAPI_PATH_NOT_ENCODED,
	UNKNOWN_EXTENSION, PORT_WITHOUT_HOST, HOSTS_AND_URIS_MIXED, SLASH_IN_HOST };

static const struct {
	enum fault fault;
	const char *format;
} fault_words[] = {
	{ NOT_LDAP_SCHEME,
	    "Unsupported scheme in URI : %.*s (quorvel reads ldap://, ldaps:// and ldapi://)\n" },
	{ SEARCH_IN_URI,
	    "Unsupported search in URI : %.*s (quorvel reads the root DSE alone; "
	    "name attributes after the options)\n" },
	{ IPV6_WITHOUT_BRACKETS,
	    "IPv6 address without brackets in URI : %.*s (write the address in brackets, as ldap://[::1]:389)\n" },
	{ LDAPI_PATH_NOT_ENCODED,
	    "Socket path not percent-encoded in URI : %.*s (write %s)\n" },
	{ UNKNOWN_EXTENSION,
	    "Unsupported extension in URI : %.*s (quorvel knows x-starttls and !x-starttls)\n" },
	{ PORT_WITHOUT_HOST,
	    "Port without a host : -P %.*s, where an empty -h takes libldap's configured URI "
	    "and its ports\n" },
	{ HOSTS_AND_URIS_MIXED,
	    "Host texts and URIs mixed : %.*s (a blank or a comma ends a URI; "
	    "write each host of a list as an LDAP URI)\n" },
	{ SLASH_IN_HOST,
	    "Slash in a host : %.*s (write host, host:port or an LDAP URI)\n" },
};

/* The URI as written: libldap splits at commas too, the words at blanks only. */
struct quoted {
	const char *text;
	int length;
};

static int
refuse(enum fault fault, struct quoted what, const char *how)
{
	size_t i;

	for (i = 0; i < sizeof(fault_words) / sizeof(fault_words[0]); i++)
		if (fault_words[i].fault == fault)
			fprintf(stderr, fault_words[i].format, what.length, what.text, how);
	return 1;
}

static struct quoted
quote(const char *text)
{
	struct quoted q = { text, (int)strlen(text) };

	return q;
}

int
host_is_empty(const char *text)
{
	return text[strspn(text, URI_SEPARATORS)] == '\0';
}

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

/*
 * Whether the part of a host text that libldap takes as the host holds a
 * slash: up to the colon before the port; an IPv6 address without
 * brackets, having more colons, is all host.  A slash after the colon
 * makes the port one libldap refuses itself.
 */
static int
slash_in_host(const char *text)
{
	const char *colon = strchr(text[0] == '[' && strchr(text, ']') != NULL ?
	    strchr(text, ']') : text, ':');
	size_t length = strlen(text);

	if (colon != NULL && (text[0] == '[' || strchr(colon + 1, ':') == NULL))
		length = (size_t)(colon - text);
	return memchr(text, '/', length) != NULL;
}

/*
 * ldapi_path is the text after ldapi:// up to the first question mark,
 * which libldap took as a host and a DN: written again with each slash,
 * blank and comma percent-encoded, as a socket path must be.
 */
static int
refuse_ldapi_path(struct quoted uri, const char *path, size_t length)
{
	static const char hex[] = "0123456789ABCDEF";
	char *encoded, *at;
	size_t i;
	int refused;

	if ((encoded = (char *)malloc(strlen("ldapi://") + 3 * length + 1)) == NULL)
		return refuse(LDAPI_PATH_NOT_ENCODED, uri, "the path with each / as %2F");
	at = encoded + strlen(strcpy(encoded, "ldapi://"));
	for (i = 0; i < length; i++) {
		if (strchr("/" URI_SEPARATORS, path[i]) != NULL) {
			*at++ = '%';
			*at++ = hex[(unsigned char)path[i] >> 4];
			*at++ = hex[path[i] & 0xf];
		} else {
			*at++ = path[i];
		}
	}
	*at = '\0';
	refused = refuse(LDAPI_PATH_NOT_ENCODED, uri, encoded);
	free(encoded);
	return refused;
}

/* Extensions libldap read from uri: x-starttls alone is known. */
static int
refuse_extensions(const char *uri)
{
	LDAPURLDesc *lud;
	int i, refused = 0;

	/* What libldap cannot parse, it refuses itself, later. */
	if (ldap_url_parse(uri, &lud) != LDAP_URL_SUCCESS)
		return 0;
	for (i = 0; lud->lud_exts != NULL && lud->lud_exts[i] != NULL && !refused; i++)
		if (!is_starttls_extension(lud->lud_exts[i]))
			refused = refuse(UNKNOWN_EXTENSION, quote(lud->lud_exts[i]), NULL);
	ldap_free_urldesc(lud);
	return refused;
}

/*
 * One LDAP URI: its host part, then the DN, attributes, scope and filter,
 * each of which must be empty (RFC 4516: ldap://host/dn?attrs?scope?filter?exts).
 */
static int
refuse_uri(const char *uri, size_t scheme, struct quoted as_written)
{
	const char *host = uri + scheme, *rest, *field;
	size_t host_length, dn_length, path_length, colons, i;

	host_length = strcspn(host, "/?");
	rest = host + host_length;
	/* A host and a port have one colon between them, an IPv6 address more. */
	for (i = 0, colons = 0; i < host_length; i++)
		colons += host[i] == ':';
	if (*host != '[' && colons > 1)
		return refuse(IPV6_WITHOUT_BRACKETS, as_written, NULL);
	if (*rest == '/')
		rest++;
	/* libldap reads a socket path's first slash as the end of the host. */
	dn_length = strcspn(rest, "?");
	if (strncasecmp(uri, "ldapi://", strlen("ldapi://")) == 0 && dn_length > 0 &&
	    (host_length == 0 || memchr(rest, '/', dn_length) != NULL)) {
		/* The path as written: a comma in it ended the URI for libldap. */
		path_length = strcspn(as_written.text + scheme, "?");
		if (path_length > (size_t)as_written.length - scheme)
			path_length = (size_t)as_written.length - scheme;
		return refuse_ldapi_path(as_written, as_written.text + scheme, path_length);
	}
	field = rest;
	for (i = 0; i < 4 && field != NULL; i++) {
		if (*field != '?' && *field != '\0')
			return refuse(SEARCH_IN_URI, as_written, NULL);
		field = *field == '?' ? field + 1 : NULL;
	}
	return refuse_extensions(uri);
}

int
extensions_refused(const char *uris)
{
	char *copy, *uri, *next;
	int refused = 0;

	if ((copy = strdup(uris)) == NULL)
		return 0;	/* libldap, short of memory too, will say so */
	for (uri = strtok_r(copy, URI_SEPARATORS, &next); uri != NULL && !refused;
	    uri = strtok_r(NULL, URI_SEPARATORS, &next))
		refused = refuse_extensions(uri);
	free(copy);
	return refused;
}

int
host_refused(const char *text, int port)
{
	struct quoted as_written;
	char *copy, *token, *next, number[16];
	size_t scheme;
	int uris, refused = 0;

	if (host_is_empty(text) && port != 0) {
		(void)snprintf(number, sizeof(number), "%d", port);
		return refuse(PORT_WITHOUT_HOST, quote(number), NULL);
	}
	if ((copy = strdup(text)) == NULL)
		return 0;	/* libldap, short of memory too, will say so */
	uris = is_ldap_uri(text);
	for (token = strtok_r(copy, URI_SEPARATORS, &next); token != NULL && !refused;
	    token = strtok_r(NULL, URI_SEPARATORS, &next)) {
		as_written.text = text + (token - copy);
		as_written.length = (int)strcspn(as_written.text, " \t");
		/*
		 * libldap reads a host after a slash as a DN and drops its port; a URI among host texts, or a host text among URIs, it
		 * reads as neither.
		 */
		if ((scheme = scheme_length(token)) == 0) {
			if (slash_in_host(token))
				refused = refuse(SLASH_IN_HOST, as_written, NULL);
			else if (uris)
				refused = refuse(HOSTS_AND_URIS_MIXED, as_written, NULL);
			continue;
		}
		if (is_ldap_uri(token) && !uris)
			refused = refuse(HOSTS_AND_URIS_MIXED, as_written, NULL);
		else if (!is_ldap_uri(token))
			refused = refuse(NOT_LDAP_SCHEME, as_written, NULL);
		else if (uris)
			refused = refuse_uri(token, scheme, as_written);
	}
	free(copy);
	return refused;
}
