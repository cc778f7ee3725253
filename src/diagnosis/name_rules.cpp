/* SPDX-License-Identifier: ISC */
/*
 * The name libldap checked, and the names of the server's certificate it
 * compared it with (its DNS and IP subjectAltNames, or its last CN), with
 * the reason its match failed where that is not plain: a table of
 * reasons, each a test of the facts and its words.
 */
#include "rules.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libldap_lines.h"
#include "phrases.h"
#include "visible.h"

/* What libldap's LDAPTLS_REQSAN values that compare subjectAltNames only are called. */
static const struct reqsan_word {
	int value;
	enum phrase word;
} reqsan_words[] = {
	{ LDAP_OPT_X_TLS_TRY, P_REQSAN_TRY },
	{ LDAP_OPT_X_TLS_DEMAND, P_REQSAN_DEMAND },
	{ LDAP_OPT_X_TLS_HARD, P_REQSAN_HARD },
};

struct name_check {
	const struct cert_facts *crt;
	const char *name;	/* as libldap checked it */
	int common_name;	/* compared with the CN */
	const char *reqsan;	/* the LDAPTLS_REQSAN that compares subjectAltNames only, or null */
	char quoted[QUOTED + 8];	/* what the reason names */
};

static int final_dot(struct name_check *k);
static int mapped_address(struct name_check *k);
static int cn_but_sans_only(struct name_check *k);

static const struct reason_row {
	int (*holds)(struct name_check *k);
	enum phrase phrase;
} reasons[] = {
	{ final_dot, P_FINAL_DOT },
	{ mapped_address, P_MAPPED_ADDRESS },
	{ cn_but_sans_only, P_SANS_ONLY },
};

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

static void
names_of(const struct cert_facts *crt, int common_name, char *out, size_t size)
{
	char ip[INET6_ADDRSTRLEN], shown[QUOTED], as_dns[QUOTED + 8], as_ip[QUOTED + 8];
	unsigned int i;

	out[0] = '\0';
	for (i = 0; i < crt->name_count; i++) {
		const struct fact_text *n = &crt->names[i];

		fact_quote(n, shown, sizeof(shown));
		if (crt->name_kinds[i] == NAME_DNS)
			phrase_add(out, size, 0, P_NAMES_OR, P_NAMED, phrase(P_KIND_DNS), shown);
		else if (crt->name_kinds[i] == NAME_IP && (n->length == 4 || n->length == 16) &&
		    inet_ntop(n->length == 4 ? AF_INET : AF_INET6, n->bytes, ip, sizeof(ip)) != NULL)
			phrase_add(out, size, 0, P_NAMES_OR, P_NAMED, phrase(P_KIND_IP), ip);
	}
	/* libldap compares the last CN, as text; one that repeats a name tells nothing more. */
	if (common_name && crt->last_cn.present) {
		fact_quote(&crt->last_cn, shown, sizeof(shown));
		phrase_say(as_dns, sizeof(as_dns), P_NAMED, phrase(P_KIND_DNS), shown);
		phrase_say(as_ip, sizeof(as_ip), P_NAMED, phrase(P_KIND_IP), shown);
		if (!has_name(out, as_dns) && !has_name(out, as_ip))
			phrase_add(out, size, 0, P_NAMES_OR, P_NAMED, phrase(P_KIND_CN), shown);
	}
	if (out[0] == '\0')
		phrase_say(out, size, common_name ? P_NO_CN : P_NO_NAME);
}

/* "DNS:name" or "IP:address", as libldap takes the name it checks. */
static void
checked_name(const char *name, char *out, size_t size)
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
	phrase_say(out, size, P_NAMED, phrase(ip ? P_KIND_IP : P_KIND_DNS), shown);
}

/* Whether libldap takes name for the certificate's name: the same, or under its wildcard. */
static int
libldap_match(const char *name, const struct fact_text *t)
{
	const char *domain = strchr(name, '.'), *cert_name = t->bytes;
	size_t length = t->length;

	if (length > sizeof(t->bytes) || memchr(cert_name, '\0', length) != NULL)
		return 0;
	if (length == strlen(name) && strncasecmp(name, cert_name, length) == 0)
		return 1;
	return domain != NULL && length > 2 && cert_name[0] == '*' && cert_name[1] == '.' &&
	    strlen(domain) == length - 1 && strncasecmp(domain, cert_name + 1, length - 1) == 0;
}

/* The first DNS name (the last CN with !dns) that matches name, quoted and marked, into out. */
static int
matching_name(const struct cert_facts *crt, int dns, const char *name, char *out, size_t size)
{
	const struct fact_text *found = NULL;
	char shown[QUOTED];
	unsigned int i;

	if (!dns && crt->last_cn.present && libldap_match(name, &crt->last_cn))
		found = &crt->last_cn;
	for (i = 0; dns && found == NULL && i < crt->name_count; i++)
		if (crt->name_kinds[i] == NAME_DNS && libldap_match(name, &crt->names[i]))
			found = &crt->names[i];
	if (found == NULL)
		return 0;
	fact_quote(found, shown, sizeof(shown));
	phrase_say(out, size, P_NAMED, phrase(dns ? P_KIND_DNS : P_KIND_CN), shown);
	return 1;
}

/* libldap compared the name with its final dot; without it, a name would match. */
static int
final_dot(struct name_check *k)
{
	size_t length = strlen(k->name);
	char dotless[FACT_TEXT];

	if (length < 2 || length > sizeof(dotless) || k->name[length - 1] != '.' ||
	    k->name[length - 2] == '.')
		return 0;
	snprintf(dotless, sizeof(dotless), "%.*s", (int)length - 1, k->name);
	return matching_name(k->crt, 1, dotless, k->quoted, sizeof(k->quoted)) ||
	    (k->common_name && matching_name(k->crt, 0, dotless, k->quoted, sizeof(k->quoted)));
}

/* An IPv4-mapped IPv6 address, whose IPv4 address the certificate has. */
static int
mapped_address(struct name_check *k)
{
	struct in6_addr ip6;
	unsigned int i;

	if (inet_pton(AF_INET6, k->name, &ip6) != 1 || !IN6_IS_ADDR_V4MAPPED(&ip6))
		return 0;
	for (i = 0; i < k->crt->name_count; i++)
		if (k->crt->name_kinds[i] == NAME_IP && k->crt->names[i].length == 4 &&
		    memcmp(k->crt->names[i].bytes, &ip6.s6_addr[12], 4) == 0)
			return inet_ntop(AF_INET, &ip6.s6_addr[12], k->quoted, sizeof(k->quoted)) != NULL;
	return 0;
}

/* With "try" or "demand", libldap compares no CN where there are subjectAltNames. */
static int
cn_but_sans_only(struct name_check *k)
{
	return !k->common_name && k->reqsan != NULL &&
	    matching_name(k->crt, 0, k->name, k->quoted, sizeof(k->quoted));
}

int
name_cause(const struct connection *c, const struct settings *s, const char *line, char *out,
    size_t size)
{
	struct name_check k = { NULL, NULL, 0, NULL, "" };
	char name[FACT_TEXT], names[1024], checked[QUOTED + 8], why[700] = "", said[CAUSE_SIZE];
	size_t i;

	if (!libldap_checked_name(line, name, sizeof(name), &k.common_name))
		return 0;
	checked_name(name, checked, sizeof(checked));
	names[0] = '\0';
	if (c->tls.chain_length > 0) {
		k.crt = &c->tls.certs[c->tls.chain[0]];
		names_of(k.crt, k.common_name, names, sizeof(names));
	}
	k.name = name;
	for (i = 0; i < sizeof(reqsan_words) / sizeof(reqsan_words[0]); i++)
		if (reqsan_words[i].value == s->reqsan)
			k.reqsan = phrase(reqsan_words[i].word);
	if (strcasecmp(c->session.host, "localhost") == 0 && strcasecmp(name, "localhost") != 0)
		phrase_say(why, sizeof(why), P_BY_LOCALHOST);
	for (i = 0; why[0] == '\0' && k.crt != NULL && i < sizeof(reasons) / sizeof(reasons[0]); i++)
		if (reasons[i].holds(&k))
			phrase_say(why, sizeof(why), reasons[i].phrase, k.quoted, k.reqsan);
	phrase_say(said, sizeof(said), P_NAME_MISMATCH, names, checked, why);
	phrase_say(out, size, P_HANDSHAKE_FAILED, said);
	return 1;
}
