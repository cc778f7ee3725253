/* SPDX-License-Identifier: ISC */
#include "certificate.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <gnutls/x509.h>

#include "certificate_text.h"

/* Appends one name of the certificate, marked by its kind. */
static void
add_name(char *out, size_t size, const char *kind, const char *name, size_t length)
{
	char shown[QUOTED], named[QUOTED + 8];

	cert_quote(name, length, shown, sizeof(shown));
	snprintf(named, sizeof(named), "%s:%s", kind, shown);
	cert_append(out, size, out[0] != '\0' ? " or " : "", named);
}

/* Whether the list of names holds name whole. */
static int
has_name(const char *list, const char *name)
{
	size_t length = strlen(name);
	const char *at;

	for (at = strstr(list, name); at != NULL; at = strstr(at + 1, name))
		if ((at == list || at[-1] == ' ') && (at[length] == '\0' || at[length] == ' '))
			return 1;
	return 0;
}

/* The subjectAltName at index i, whole, in a buffer of its own to free. */
static int
alt_name(gnutls_x509_crt_t crt, unsigned int i, char **name, size_t *length)
{
	int type;

	*length = 0;
	*name = NULL;
	type = gnutls_x509_crt_get_subject_alt_name(crt, i, NULL, length, NULL);
	if (type != GNUTLS_E_SHORT_MEMORY_BUFFER)
		return type;
	if ((*name = (char *)malloc(*length + 1)) == NULL)
		return GNUTLS_E_MEMORY_ERROR;
	return gnutls_x509_crt_get_subject_alt_name(crt, i, *name, length, NULL);
}

void
certificate_names(const struct verdict_connection *c, int common_name, char *out, size_t size)
{
	gnutls_x509_crt_t crt;
	char ip[INET6_ADDRSTRLEN], *name;
	size_t length;
	unsigned int i, last = 0;
	int type;

	out[0] = '\0';
	if (c->chain_length == 0 || (crt = cert_import(&c->chain[0])) == NULL)
		return;
	for (i = 0;; i++) {
		if ((type = alt_name(crt, i, &name, &length)) < 0) {
			free(name);
			break;
		}
		if (type == GNUTLS_SAN_DNSNAME)
			add_name(out, size, "DNS", name, length);
		else if (type == GNUTLS_SAN_IPADDRESS && (length == 4 || length == 16) &&
		    inet_ntop(length == 4 ? AF_INET : AF_INET6, name, ip, sizeof(ip)) != NULL)
			add_name(out, size, "IP", ip, strlen(ip));
		free(name);
	}
	/* libldap compares the last CN, as text. */
	for (i = 0; common_name; i++) {
		length = 0;
		if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, i, 0, NULL,
		    &length) != GNUTLS_E_SHORT_MEMORY_BUFFER)
			break;
		last = i + 1;
	}
	if (last > 0) {
		char shown[QUOTED + 8] = "DNS:", as_ip[QUOTED + 8] = "IP:";

		length = 0;
		(void)gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, last - 1, 0,
		    NULL, &length);
		if ((name = (char *)malloc(length + 1)) != NULL &&
		    gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, last - 1, 0, name,
		    &length) == 0) {
			cert_quote(name, length, shown + 4, sizeof(shown) - 4);
			snprintf(as_ip + 3, sizeof(as_ip) - 3, "%s", shown + 4);
			/* A CN that repeats a name tells nothing more. */
			if (!has_name(out, shown) && !has_name(out, as_ip))
				add_name(out, size, "CN", name, length);
		}
		free(name);
	}
	if (out[0] == '\0')
		snprintf(out, size, "%s", common_name ? "no CN" : "no DNS name or IP address");
	gnutls_x509_crt_deinit(crt);
}

void
certificate_date(const struct verdict_connection *c, int expired, char *out, size_t size)
{
	gnutls_x509_crt_t crt;

	out[0] = '\0';
	if (c->chain_length == 0 || cert_der_date(&c->chain[0], expired, out, size) ||
	    (crt = cert_import(&c->chain[0])) == NULL)
		return;
	cert_format_time(expired ? gnutls_x509_crt_get_expiration_time(crt) :
	    gnutls_x509_crt_get_activation_time(crt), out, size);
	gnutls_x509_crt_deinit(crt);
}

void
certificate_file_dates(const char *file, char *out, size_t size)
{
	gnutls_datum_t pem = { NULL, 0 }, der = { NULL, 0 };
	gnutls_x509_crt_t crt = NULL;
	char when[64];
	time_t now = time(NULL);

	out[0] = '\0';
	if (gnutls_load_file(file, &pem) < 0)
		return;
	if (gnutls_x509_crt_init(&crt) == 0 &&
	    gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM) == 0 &&
	    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0) {
		if (gnutls_x509_crt_get_expiration_time(crt) < now) {
			if (!cert_der_date(&der, 1, when, sizeof(when)))
				cert_format_time(gnutls_x509_crt_get_expiration_time(crt), when, sizeof(when));
			snprintf(out, size, ", which expired on %s", when);
		} else if (gnutls_x509_crt_get_activation_time(crt) > now) {
			if (!cert_der_date(&der, 0, when, sizeof(when)))
				cert_format_time(gnutls_x509_crt_get_activation_time(crt), when, sizeof(when));
			snprintf(out, size, ", which is not valid before %s", when);
		}
	}
	gnutls_free(der.data);
	if (crt != NULL)
		gnutls_x509_crt_deinit(crt);
	gnutls_free(pem.data);
}

void
certificate_checked_name(const char *name, char *out, size_t size)
{
	struct in6_addr ip6;
	struct in_addr ip4;
	const char *dot = strrchr(name, '.');
	char shown[QUOTED];
	int ip;

	/* As libldap tells an address from a name before it compares. */
	ip = inet_pton(AF_INET6, name, &ip6) == 1 ||
	    (dot != NULL && dot[1] >= '0' && dot[1] <= '9' && inet_aton(name, &ip4) != 0);
	cert_quote(name, strlen(name), shown, sizeof(shown));
	snprintf(out, size, "%s:%s", ip ? "IP" : "DNS", shown);
}

