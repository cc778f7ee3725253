/* SPDX-License-Identifier: ISC */
#include "diagnosis.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "connection.h"
#include "network.h"
#include "resolver.h"
#include "verdict.h"
#include "visible.h"

#define CAUSE 2048
#define MAX_HOSTS 16

static int
default_port(const LDAPURLDesc *lud)
{
	if (lud->lud_port != 0)
		return lud->lud_port;
	return strcasecmp(lud->lud_scheme, "ldaps") == 0 ? LDAPS_PORT : LDAP_PORT;
}

/* One host of the list, as libldap tried it. */
struct tried {
	const char *host;	/* a name or an address; for ldapi://, the socket's path */
	int port, local;
	char cause[CAUSE];	/* what libldap met on its connection */
	int unreached;		/* the network look's host, for no connection; or -1 */
};

/*
 * "host:port : cause", or "path : cause", after those before it.  The host
 * is as libldap decoded it from the URI, so it is shown in the visible form;
 * a host or a list too long to be shown whole is marked where it was cut.
 */
static void
append_entry(char *message, size_t size, const struct tried *t, const char *cause)
{
	int v6 = strchr(t->host, ':') != NULL;
	char host[1024], entry[CAUSE + sizeof(host) + 32];

	if (cause[0] == '\0')
		return;
	visible_quote(t->host, strlen(t->host), host, sizeof(host));
	if (t->local)
		snprintf(entry, sizeof(entry), "%s : %s", host[0] != '\0' ? host : "ldapi://", cause);
	else
		snprintf(entry, sizeof(entry), "%s%s%s:%d : %s", v6 ? "[" : "", host, v6 ? "]" : "",
		    t->port, cause);
	visible_append(message, size, message[0] != '\0' ? "; " : "", entry);
}

void
diagnosis_watch(LDAP *ld)
{
	verdict_watch(ld);
	resolver_watch();
}

int
diagnose_reach_failure(LDAP *ld, const char *request)
{
	static struct tried hosts[MAX_HOSTS];
	struct network_host unreached[MAX_HOSTS];
	const struct verdict *v = verdict_get();
	LDAPURLDesc *list = NULL, *lud;
	char *uris = NULL, message[8192] = "";
	int code = compat_get_lderrno(ld), n = 0, u = 0, next = 0, i, stop = 0;

	if (code != LDAP_SERVER_DOWN && code != LDAP_CONNECT_ERROR && code != LDAP_TIMEOUT)
		return 0;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS || uris == NULL)
		return 0;
	verdict_settle();
	if (ldap_url_parselist(&list, uris) != LDAP_URL_SUCCESS)
		list = NULL;
	/* libldap tries the hosts in turn, and stops at the first it keeps. */
	for (lud = list; lud != NULL && n < MAX_HOSTS && !stop; lud = lud->lud_next, n++) {
		const struct verdict_connection *c = next < v->connection_count ?
		    &v->connections[next] : NULL;
		struct tried *t = &hosts[n];

		t->local = strcasecmp(lud->lud_scheme, "ldapi") == 0;
		t->host = lud->lud_host != NULL && lud->lud_host[0] != '\0' ? lud->lud_host :
		    t->local ? "" : "localhost";
		t->port = default_port(lud);
		t->cause[0] = '\0';
		t->unreached = -1;
		if (c != NULL && c->local == t->local && (t->local || c->port == t->port) &&
		    strcasecmp(c->host, t->host[0] != '\0' ? t->host : "localhost") == 0) {
			next++;
			connection_account(ld, c, request, t->cause, sizeof(t->cause));
			stop = !connection_moved_on(c);
		} else if (t->host[0] != '\0') {
			/* libldap's own default socket has no name to look at. */
			unreached[u].host = t->host;
			unreached[u].port = t->port;
			unreached[u].local = t->local;
			t->unreached = u++;
		}
	}
	network_look(ld, unreached, u);
	for (i = 0; i < n; i++)
		append_entry(message, sizeof(message), &hosts[i],
		    hosts[i].unreached >= 0 ? unreached[hosts[i].unreached].cause : hosts[i].cause);
	ldap_free_urllist(list);
	ldap_memfree(uris);
	if (message[0] == '\0')
		return 0;
	(void)ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, message);
	return 1;
}
