/* SPDX-License-Identifier: ISC */
/*
 * How the first bytes of an answer stand as one LDAP message, judged as
 * liblber reads one: not LDAP, the start of one cut short, or a whole one.
 */
#include "rules.h"

#include "ldap_compat.h"
#include "message_frame.h"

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
	size_t header, length;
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
	/* Cut, liblber will not read it; its envelope's header may be cut too. */
	switch (envelope_header(bytes, size, &header, &length)) {
	case ENVELOPE_NOT:
		return START_NOT;
	case ENVELOPE_CUT:
		return START_CUT;
	default:
		break;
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
