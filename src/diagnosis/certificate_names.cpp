/* SPDX-License-Identifier: ISC */
#include "certificate.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "certificate_text.h"
#include "visible.h"
#include "tls_stack.h"

/* Appends one name of the certificate, marked by its kind. */
static void
add_name(char *out, size_t size, const char *kind, const char *name, size_t length)
{
	char shown[QUOTED], named[QUOTED + 8];

	visible_quote(name, length, shown, sizeof(shown));
	snprintf(named, sizeof(named), "%s:%s", kind, shown);
	visible_append(out, size, out[0] != '\0' ? " or " : "", named);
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

void
certificate_names(const struct verdict_connection *c, int common_name, char *out, size_t size)
{
	struct tls_cert *crt;
	char ip[INET6_ADDRSTRLEN], *name;
	size_t length;
	unsigned int i;
	int kind;

	out[0] = '\0';
	if (c->chain_length == 0 || (crt = tls_cert_read(&c->chain[0])) == NULL)
		return;
	for (i = 0; tls_cert_alt_name(crt, i, &kind, &name, &length) == 0; i++) {
		if (kind == TLS_NAME_DNS)
			add_name(out, size, "DNS", name, length);
		else if (kind == TLS_NAME_IP && (length == 4 || length == 16) &&
		    inet_ntop(length == 4 ? AF_INET : AF_INET6, name, ip, sizeof(ip)) != NULL)
			add_name(out, size, "IP", ip, strlen(ip));
		free(name);
	}
	/* libldap compares the last CN, as text. */
	if (common_name && tls_cert_last_cn(crt, &name, &length)) {
		char shown[QUOTED + 8] = "DNS:", as_ip[QUOTED + 8] = "IP:";

		visible_quote(name, length, shown + 4, sizeof(shown) - 4);
		snprintf(as_ip + 3, sizeof(as_ip) - 3, "%s", shown + 4);
		/* A CN that repeats a name tells nothing more. */
		if (!has_name(out, shown) && !has_name(out, as_ip))
			add_name(out, size, "CN", name, length);
		free(name);
	}
	if (out[0] == '\0')
		snprintf(out, size, "%s", common_name ? "no CN" : "no DNS name or IP address");
	tls_cert_free(crt);
}

void
certificate_date(const struct verdict_connection *c, int expired, char *out, size_t size)
{
	struct tls_cert *crt;

	out[0] = '\0';
	if (c->chain_length == 0 || cert_der_date(&c->chain[0], expired, out, size) ||
	    (crt = tls_cert_read(&c->chain[0])) == NULL)
		return;
	cert_format_time(tls_cert_time(crt, expired), out, size);
	tls_cert_free(crt);
}

void
certificate_file_dates(const char *file, char *out, size_t size)
{
	struct tls_der der = { NULL, 0 };
	struct tls_cert *crt;
	char when[64];
	time_t now = time(NULL);

	out[0] = '\0';
	if (!tls_cert_load_file(file, &der))
		return;
	if ((crt = tls_cert_read(&der)) != NULL) {
		if (tls_cert_time(crt, 1) < now) {
			if (!cert_der_date(&der, 1, when, sizeof(when)))
				cert_format_time(tls_cert_time(crt, 1), when, sizeof(when));
			snprintf(out, size, ", which expired on %s", when);
		} else if (tls_cert_time(crt, 0) > now) {
			if (!cert_der_date(&der, 0, when, sizeof(when)))
				cert_format_time(tls_cert_time(crt, 0), when, sizeof(when));
			snprintf(out, size, ", which is not valid before %s", when);
		}
		tls_cert_free(crt);
	}
	free(der.data);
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
	visible_quote(name, strlen(name), shown, sizeof(shown));
	snprintf(out, size, "%s:%s", ip ? "IP" : "DNS", shown);
}

