/* SPDX-License-Identifier: ISC */
#include "diagnosis.h"

#include <sys/socket.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "network.h"
#include "phrases.h"
#include "rules.h"
#include "visible.h"
#include "watch.h"

/* The room of a host as a report shows it, and of the whole report. */
#define HOST_SHOWN 1024
#define REPORT_SIZE 8192

/*
 * "host:port : cause", or "path : cause", after those before it.  The host
 * is as libldap decoded it from the URI, so it is shown in the visible form.
 * Here alone a cause is cut, with a host or a report too long to be shown
 * whole: at the edge of a character or an escape, and marked.
 */
static void
append_entry(char *message, size_t size, const struct tried *t)
{
	int v6 = strchr(t->host, ':') != NULL;
	struct text entry = TEXT_EMPTY;

	if (t->cause.length == 0 && !t->cause.cut)
		return;
	if (!t->local && v6)
		text_add(&entry, P_V6_OPEN);
	if (t->local && t->host[0] == '\0')
		text_add(&entry, P_LOCAL_DEFAULT);
	else
		text_quote(&entry, t->host, strlen(t->host), HOST_SHOWN);
	if (!t->local)
		text_add(&entry, P_ENTRY_PORT, v6 ? P_V6_CLOSE : "", t->port);
	text_add(&entry, P_ENTRY, text_of(&t->cause));
	if (t->cause.cut || entry.cut)
		text_add(&entry, "%s", VISIBLE_CUT_MARK);
	visible_append(message, size, message[0] != '\0' ? P_ENTRIES : "", text_of(&entry));
	text_free(&entry);
}

void
diagnosis_watch(LDAP *ld)
{
	watch_session(ld);
	resolver_watch(watch_lookups());
}

void
diagnosis_release(void)
{
	watch_release();
}

/* Whether libldap's connection c is of the host t of the list. */
static int
is_of(const struct connection *c, const struct tried *t)
{
	return c->session.local == t->local && (t->local || c->session.port == t->port) &&
	    strcasecmp(c->session.host, t->host[0] != '\0' ? t->host : "localhost") == 0;
}

int
diagnose_reach_failure(LDAP *ld, const char *request)
{
	struct tried hosts[MAX_HOSTS];
	struct settings settings;
	struct evidence evidence;
	const struct record *record = watch_record();
	const struct connection *c;
	LDAPURLDesc *list = NULL, *lud;
	char *uris = NULL, message[REPORT_SIZE] = "";
	int code = compat_get_lderrno(ld), n = 0, next = 0, i, stop = 0;

	if (code != LDAP_SERVER_DOWN && code != LDAP_CONNECT_ERROR && code != LDAP_TIMEOUT)
		return 0;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS || uris == NULL)
		return 0;
	watch_settle();
	settings_read(ld, &settings);
	if (ldap_url_parselist(&list, uris) != LDAP_URL_SUCCESS)
		list = NULL;
	/* libldap tries the hosts in turn, and stops at the first it keeps. */
	for (lud = list; lud != NULL && n < MAX_HOSTS && !stop; lud = lud->lud_next, n++) {
		struct tried *t = &hosts[n];

		t->local = strcasecmp(lud->lud_scheme, "ldapi") == 0;
		t->host = lud->lud_host != NULL && lud->lud_host[0] != '\0' ? lud->lud_host :
		    t->local ? "" : "localhost";
		/* Parsed as libldap parses its list: the scheme's port where none is given. */
		t->port = lud->lud_port;
		t->cause = TEXT_EMPTY;
		c = next < record->connection_count ? record->connections[next] : NULL;
		t->connected = c != NULL && is_of(c, t);
		if (!t->connected)
			continue;
		next++;
		evidence_gather(record, c, &settings, &evidence);
		cause_of(c, &settings, &evidence, request, &t->cause);
		evidence_release(&evidence);
		stop = !cause_moved_on(c);
	}
	network_look(&settings, record, hosts, n);
	for (i = 0; i < n; i++) {
		append_entry(message, sizeof(message), &hosts[i]);
		text_free(&hosts[i].cause);
	}
	ldap_free_urllist(list);
	ldap_memfree(uris);
	settings_release(&settings);
	if (message[0] == '\0')
		return 0;
	(void)ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, message);
	return 1;
}

/* Whether the session runs TLS, or on a local socket, which servers take as protected. */
static int
protected_session(LDAP *ld)
{
	struct sockaddr_storage address;
	socklen_t length = sizeof(address);
	int fd = -1;

	if (ldap_tls_inplace(ld))
		return 1;
	return ldap_get_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0 &&
	    getsockname(fd, (struct sockaddr *)&address, &length) == 0 && address.ss_family == AF_UNIX;
}

void
diagnose_bind_refusal(LDAP *ld, const char *binddn, const char *password)
{
	struct refusal r = { compat_get_lderrno(ld), 0, binddn != NULL && binddn[0] != '\0',
	    password != NULL && password[0] != '\0' };
	struct text message = TEXT_EMPTY;
	const char *hint;
	char *words = NULL;

	r.protected_session = protected_session(ld);
	if ((hint = refusal_hint(&r)) == NULL)
		return;
	/* The server's words stay first, as libldap would show them. */
	if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &words) == LDAP_OPT_SUCCESS &&
	    words != NULL && words[0] != '\0')
		text_add(&message, P_HINT_AFTER, words, hint);
	else
		text_add(&message, "%s", hint);
	ldap_memfree(words);
	(void)ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, text_of(&message));
	text_free(&message);
}
