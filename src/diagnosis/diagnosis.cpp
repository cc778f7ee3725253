/* SPDX-License-Identifier: ISC */
#include "diagnosis.h"

#include <sys/socket.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "network.h"
#include "phrases.h"
#include "report.h"
#include "rules.h"
#include "watch.h"

// The session watch comes first, then the resolver and connect hooks are pointed at the record's
// lookup and connect parts.
void
diagnosis_watch(LDAP *ld)
{
	watch_session(ld);
	resolver_watch(watch_lookups());
	connects_watch(watch_connects());
}

void
diagnosis_release(void)
{
	watch_release();
}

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
	int code = compat_get_lderrno(ld), n = 0, left = 0, next = 0, i, stop = 0;

	// Only failures to reach the server and timeouts are told; any other error leaves libldap's
	// message as it is.
	if (code != LDAP_SERVER_DOWN && code != LDAP_CONNECT_ERROR && code != LDAP_TIMEOUT)
		return 0;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS || uris == NULL)
		return 0;
	watch_settle();
	settings_read(ld, &settings);
	// A list that will not parse leaves no hosts to walk.
	if (ldap_url_parselist(&list, uris) != LDAP_URL_SUCCESS)
		list = NULL;
	/*
	 * libldap tries the hosts in turn, and stops at the first it keeps.
	 * Those past MAX_HOSTS are counted, for the report to say how many
	 * it leaves out.
	 */
	for (lud = list; lud != NULL && !stop; lud = lud->lud_next) {
		// A host past MAX_HOSTS is filled into the scratch slot past, so it still takes its
		// connection from the record and the matching of later hosts stays in step.
		struct tried past, *t = n < MAX_HOSTS ? &hosts[n] : &past;

		t->local = strcasecmp(lud->lud_scheme, "ldapi") == 0;
		// An ldapi URL without a host gets "", any other "localhost"; is_of compares "" as
		// "localhost".
		t->host = lud->lud_host != NULL && lud->lud_host[0] != '\0' ? lud->lud_host :
		    t->local ? "" : "localhost";
		/* Parsed as libldap parses its list: the scheme's port where none is given. */
		t->port = lud->lud_port;
		t->cause = TEXT_EMPTY;
		// The record's connections are matched in order, and next moves on only on a match: with
		// hosts A and B and one recorded connection to B, A matches nothing and B takes
		// connections[0].
		c = next < record->connection_count ? record->connections[next] : NULL;
		t->connected = c != NULL && is_of(c, t);
		if (n < MAX_HOSTS)
			n++;
		else
			left++;
		if (!t->connected)
			continue;
		next++;
		// The walk stops after the first connection libldap kept, as libldap itself did.
		stop = !cause_moved_on(c);
		if (t == &past)
			continue;
		evidence_gather(record, c, &settings, &evidence);
		cause_of(c, &settings, &evidence, request, &t->cause);
		evidence_release(&evidence);
	}
	network_look(&settings, record, hosts, n);
	report_join(hosts, n, left, message, sizeof(message));
	for (i = 0; i < n; i++)
		text_free(&hosts[i].cause);
	ldap_free_urllist(list);
	ldap_memfree(uris);
	settings_release(&settings);
	// An empty report returns 0, leaving libldap's message.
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

	// TLS counts at once; otherwise the session's socket is protected only when its local address
	// is a local socket.
	if (ldap_tls_inplace(ld))
		return 1;
	return ldap_get_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0 &&
	    getsockname(fd, (struct sockaddr *)&address, &length) == 0 && address.ss_family == AF_UNIX;
}

void
diagnose_bind_refusal(LDAP *ld, const char *binddn, const char *password)
{
	// Positional: the error code, 0 for protected_session (set below), then whether a non-empty DN
	// and a non-empty password were given.
	struct refusal r = { compat_get_lderrno(ld), 0, binddn != NULL && binddn[0] != '\0',
	    password != NULL && password[0] != '\0' };
	struct text message = TEXT_EMPTY;
	const char *hint;
	char *words = NULL;

	r.protected_session = protected_session(ld);
	// With no hint, the diagnostic message is not touched.
	if ((hint = refusal_hint(&r)) == NULL)
		return;
	/* The server's words stay first, as libldap would show them. */
	if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &words) == LDAP_OPT_SUCCESS &&
	    words != NULL && words[0] != '\0')
		text_add(&message, P_HINT_AFTER, words, hint);
	else
		text_add(&message, "%s", hint);
	// The message is set from text_of before message is freed, so it is read while still valid.
	ldap_memfree(words);
	(void)ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, text_of(&message));
	text_free(&message);
}
