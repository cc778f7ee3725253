/* SPDX-License-Identifier: ISC */
#include "certificate.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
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

	// A hit counts only where name stands between spaces or the ends of list, so "DNS:a.b" is not
	// found inside "DNS:a.b.c".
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

	// out is emptied first, so without a sent or readable certificate the caller gets an empty
	// string.
	out[0] = '\0';
	if (c->chain_length == 0 || (crt = tls_cert_read(&c->chain[0])) == NULL)
		return;
	// Alt names are read by index until tls_cert_alt_name returns nonzero, and each name it hands
	// back is freed here.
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
		// The CN is formed both as a DNS name and as an IP name, so a CN equal to any listed name,
		// of either kind, is left out.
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
	// The DER date is tried first, and only when it cannot be read is the date taken from the
	// library's time_t.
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
	// Only the first certificate in file is loaded.
	if (!tls_cert_load_file(file, &der))
		return;
	if ((crt = tls_cert_read(&der)) != NULL) {
		// Expiry is checked before not-yet-valid, so at most one phrase is written.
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
	// der.data is freed whether or not it parsed.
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


/* Whether libldap takes name for the certificate's name: the same, or under its wildcard. */
static int
libldap_match(const char *name, const char *cert_name, size_t length)
{
	// Case is ignored. A wildcard covers one label: "*.example.org" (length 13) matches
	// "ldap.example.org", whose domain ".example.org" is 12 = 13 - 1 bytes long. It does not match
	// "example.org" (domain ".org") or "a.ldap.example.org" (domain ".ldap.example.org").
	const char *domain = strchr(name, '.');

	if (length == strlen(name) && strncasecmp(name, cert_name, length) == 0)
		return 1;
	return domain != NULL && length > 2 && cert_name[0] == '*' && cert_name[1] == '.' &&
	    strlen(domain) == length - 1 && strncasecmp(domain, cert_name + 1, length - 1) == 0;
}

/* The first name of kind (the last CN with !kind) that matches name, quoted, into out. */
static int
matching_name(const struct tls_cert *crt, int kind_wanted, const char *name, char *out,
    size_t size)
{
	char shown[QUOTED], *cert_name;
	size_t length;
	unsigned int i;
	int kind, found = 0;

	if (kind_wanted == 0 && tls_cert_last_cn(crt, &cert_name, &length)) {
		// kind_wanted 0 selects the last CN. A name holding a NUL byte never matches, whatever its
		// kind.
		found = memchr(cert_name, '\0', length) == NULL && libldap_match(name, cert_name, length);
		visible_quote(cert_name, length, shown, sizeof(shown));
		free(cert_name);
	}
	/* Marked by kind, as the list of names marks them. */
	for (i = 0; kind_wanted != 0 && !found && tls_cert_alt_name(crt, i, &kind, &cert_name, &length) == 0;
	    i++) {
		// The loop stops at the first match, so shown holds that name.
		found = kind == kind_wanted && memchr(cert_name, '\0', length) == NULL &&
		    libldap_match(name, cert_name, length);
		if (found)
			visible_quote(cert_name, length, shown, sizeof(shown));
		free(cert_name);
	}
	if (found)
		snprintf(out, size, "%s:%s", kind_wanted == 0 ? "CN" : "DNS", shown);
	return found;
}

/* Whether the certificate has the IPv4 address that the mapped IPv6 address ip6 holds. */
static int
has_mapped_ip(const struct tls_cert *crt, const struct in6_addr *ip6)
{
	char *cert_name;
	size_t length;
	unsigned int i;
	int kind, found = 0;

	for (i = 0; !found && tls_cert_alt_name(crt, i, &kind, &cert_name, &length) == 0; i++) {
		found = kind == TLS_NAME_IP && length == 4 && memcmp(cert_name, &ip6->s6_addr[12], 4) == 0;
		free(cert_name);
	}
	return found;
}

void
certificate_name_why(const struct verdict_connection *c, const char *name, int common_name,
    const char *reqsan, char *out, size_t size)
{
	struct tls_cert *crt;
	struct in6_addr ip6;
	char dotless[520], matched[QUOTED + 8], ip[INET_ADDRSTRLEN];
	size_t length = strlen(name);

	out[0] = '\0';
	if (c->chain_length == 0 || (crt = tls_cert_read(&c->chain[0])) == NULL)
		return;
	// dotless is name less its last character, used only when that is one final dot:
	// "ldap.example.org." gives "ldap.example.org", while a name ending in ".." is passed over.
	snprintf(dotless, sizeof(dotless), "%.*s", length > 1 ? (int)length - 1 : 0, name);
	// The reasons are tried in order and only the first that holds is told: the final dot, then
	// the mapped address, then a CN that LDAPTLS_REQSAN kept from being compared.
	if (length > 1 && name[length - 1] == '.' && name[length - 2] != '.' &&
	    (matching_name(crt, TLS_NAME_DNS, dotless, matched, sizeof(matched)) ||
	    (common_name && matching_name(crt, 0, dotless, matched, sizeof(matched)))))
		snprintf(out, size, " (libldap compares the name with its final dot; without it, %s "
		    "would match)", matched);
	else if (inet_pton(AF_INET6, name, &ip6) == 1 && IN6_IS_ADDR_V4MAPPED(&ip6) &&
	    has_mapped_ip(crt, &ip6) && inet_ntop(AF_INET, &ip6.s6_addr[12], ip, sizeof(ip)) != NULL)
		snprintf(out, size, " (an IPv4-mapped IPv6 address, which libldap compares with IPv6 "
		    "addresses only, not with IP:%s)", ip);
	/* With "try" or "demand", libldap compares no CN where there are subjectAltNames. */
	else if (!common_name && reqsan != NULL && matching_name(crt, 0, name, matched, sizeof(matched)))
		snprintf(out, size, " (its %s would match, but with LDAPTLS_REQSAN=%s libldap "
		    "compares the subjectAltNames only)", matched, reqsan);
	tls_cert_free(crt);
}
