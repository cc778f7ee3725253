/* SPDX-License-Identifier: ISC */
#include "answer.h"

#include <stdio.h>

/* An end this long after the request is told with its delay. */
#define LATE_MS 1000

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
		return LDAP_START_NONE;
	/* Whole, liblber reads the envelope as libldap does. */
	if ((ber = ber_init(&all)) == NULL)
		return LDAP_START_NOT;
	tag = ber_peek_element(ber, &element);
	whole = tag == LBER_SEQUENCE &&
	    ldap_contents((const unsigned char *)element.bv_val, element.bv_len, 1);
	ber_free(ber, 1);
	if (tag == LBER_SEQUENCE)
		return whole ? LDAP_START_WHOLE : LDAP_START_NOT;
	/*
	 * Cut, liblber will not read it: its tag is one byte, a SEQUENCE, and
	 * its length BER's definite form, whose octets may be cut too.
	 */
	if (bytes[0] != LBER_SEQUENCE)
		return LDAP_START_NOT;
	if (size == 1)
		return LDAP_START_CUT;
	if ((bytes[1] & 0x80) == 0) {
		length = bytes[1];
		header = 2;
	} else {
		/* libldap reads lengths of up to four octets */
		octets = bytes[1] & 0x7fU;
		if (octets == 0 || octets > 4)
			return LDAP_START_NOT;	/* indefinite, or beyond what libldap reads */
		if (size < 2 + octets)
			return LDAP_START_CUT;
		for (i = 0; i < octets; i++)
			length = length << 8 | bytes[2 + i];
		header = 2 + octets;
	}
	if (length <= size - header)
		return LDAP_START_NOT;	/* liblber would have read it whole */
	return ldap_contents(bytes + header, size - header, 0) ? LDAP_START_CUT : LDAP_START_NOT;
}

void
answer_when(const struct verdict_connection *c, const char *request, char *out, size_t size)
{
	long long late = c->ended_ms - c->request_ms;

	if (c->request_ms != 0 && c->ended_ms != 0 && late >= LATE_MS)
		snprintf(out, size, "%lld s after the %s request", late / 1000, request);
	else if (c->tls)
		snprintf(out, size, "right after the TLS handshake");
	else
		snprintf(out, size, "after the %s request", request);
}

int
answer_words(const struct verdict_connection *c, const char *request, const char *how,
    char *out, size_t size)
{
	const unsigned char *bytes = c->tls ? c->answer_head : c->head;
	size_t kept = c->tls ? c->answer_head_length : c->head_length;
	size_t received = c->tls ? c->answer_received : c->received;

	/* An answer longer than what was kept is not judged by its start. */
	if (kept != received)
		return 0;
	switch (ldap_start_of(bytes, kept)) {
	case LDAP_START_NOT:
		if (how != NULL)
			snprintf(out, size, "the answer to the %s request is not LDAP, then the server %s",
			    request, how);
		else
			snprintf(out, size, "the answer to the %s request is not LDAP", request);
		return 1;
	case LDAP_START_CUT:
		if (how == NULL)
			return 0;
		snprintf(out, size, "the server %s partway through its answer to the %s request", how,
		    request);
		return 1;
	default:
		return 0;
	}
}
