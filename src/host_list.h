/* SPDX-License-Identifier: ISC */
/*
 * The -h text (or libldap's configured URI), read once with libldap's own
 * reading of each item: what libldap cannot use, or would use otherwise
 * than meant, is refused before anything is sent.
 */
#ifndef QUORVEL_HOST_LIST_H
#define QUORVEL_HOST_LIST_H

#include <stddef.h>

#include "ldap_compat.h"

/* What separates the items of a list, as libldap splits it. */
#define URI_SEPARATORS ", "

/* Exported by libldap 2.5 and 2.6, declared only in its private headers. */
extern "C" char *ldap_utf8_strtok(char *text, const char *separators, char **last);
extern "C" int ldap_url_parsehosts(LDAPURLDesc **ludlist, const char *hosts, int port);

enum host_kind { HOST_TEXT, LDAP_URI, OTHER_URI };

struct host_item {
	const char *token;	/* the item alone, in the list's copy */
	const char *written;	/* where it begins in the text as written */
	int written_length;	/* up to a blank: libldap ends it at a comma too */
	enum host_kind kind;
	size_t scheme;		/* the length of its scheme and "://", or 0 */
	size_t host_length;	/* of the host part after the scheme */
	int names_port;
	const char *name;	/* the host (or socket path) as written, in token */
	size_t name_length;
	const char *port;	/* the port as written, in token, or null */
	size_t port_length;
	LDAPURLDesc *lud;	/* libldap's reading of it, or null where it refuses it */
	const char *unknown_extension;	/* the first of lud's but x-starttls */
};

struct host_list {
	const char *text;
	char *copy;		/* text, split at the separators */
	struct host_item *items;
	size_t count;		/* 0 where text names no host at all */
	int uris;		/* its first item is an LDAP URI */
	int start_tls;		/* a URI names x-starttls */
};

/* Reads text into list; 0, once told, when memory runs out. */
int host_list_read(const char *text, struct host_list *list);

void host_list_free(struct host_list *list);

/* port is -P's, 0 without one; the first fault is told on standard error. */
int host_refused(const struct host_list *list, int port);

/* For libldap's configured URI: an extension other than x-starttls. */
int extensions_refused(const struct host_list *list);

/* Whether libldap would read an item otherwise than written; told with what it would do. */
int reading_refused(const struct host_list *list);

/* port, when not 0, goes to each URI that names none.  Null once reported. */
LDAP *host_list_session(const struct host_list *list, int port);

/* With port as ldap_init takes it.  Null once reported. */
LDAP *host_texts_session(struct host_list *list, int port);

#endif
