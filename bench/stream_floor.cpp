// SPDX-License-Identifier: ISC
// The floor of a long stream: a minimal libldap client that reads the root
// DSE search of ldap://HOST:PORT and writes the bytes quorvel writes for
// plain values (a name line, then a tab and a value a line), with nothing
// checked and nothing made visible.  Built twice: floor c decodes each
// attribute with ldap_get_attribute_ber, floor f (STREAM_FLOOR_PRIMITIVES)
// with liblber's primitives on ldap_get_dn_ber's cursor.
//
// usage: quorvel_floor_c HOST PORT, quorvel_floor_f HOST PORT
#define LDAP_DEPRECATED 1
#include <ldap.h>
#include <sasl/sasl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void
put_line(char lead, const struct berval *text)
{
	if (lead != '\0')
		putc_unlocked(lead, stdout);
	fwrite_unlocked(text->bv_val, 1, text->bv_len, stdout);
	putc_unlocked('\n', stdout);
}

#ifdef STREAM_FLOOR_PRIMITIVES
static void
print_entry(LDAP *ld, LDAPMessage *entry)
{
	BerElement *cursor = NULL;
	struct berval dn, name, value;
	ber_len_t len;
	ber_tag_t tag;
	char *last;

	if (ldap_get_dn_ber(ld, entry, &cursor, &dn) != LDAP_SUCCESS)
		return;
	while (ber_skip_tag(cursor, &len) != LBER_DEFAULT &&
	    ber_get_stringbv(cursor, &name, LBER_BV_NOTERM) != LBER_DEFAULT) {
		put_line('\0', &name);
		for (tag = ber_first_element(cursor, &len, &last); tag != LBER_DEFAULT;
		    tag = ber_next_element(cursor, &len, last)) {
			if (ber_get_stringbv(cursor, &value, LBER_BV_NOTERM) == LBER_DEFAULT)
				break;
			put_line('\t', &value);
		}
	}
	ber_free(cursor, 0);
}
#else
static void
print_entry(LDAP *ld, LDAPMessage *entry)
{
	BerElement *cursor = NULL;
	struct berval dn, name, *values, *value;

	if (ldap_get_dn_ber(ld, entry, &cursor, &dn) != LDAP_SUCCESS)
		return;
	for (;;) {
		values = NULL;
		if (ldap_get_attribute_ber(ld, entry, cursor, &name, &values) != LDAP_SUCCESS ||
		    name.bv_val == NULL)
			break;
		put_line('\0', &name);
		for (value = values; value != NULL && value->bv_val != NULL; value++)
			put_line('\t', value);
		ber_memfree(values);
	}
	ber_free(cursor, 0);
}
#endif

int
main(int argc, char *argv[])
{
	static char no_path[] = "", all_user[] = "*", all_operational[] = "+";
	char *all[] = { all_user, all_operational, NULL };
	LDAPMessage *msg;
	LDAP *ld;
	int msgid, version = LDAP_VERSION3;

	if (argc != 3) {
		fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
		return 2;
	}
	/* As quorvel does: no SASL plugin is loaded for a simple bind. */
	(void)sasl_set_path(SASL_PATH_TYPE_PLUGIN, no_path);
	if ((ld = ldap_init(argv[1], atoi(argv[2]))) == NULL ||
	    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != 0 ||
	    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != 0 ||
	    ldap_simple_bind_s(ld, NULL, NULL) != LDAP_SUCCESS ||
	    (msgid = ldap_search(ld, "", LDAP_SCOPE_BASE, "(objectclass=*)", all, 0)) == -1)
		return 1;
	while (ldap_result(ld, msgid, LDAP_MSG_ONE, NULL, &msg) == LDAP_RES_SEARCH_ENTRY) {
		print_entry(ld, msg);
		ldap_msgfree(msg);
	}
	ldap_msgfree(msg);
	fflush(stdout);
	_exit(0);
}
