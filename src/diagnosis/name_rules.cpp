/* SPDX-License-Identifier: ISC */
/*
 * The name libldap checked, the certificate's names it compared it with,
 * and the reason the match failed where that is not plain.
 */
#include "rules.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libldap_lines.h"
#include "phrases.h"

/* The longest name of libldap's line that is judged. */
#define NAME_CHECKED 600

/* What libldap's LDAPTLS_REQSAN values that compare subjectAltNames only are called. */
static const struct reqsan_word {
	int value;
	const char *word;
} reqsan_words[] = {
	{ LDAP_OPT_X_TLS_TRY, P_REQSAN_TRY },
	{ LDAP_OPT_X_TLS_DEMAND, P_REQSAN_DEMAND },
	{ LDAP_OPT_X_TLS_HARD, P_REQSAN_HARD },
};

struct name_check {
	const struct cert_facts *crt;
	const char *name;	/* as libldap checked it */
	int common_name;
	const char *reqsan;	/* the LDAPTLS_REQSAN that compares subjectAltNames only, or null */
	struct text quoted;	/* what the reason names */
};

static int final_dot(struct name_check *k);
static int mapped_address(struct name_check *k);
static int cn_but_sans_only(struct name_check *k);

/* The reasons in the order they are tried, and their words, which take what the reason names. */
enum reason { FINAL_DOT, MAPPED_ADDRESS, SANS_ONLY };
static const struct reason_row {
	int (*holds)(struct name_check *k);
	enum reason reason;
} reasons[] = {
	{ final_dot, FINAL_DOT },
	{ mapped_address, MAPPED_ADDRESS },
	{ cn_but_sans_only, SANS_ONLY },
};

static void
named(const char *kind, const struct fact_text *name, struct text *out)
{
	text_piece(out, P_NAMES_OR, P_NAMED, kind);
	fact_quote(name, out);
}

/* Whether the CN's text is that of a DNS name or an IP address: then it tells nothing more. */
static int
repeats_cn(const struct cert_facts *crt)
{
	const struct fact_text *cn = &crt->last_cn;
	char ip[INET6_ADDRSTRLEN];
	unsigned int i;

	for (i = 0; i < crt->name_count; i++) {
		const struct fact_text *n = &crt->names[i];

		if (crt->name_kinds[i] == NAME_DNS && ber_bvcmp(&n->bv, &cn->bv) == 0)
			return 1;
		if (crt->name_kinds[i] == NAME_IP && (n->bv.bv_len == 4 || n->bv.bv_len == 16) &&
		    inet_ntop(n->bv.bv_len == 4 ? AF_INET : AF_INET6, n->bv.bv_val, ip, sizeof(ip)) != NULL &&
		    strlen(ip) == cn->bv.bv_len && memcmp(ip, cn->bv.bv_val, cn->bv.bv_len) == 0)
			return 1;
	}
	return 0;
}

static void
names_of(const struct cert_facts *crt, int common_name, struct text *out)
{
	char ip[INET6_ADDRSTRLEN];
	unsigned int i;

	for (i = 0; i < crt->name_count; i++) {
		const struct fact_text *n = &crt->names[i];

		if (crt->name_kinds[i] == NAME_DNS)
			named(P_KIND_DNS, n, out);
		else if (crt->name_kinds[i] == NAME_IP && (n->bv.bv_len == 4 || n->bv.bv_len == 16) &&
		    inet_ntop(n->bv.bv_len == 4 ? AF_INET : AF_INET6, n->bv.bv_val, ip, sizeof(ip)) != NULL)
			text_piece(out, P_NAMES_OR, P_NAMED "%s", P_KIND_IP, ip);
	}
	/* libldap compares the last CN, as text. */
	if (common_name && crt->last_cn.present && !repeats_cn(crt))
		named(P_KIND_CN, &crt->last_cn, out);
	if (out->length == 0)
		text_add(out, "%s", common_name ? P_NO_CN : P_NO_NAME);
}

/* "DNS:name" or "IP:address", as libldap takes the name it checks. */
static void
checked_name(const char *name, struct text *out)
{
	struct in6_addr ip6;
	struct in_addr ip4;
	const char *dot = strrchr(name, '.');
	int ip;

	/* As libldap tells an address from a name before it compares. */
	ip = inet_pton(AF_INET6, name, &ip6) == 1 ||
	    (dot != NULL && dot[1] >= '0' && dot[1] <= '9' && inet_aton(name, &ip4) != 0);
	text_add(out, P_NAMED, ip ? P_KIND_IP : P_KIND_DNS);
	text_quote(out, name, strlen(name), QUOTED);
}

/* Whether libldap takes name for the certificate's name: the same, or under its wildcard. */
static int
libldap_match(const char *name, const struct fact_text *t)
{
	const char *domain = strchr(name, '.'), *cert_name = t->bv.bv_val;
	size_t length = t->bv.bv_len;

	if (cert_name == NULL || memchr(cert_name, '\0', length) != NULL)
		return 0;
	if (length == strlen(name) && strncasecmp(name, cert_name, length) == 0)
		return 1;
	return domain != NULL && length > 2 && cert_name[0] == '*' && cert_name[1] == '.' &&
	    strlen(domain) == length - 1 && strncasecmp(domain, cert_name + 1, length - 1) == 0;
}

/* The first DNS name (the last CN with !dns) that matches name, as a cause names it, into out. */
static int
matching_name(const struct cert_facts *crt, int dns, const char *name, struct text *out)
{
	const struct fact_text *found = NULL;
	unsigned int i;

	if (!dns && crt->last_cn.present && libldap_match(name, &crt->last_cn))
		found = &crt->last_cn;
	for (i = 0; dns && found == NULL && i < crt->name_count; i++)
		if (crt->name_kinds[i] == NAME_DNS && libldap_match(name, &crt->names[i]))
			found = &crt->names[i];
	if (found == NULL)
		return 0;
	text_add(out, P_NAMED, dns ? P_KIND_DNS : P_KIND_CN);
	fact_quote(found, out);
	return 1;
}

/* libldap compared the name with its final dot; without it, a name would match. */
static int
final_dot(struct name_check *k)
{
	size_t length = strlen(k->name);
	char dotless[NAME_CHECKED];

	if (length < 2 || length > sizeof(dotless) || k->name[length - 1] != '.' ||
	    k->name[length - 2] == '.')
		return 0;
	snprintf(dotless, sizeof(dotless), "%.*s", (int)length - 1, k->name);
	return matching_name(k->crt, 1, dotless, &k->quoted) ||
	    (k->common_name && matching_name(k->crt, 0, dotless, &k->quoted));
}

/* An IPv4-mapped IPv6 address, whose IPv4 address the certificate has. */
static int
mapped_address(struct name_check *k)
{
	struct in6_addr ip6;
	char ip[INET_ADDRSTRLEN];
	unsigned int i;

	if (inet_pton(AF_INET6, k->name, &ip6) != 1 || !IN6_IS_ADDR_V4MAPPED(&ip6))
		return 0;
	for (i = 0; i < k->crt->name_count; i++)
		if (k->crt->name_kinds[i] == NAME_IP && k->crt->names[i].bv.bv_len == 4 &&
		    memcmp(k->crt->names[i].bv.bv_val, &ip6.s6_addr[12], 4) == 0 &&
		    inet_ntop(AF_INET, &ip6.s6_addr[12], ip, sizeof(ip)) != NULL) {
			text_add(&k->quoted, "%s", ip);
			return 1;
		}
	return 0;
}

/* With "try" or "demand", libldap compares no CN where there are subjectAltNames. */
static int
cn_but_sans_only(struct name_check *k)
{
	return !k->common_name && k->reqsan != NULL && matching_name(k->crt, 0, k->name, &k->quoted);
}

static void
say_reason(enum reason reason, const struct name_check *k, struct text *out)
{
	switch (reason) {
	case FINAL_DOT:
		text_add(out, P_FINAL_DOT, text_of(&k->quoted));
		break;
	case MAPPED_ADDRESS:
		text_add(out, P_MAPPED_ADDRESS, text_of(&k->quoted));
		break;
	case SANS_ONLY:
		text_add(out, P_SANS_ONLY, text_of(&k->quoted), k->reqsan);
		break;
	}
}

int
name_cause(const struct connection *c, const struct settings *s, const char *line,
    struct text *out)
{
	struct name_check k = { NULL, NULL, 0, NULL, TEXT_EMPTY };
	struct text names = TEXT_EMPTY;
	char name[NAME_CHECKED];
	size_t i;

	if (!libldap_checked_name(line, name, sizeof(name), &k.common_name))
		return 0;
	if (c->tls.chain_length > 0) {
		k.crt = &c->tls.certs[c->tls.chain[0]];
		names_of(k.crt, k.common_name, &names);
	}
	k.name = name;
	for (i = 0; i < sizeof(reqsan_words) / sizeof(reqsan_words[0]); i++)
		if (reqsan_words[i].value == s->reqsan)
			k.reqsan = reqsan_words[i].word;
	text_add(out, P_HANDSHAKE_FAILED);
	text_add(out, P_NAME_MISMATCH, text_of(&names));
	checked_name(name, out);
	text_free(&names);
	if (strcasecmp(c->session.host, "localhost") == 0 && strcasecmp(name, "localhost") != 0) {
		text_add(out, P_BY_LOCALHOST);
		return 1;
	}
	for (i = 0; k.crt != NULL && i < sizeof(reasons) / sizeof(reasons[0]); i++) {
		if (reasons[i].holds(&k)) {
			say_reason(reasons[i].reason, &k, out);
			break;
		}
		text_free(&k.quoted);
	}
	text_free(&k.quoted);
	return 1;
}
