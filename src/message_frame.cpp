/* SPDX-License-Identifier: ISC */
#include "message_frame.h"

#include <lber.h>

enum envelope
envelope_header(const unsigned char *bytes, size_t size, size_t *header, size_t *length)
{
	size_t octets, i;

	if (size == 0)
		return ENVELOPE_CUT;
	if (bytes[0] != LBER_SEQUENCE)
		return ENVELOPE_NOT;
	if (size < 2)
		return ENVELOPE_CUT;
	if ((bytes[1] & 0x80) == 0) {
		*header = 2;
		*length = bytes[1];
		return ENVELOPE_WHOLE;
	}
	octets = bytes[1] & 0x7fU;
	if (octets == 0 || octets > 4)
		return ENVELOPE_NOT;	/* indefinite, or beyond what libldap reads */
	if (size < 2 + octets)
		return ENVELOPE_CUT;
	*length = 0;
	for (i = 0; i < octets; i++)
		*length = *length << 8 | bytes[2 + i];
	*header = 2 + octets;
	return ENVELOPE_WHOLE;
}

/*
 * Whether the header of the message being read is whole, its body's length
 * then in body_left.  A header that is no LDAP message's loses the frame.
 */
static int
header_whole(struct message_frame *f)
{
	size_t header;

	switch (envelope_header(f->header, f->header_length, &header, &f->body_left)) {
	case ENVELOPE_NOT:
		f->lost = 1;
		return 0;
	case ENVELOPE_CUT:
		return 0;
	default:
		return 1;
	}
}

void
message_frame_follow(struct message_frame *f, const unsigned char *bytes, size_t n,
    unsigned int *messages, size_t *rest)
{
	size_t take;

	while (n > 0 && !f->lost) {
		if (f->body_left > 0) {
			take = n < f->body_left ? n : f->body_left;
			f->body_left -= take;
			*rest += take;
			bytes += take;
			n -= take;
		} else {
			f->header[f->header_length++] = *bytes++;
			n--;
			(*rest)++;
			if (!header_whole(f))
				continue;
			f->header_length = 0;
		}
		if (f->body_left == 0) {
			(*messages)++;
			*rest = 0;
		}
	}
	if (f->lost)
		*rest += n;
}
