/* SPDX-License-Identifier: ISC */
/*
 * How the first bytes of an answer stand as one LDAP message, judged as
 * liblber reads one: not LDAP, the start of one cut short, or a whole one.
 */
#include "rules.h"

#include "ldap_compat.h"

/*
 * An LDAP message's own elements, where the bytes hold them: its ID, an
 * INTEGER, then its operation, of the APPLICATION class.  Either may be
 * cut; what is there must be theirs.
 */
static int
ldap_contents(const unsigned char *bytes, size_t size, int whole)
{
	struct berval contents = { size, (char *)bytes }, element;
	BerElement *ber;
	ber_tag_t tag;
	int ldap = 0;

	if (size == 0)
		return !whole;
	if ((ber = ber_init(&contents)) == NULL)
		return 0;
	tag = ber_peek_element(ber, &element);
	if (tag == LBER_INTEGER) {
		(void)ber_skip_element(ber, &element);
		tag = ber_get_tag(ber);
		ldap = tag != LBER_DEFAULT ? (tag & LBER_CLASS_MASK) == LBER_CLASS_APPLICATION : !whole;
	} else if (!whole) {
		ldap = ber_get_tag(ber) == LBER_INTEGER;
	}
	ber_free(ber, 1);
	return ldap;
}

enum ldap_start
ldap_start_of(const unsigned char *bytes, size_t size)
{
	struct berval all = { size, (char *)bytes }, element;
	BerElement *ber;
	ber_tag_t tag;
	ber_len_t length = 0;
	size_t header, octets, i;
	int whole;

	if (size == 0)
		return START_NONE;
	/* Whole, liblber reads the envelope as libldap does. */
	if ((ber = ber_init(&all)) == NULL)
		return START_NOT;
	tag = ber_peek_element(ber, &element);
	whole = tag == LBER_SEQUENCE &&
	    ldap_contents((const unsigned char *)element.bv_val, element.bv_len, 1);
	ber_free(ber, 1);
	if (tag == LBER_SEQUENCE)
		return whole ? START_WHOLE : START_NOT;
	/*
	 * Cut, liblber will not read it: its tag is one byte, a SEQUENCE, and
	 * its length BER's definite form, whose octets may be cut too.
	 */
	if (bytes[0] != LBER_SEQUENCE)
		return START_NOT;
	if (size == 1)
		return START_CUT;
	if ((bytes[1] & 0x80) == 0) {
		length = bytes[1];
		header = 2;
	} else {
		/* libldap reads lengths of up to four octets */
		octets = bytes[1] & 0x7fU;
		if (octets == 0 || octets > 4)
			return START_NOT;	/* indefinite, or beyond what libldap reads */
		if (size < 2 + octets)
			return START_CUT;
		for (i = 0; i < octets; i++)
			length = length << 8 | bytes[2 + i];
		header = 2 + octets;
	}
	if (length <= size - header)
		return START_NOT;	/* liblber would have read it whole */
	return ldap_contents(bytes + header, size - header, 0) ? START_CUT : START_NOT;
}

int
answered_in_plain_ldap(const struct connection *c)
{
	const struct wire_part *w = &c->wire;

	return c->session.tls_failed && w->head_length > c->session.tls_from &&
	    ldap_start_of(w->head + c->session.tls_from, w->head_length - c->session.tls_from) ==
	    START_WHOLE;
}
