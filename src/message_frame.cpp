/* SPDX-License-Identifier: ISC */
#include "message_frame.h"

#include <lber.h>

/*
 * Whether the header of the message being read is whole, its body's length
 * then in body_left.  A header that is no LDAP message's (a tag other than
 * the SEQUENCE of its envelope, a length of more than the four octets
 * libldap reads, or of BER's indefinite form) loses the frame.
 */
static int
header_whole(struct message_frame *f)
{
	size_t octets, i;

	if (f->header[0] != LBER_SEQUENCE)
		f->lost = 1;
	if (f->lost || f->header_length < 2)
		return 0;
	if ((f->header[1] & 0x80) == 0) {
		f->body_left = f->header[1];
		return 1;
	}
	octets = f->header[1] & 0x7fU;
	if (octets == 0 || octets > 4) {
		f->lost = 1;
		return 0;
	}
	if (f->header_length < 2 + octets)
		return 0;
	f->body_left = 0;
	for (i = 0; i < octets; i++)
		f->body_left = f->body_left << 8 | f->header[2 + i];
	return 1;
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
