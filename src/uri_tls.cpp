/* SPDX-License-Identifier: ISC */
#include "uri_tls.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <stdlib.h>
#include <time.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#define URI_SEPARATORS ", \t"

static int starttls_demanded;
static int handshakes_begun;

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

/* Called by libldap once the connection is made, before the handshake. */
static void
handshake_begins(LDAP *, void *, void *, void *)
{
	handshakes_begun++;
}

/*
 * Reads the extensions of one URI (RFC 4516, section 2): x-starttls, in
 * either form, demands StartTLS; any other critical one is refused.
 */
static int
read_extensions(const LDAPURLDesc *lud)
{
	const char *name;
	size_t length;
	int i;

	for (i = 0; lud->lud_exts != NULL && lud->lud_exts[i] != NULL; i++) {
		name = lud->lud_exts[i] + (lud->lud_exts[i][0] == '!');
		length = strcspn(name, "=");
		if (length == strlen("x-starttls") &&
		    strncasecmp(name, "x-starttls", length) == 0)
			starttls_demanded = 1;
		else if (lud->lud_exts[i][0] == '!') {
			fprintf(stderr, "Unsupported critical extension in URI : %s\n",
			    lud->lud_exts[i]);
			return 0;
		}
	}
	return 1;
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
 * is run here alone, and never skipped when it fails.  Returns 0 for a
 * refused extension, -1 for a URI that libldap will refuse, 1 otherwise.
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
		if (!read_extensions(lud)) {
			result = 0;
		} else {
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
		}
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
	if (prepared == 0)
		return NULL;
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
	(void)ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB, (void *)handshake_begins);
	return ld;
}

int
uri_start_tls(LDAP *ld)
{
	if (!starttls_demanded)
		return 1;
	if (ldap_start_tls_s(ld, NULL, NULL) == LDAP_SUCCESS)
		return 1;
	compat_perror(ld, "ldap_start_tls_s");
	uri_explain_tls_failure(ld);
	return 0;
}

/*
 * A second look at the server, to learn what the failed handshake could
 * not tell: a fresh session that accepts any certificate (TLS_REQCERT
 * allow), makes the handshake and nothing else (no bind, no search), and
 * hands over the peer's certificate.  Returns 1 with *cert set, 0 when
 * that handshake failed too, -1 when no handshake was made at all.
 */
static int
fetch_peer_certificate(LDAP *ld, struct berval *cert, char **host)
{
	LDAPURLDesc *lud = NULL;
	LDAP *probe = NULL;
	char *uris = NULL, *first;
	int version = LDAP_VERSION3, allow = LDAP_OPT_X_TLS_ALLOW, server = 0;
	int begun, rc, result = -1;

	*host = NULL;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS || uris == NULL)
		return -1;
	/* The name to check is that of the first URI of the list. */
	first = strndup(uris, strcspn(uris, URI_SEPARATORS));
	if (first != NULL && ldap_url_parse(first, &lud) == LDAP_URL_SUCCESS &&
	    lud->lud_host != NULL)
		*host = strdup(lud->lud_host);
	ldap_free_urldesc(lud);
	free(first);
	rc = ldap_initialize(&probe, uris);
	ldap_memfree(uris);
	if (rc != LDAP_SUCCESS)
		return -1;
	if (ldap_set_option(probe, LDAP_OPT_PROTOCOL_VERSION, &version) != 0 ||
	    ldap_set_option(probe, LDAP_OPT_X_TLS_REQUIRE_CERT, &allow) != 0 ||
	    ldap_set_option(probe, LDAP_OPT_X_TLS_NEWCTX, &server) != 0 ||
	    ldap_set_option(probe, LDAP_OPT_X_TLS_CONNECT_CB,
	    (void *)handshake_begins) != 0)
		goto done;
	begun = handshakes_begun;
	rc = starttls_demanded ? ldap_start_tls_s(probe, NULL, NULL) : ldap_connect(probe);
	if (rc == LDAP_SUCCESS)
		result = ldap_get_option(probe, LDAP_OPT_X_TLS_PEERCERT, cert) ==
		    LDAP_OPT_SUCCESS ? 1 : -1;
	else if (handshakes_begun > begun)
		result = 0;
done:
	ldap_unbind_ext(probe, NULL, NULL);
	return result;
}

/* Appends one problem to the line. */
static void
add_problem(char *line, size_t size, const char *problem)
{
	if (line[0] != '\0')
		strncat(line, "; ", size - strlen(line) - 1);
	strncat(line, problem, size - strlen(line) - 1);
}

/* Checks cert against the trust that libldap was given. */
static void
judge_certificate(LDAP *ld, const struct berval *der, const char *host, char *line,
    size_t size)
{
	gnutls_x509_trust_list_t trust = NULL;
	gnutls_x509_crt_t crt = NULL;
	gnutls_datum_t data;
	char *cafile = NULL, *cadir = NULL, problem[512];
	unsigned int status = 0;
	time_t now = time(NULL);

	data.data = (unsigned char *)der->bv_val;
	data.size = (unsigned int)der->bv_len;
	if (gnutls_x509_crt_init(&crt) < 0 ||
	    gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_DER) < 0)
		goto done;

	/* A session holds its own only when it was given one; else the global. */
	(void)ldap_get_option(ld, LDAP_OPT_X_TLS_CACERTFILE, &cafile);
	(void)ldap_get_option(ld, LDAP_OPT_X_TLS_CACERTDIR, &cadir);
	if (cafile == NULL && cadir == NULL) {
		(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_CACERTFILE, &cafile);
		(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_CACERTDIR, &cadir);
	}
	if (gnutls_x509_trust_list_init(&trust, 0) < 0) {
		trust = NULL;
		goto done;
	}
	if (cafile != NULL)
		(void)gnutls_x509_trust_list_add_trust_file(trust, cafile, NULL,
		    GNUTLS_X509_FMT_PEM, 0, 0);
	if (cadir != NULL)
		(void)gnutls_x509_trust_list_add_trust_dir(trust, cadir, NULL,
		    GNUTLS_X509_FMT_PEM, 0, 0);
	if (cafile == NULL && cadir == NULL)
		(void)gnutls_x509_trust_list_add_system_trust(trust, 0, 0);
	if (gnutls_x509_trust_list_verify_crt(trust, &crt, 1,
	    GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status, NULL) == 0 && status != 0) {
		if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA))
			snprintf(problem, sizeof(problem),
			    "certificate not issued by a trusted CA (LDAPTLS_CACERT names the CA to trust%s%s)",
			    cafile != NULL ? ", now " : "", cafile != NULL ? cafile : "");
		else
			snprintf(problem, sizeof(problem), "certificate refused by the trusted CAs");
		add_problem(line, size, problem);
	}
	if (host != NULL && !gnutls_x509_crt_check_hostname(crt, host)) {
		snprintf(problem, sizeof(problem), "certificate is not for %s", host);
		add_problem(line, size, problem);
	}
	if (gnutls_x509_crt_get_expiration_time(crt) < now)
		add_problem(line, size, "certificate expired");
	if (gnutls_x509_crt_get_activation_time(crt) > now)
		add_problem(line, size, "certificate not yet valid");
done:
	if (trust != NULL)
		gnutls_x509_trust_list_deinit(trust, 1);
	if (crt != NULL)
		gnutls_x509_crt_deinit(crt);
	ldap_memfree(cafile);
	ldap_memfree(cadir);
}

void
uri_explain_tls_failure(LDAP *ld)
{
	struct berval cert = { 0, NULL };
	char line[1024] = "", *host = NULL;

	if (handshakes_begun == 0)
		return;
	switch (fetch_peer_certificate(ld, &cert, &host)) {
	case 1:
		judge_certificate(ld, &cert, host, line, sizeof(line));
		break;
	case 0:
		add_problem(line, sizeof(line), "no TLS on that port");
		break;
	}
	if (line[0] == '\0')
		add_problem(line, sizeof(line),
		    "see LDAPTLS_CACERT and LDAPTLS_REQCERT");
	fprintf(stderr, "TLS handshake failed : %s\n", line);
	ldap_memfree(cert.bv_val);
	free(host);
}
