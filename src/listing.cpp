/* SPDX-License-Identifier: ISC */
#include "listing.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "oid_names.h"
#include "visible.h"

static void
print_value(const struct berval *value, int lists_oids)
{
	const struct oid_name *known;
	const char *end;
	size_t length;

	putc_unlocked('\t', stdout);
	put_value_visible(value->bv_val, value->bv_len, stdout);
	if (lists_oids) {
		end = (const char *)memchr(value->bv_val, '\0', value->bv_len);
		length = end != NULL ? (size_t)(end - value->bv_val) : value->bv_len;
		if ((known = oid_name_of(value->bv_val, length)) != NULL)
			printf("  %s (%s)", known->name, known->document);
	}
	putc_unlocked('\n', stdout);
}

/*
 * Each value is read once before anything is written, so that a malformed
 * attribute writes nothing of itself (0).  A single value, the common
 * case, is read once only.
 */
static int
print_attribute(struct berval *name, struct berval *set, BerElement *values, int on_terminal)
{
	struct berval first = { 0, NULL }, value;
	const char *end = set->bv_val + set->bv_len, *zero;
	size_t count = 0, plain;
	int lists_oids;

	ber_init2(values, set, 0);
	for (value.bv_val = set->bv_val, value.bv_len = 0; value.bv_val + value.bv_len < end; count++) {
		if (ber_get_stringbv(values, &value, LBER_BV_NOTERM) == LBER_DEFAULT)
			return 0;
		if (count == 0)
			first = value;
	}
	/* A name is a string: a zero byte may only end it. */
	plain = visible_plain_run(name->bv_val, name->bv_len);
	if (plain < name->bv_len &&
	    (zero = (const char *)memchr(name->bv_val + plain, '\0', name->bv_len - plain)) != NULL) {
		if (zero + 1 != name->bv_val + name->bv_len)
			return 0;
		name->bv_len--;
	}

	lists_oids = on_terminal && attribute_lists_oids(name->bv_val, name->bv_len);
	if (plain == name->bv_len)
		fwrite_unlocked(name->bv_val, 1, name->bv_len, stdout);
	else
		put_name_visible(name->bv_val, name->bv_len, stdout);
	putc_unlocked('\n', stdout);
	if (count > 0)
		print_value(&first, lists_oids);
	if (count > 1) {
		ber_init2(values, set, 0);
		(void)ber_get_stringbv(values, &value, LBER_BV_NOTERM);
		while (--count > 0 && ber_get_stringbv(values, &value, LBER_BV_NOTERM) != LBER_DEFAULT)
			print_value(&value, lists_oids);
	}
	return 1;
}

/*
 * One pass over the entry, on the cursor ldap_get_dn_ber leaves at the
 * attribute list; nothing is copied.
 */
int
listing_print_entry(LDAP *ld, LDAPMessage *entry, int on_terminal)
{
	BerElement *cursor = NULL, *values;
	struct berval dn, name, set;
	ber_len_t left, length;
	const char *end = NULL;
	int write_error = 0;

	if (ldap_get_dn_ber(ld, entry, &cursor, &dn) != LDAP_SUCCESS)
		return 0;
	if ((values = ber_alloc_t(0)) == NULL) {
		compat_set_lderrno(ld, LDAP_NO_MEMORY);
		ber_free(cursor, 0);
		return 0;
	}
	/*
	 * Where the list ends is learnt once, from the bytes left after the
	 * first attribute: the cursor's own count would cost a call for each.
	 */
	if (ber_get_option(cursor, LBER_OPT_REMAINING_BYTES, &left) != LBER_OPT_SUCCESS)
		left = 0;
	while (end == NULL ? left > 0 : set.bv_val + set.bv_len < end) {
		if (ber_skip_tag(cursor, &length) == LBER_DEFAULT ||
		    ber_get_stringbv(cursor, &name, LBER_BV_NOTERM) == LBER_DEFAULT ||
		    ber_skip_element(cursor, &set) == LBER_DEFAULT ||
		    !print_attribute(&name, &set, values, on_terminal)) {
			compat_set_lderrno(ld, LDAP_DECODING_ERROR);
			break;
		}
		if (ferror_unlocked(stdout)) {
			write_error = errno;
			break;
		}
		if (end == NULL && ber_get_option(cursor, LBER_OPT_REMAINING_BYTES, &left) ==
		    LBER_OPT_SUCCESS)
			end = set.bv_val + set.bv_len + left;
	}
	ber_free(values, 0);
	ber_free(cursor, 0);
	return write_error;
}
