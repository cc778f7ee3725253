/* SPDX-License-Identifier: ISC */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "host_list.h"
#include "visible.h"

/*
 * The item fills the first conversion; the way to write it, where one is
 * shown, the second.
 */
#define FAULTS \
	FAULT(NOT_LDAP_SCHEME, \
	    "Unsupported scheme in URI : %.*s (quorvel reads ldap://, ldaps:// and ldapi://)\n") \
	FAULT(SEARCH_IN_URI, \
	    "Unsupported search in URI : %.*s (quorvel reads the root DSE alone; " \
	    "name attributes after the options)\n") \
	FAULT(IPV6_WITHOUT_BRACKETS, \
	    "IPv6 address without brackets in URI : %.*s (write the address in brackets, as ldap://[::1]:389)\n") \
	FAULT(LDAPI_PATH_NOT_ENCODED, \
	    "Socket path not percent-encoded in URI : %.*s (write %s)\n") \
	FAULT(UNKNOWN_EXTENSION, \
	    "Unsupported extension in URI : %.*s (quorvel knows x-starttls and !x-starttls)\n") \
	FAULT(PORT_WITHOUT_HOST, \
	    "Port without a host : -P %.*s, where an empty -h takes libldap's configured URI " \
	    "and its ports\n") \
	FAULT(HOSTS_AND_URIS_MIXED, \
	    "Host texts and URIs mixed : %.*s (a blank or a comma ends a URI; " \
	    "write each host of a list as an LDAP URI)\n") \
	FAULT(SLASH_IN_HOST, \
	    "Slash in a host : %.*s (write host, host:port or an LDAP URI)\n") \
	FAULT(PORT_OUT_OF_RANGE, "Invalid port specified : %.*s\n") \
	FAULT(NAME_UNREADABLE, "libldap cannot read '%.*s' and would contact %s instead\n") \
	FAULT(NAME_READ_AS_ANOTHER, "libldap would contact %s instead\n")

enum fault {
	NO_FAULT,
#define FAULT(name, format) name,
	FAULTS
#undef FAULT
};

static const char *const fault_words[] = {
	"",
#define FAULT(name, format) format,
	FAULTS
#undef FAULT
};

/* what, of length bytes, is the URI as written, the extension or the port. */
static int
refuse(enum fault fault, const char *what, int length, const char *how)
{
	fprintf(stderr, fault_words[fault], length, what, how);
	return 1;
}

static int
refuse_item(enum fault fault, const struct host_item *item, ...)
{
	va_list words;

	fprintf(stderr, "%.*s : ", item->written_length, item->written);
	va_start(words, item);
	vfprintf(stderr, fault_words[fault], words);
	va_end(words);
	return 1;
}

/*
 * The host part runs up to the colon before the port; an IPv6 address
 * without brackets, having more colons, is all host.  A slash after the
 * colon makes a port libldap refuses itself.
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
 * An ldapi:// URI whose path libldap took as a host and a DN: shown again
 * with each slash, blank and comma percent-encoded, as a socket path must be.
 */
static int
refuse_ldapi_path(const struct host_item *item)
{
	static const char hex[] = "0123456789ABCDEF";
	const char *path = item->written + item->scheme;
	size_t length = strcspn(path, "?"), i;
	char *encoded, *at;
	int refused;

	if (length > (size_t)item->written_length - item->scheme)
		length = (size_t)item->written_length - item->scheme;
	if ((encoded = (char *)malloc(strlen("ldapi://") + 3 * length + 1)) == NULL)
		return refuse(LDAPI_PATH_NOT_ENCODED, item->written, item->written_length,
		    "the path with each / as %2F");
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
	refused = refuse(LDAPI_PATH_NOT_ENCODED, item->written, item->written_length, encoded);
	free(encoded);
	return refused;
}

/* What libldap read from the item: x-starttls alone is known. */
static int
refuse_extension(const struct host_item *item)
{
	const char *ext = item->unknown_extension;

	return ext != NULL && refuse(UNKNOWN_EXTENSION, ext, (int)strlen(ext), NULL);
}

/*
 * One LDAP URI: its host part, then the DN, attributes, scope and filter,
 * each of which must be empty (RFC 4516: ldap://host/dn?attrs?scope?filter?exts).
 */
static int
refuse_uri(const struct host_item *item)
{
	const char *host = item->token + item->scheme, *rest = host + item->host_length, *field;
	size_t dn_length, colons, address, i;

	/*
	 * A host and a port have one colon between them, an IPv6 address more;
	 * what holds more than an address's digits, dots and colons, but for
	 * its zone, is not one.
	 */
	for (i = 0, colons = 0; i < item->host_length; i++)
		colons += host[i] == ':';
	address = strspn(host, "0123456789abcdefABCDEF:.");
	if (*host != '[' && colons > 1 && (address >= item->host_length || host[address] == '%'))
		return refuse(IPV6_WITHOUT_BRACKETS, item->written, item->written_length, NULL);
	if (*rest == '/')
		rest++;
	/* libldap reads a socket path's first slash as the end of the host. */
	dn_length = strcspn(rest, "?");
	if (strncasecmp(item->token, "ldapi://", strlen("ldapi://")) == 0 && dn_length > 0 &&
	    (item->host_length == 0 || memchr(rest, '/', dn_length) != NULL))
		return refuse_ldapi_path(item);
	field = rest;
	for (i = 0; i < 4 && field != NULL; i++) {
		if (*field != '?' && *field != '\0')
			return refuse(SEARCH_IN_URI, item->written, item->written_length, NULL);
		field = *field == '?' ? field + 1 : NULL;
	}
	return refuse_extension(item);
}

int
extensions_refused(const struct host_list *list)
{
	size_t i;

	for (i = 0; i < list->count; i++)
		if (refuse_extension(&list->items[i]))
			return 1;
	return 0;
}

int
host_refused(const struct host_list *list, int port)
{
	/*
	 * By what the item is, in a list of host texts and in one of URIs:
	 * libldap reads a URI among host texts, or a host text among URIs, as
	 * neither.  In the order of enum host_kind.
	 */
	static const enum fault misplaced[][2] = {
		{ NO_FAULT, HOSTS_AND_URIS_MIXED },		/* a host text */
		{ HOSTS_AND_URIS_MIXED, NO_FAULT },		/* an LDAP URI */
		{ NOT_LDAP_SCHEME, NOT_LDAP_SCHEME },		/* another URI */
	};
	const struct host_item *item;
	enum fault fault;
	char number[16];
	size_t i;

	if (list->count == 0 && port != 0) {
		(void)snprintf(number, sizeof(number), "%d", port);
		return refuse(PORT_WITHOUT_HOST, number, (int)strlen(number), NULL);
	}
	for (i = 0; i < list->count; i++) {
		item = &list->items[i];
		/* libldap reads a host after a slash as a DN and drops its port. */
		if (item->kind == HOST_TEXT && slash_in_host(item->token))
			return refuse(SLASH_IN_HOST, item->written, item->written_length, NULL);
		fault = misplaced[item->kind][list->uris];
		if (fault != NO_FAULT)
			return refuse(fault, item->written, item->written_length, NULL);
		if (item->kind == LDAP_URI && refuse_uri(item))
			return 1;
	}
	return 0;
}

static int
hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
		return (c | 0x20) - 'a' + 10;
	return -1;
}

/*
 * Percent-escapes as RFC 3986, section 2.1 reads them; *bad is left at
 * the first '%' that begins no escape, or null.
 */
static int
reads_as(const char *text, size_t length, const char *read, const char **bad)
{
	size_t i = 0, j = 0, read_length = strlen(read);
	int same = 1, byte, high, low;

	*bad = NULL;
	while (i < length) {
		if (text[i] != '%') {
			byte = (unsigned char)text[i++];
		} else if (length - i >= 3 && (high = hex_digit(text[i + 1])) >= 0 &&
		    (low = hex_digit(text[i + 2])) >= 0) {
			byte = high << 4 | low;
			i += 3;
		} else {
			*bad = text + i;
			return 0;
		}
		same = same && j < read_length && (unsigned char)read[j] == byte;
		j++;
	}
	return same && j == read_length;
}

/*
 * libldap reads percent-escapes in a host text too, though it has none by
 * rule.  An empty host is libldap's default.
 */
static int
refuse_name(const struct host_item *item)
{
	const char *read = item->lud->lud_host != NULL ? item->lud->lud_host : "", *bad;
	int socket = strcmp(item->lud->lud_scheme, "ldapi") == 0;
	char target[256];

	if (strlen(read) == item->name_length && memcmp(read, item->name, item->name_length) == 0)
		return 0;
	if (reads_as(item->name, item->name_length, read, &bad) && item->kind == LDAP_URI)
		return 0;
	if (*read == '\0')
		strcpy(target, socket ? "its default socket" : "localhost");
	else
		visible_quote(read, strlen(read), target, sizeof(target));
	if (bad != NULL)
		return refuse_item(NAME_UNREADABLE, item,
		    (int)(item->name + item->name_length - bad), bad, target);
	return refuse_item(NAME_READ_AS_ANOTHER, item, target);
}

/*
 * The port as written, read as -P is, against libldap's: it takes any
 * number, and the connection the 16 bits of it; and it reads escapes.
 */
static int
refuse_port(const struct host_item *item)
{
	const char *end = item->port + item->port_length;
	char *read_to, number[24];
	long typed;
	int port = item->lud->lud_port, whole;

	if (item->port == NULL)
		return 0;
	typed = strtol(item->port, &read_to, 10);
	typed = typed > INT_MAX ? INT_MAX : typed < INT_MIN ? INT_MIN : typed;
	whole = item->port_length > 0 && read_to == end;
	if (whole ? typed <= 0 || typed > 65535 : port <= 0 || port > 65535) {
		(void)snprintf(number, sizeof(number), "%d", whole ? (int)typed : port);
		return refuse(PORT_OUT_OF_RANGE, number, (int)strlen(number), NULL);
	}
	if (whole && typed == port)
		return 0;
	(void)snprintf(number, sizeof(number), "port %d", port);
	return refuse_item(NAME_READ_AS_ANOTHER, item, number);
}

int
reading_refused(const struct host_list *list)
{
	size_t i;

	for (i = 0; i < list->count; i++)
		if (list->items[i].lud != NULL &&
		    (refuse_name(&list->items[i]) || refuse_port(&list->items[i])))
			return 1;
	return 0;
}
