/* SPDX-License-Identifier: ISC */
/*
 * The LDAP messages of a stream, framed as liblber frames them, by each
 * envelope's tag and length.
 */
#ifndef QUORVEL_MESSAGE_FRAME_H
#define QUORVEL_MESSAGE_FRAME_H

#include <stddef.h>

/* How the first bytes of an LDAP message's envelope stand. */
enum envelope { ENVELOPE_NOT, ENVELOPE_CUT, ENVELOPE_WHOLE };

/*
 * Reads the envelope's tag and length as libldap does: a SEQUENCE, its
 * length in BER's definite form of up to four octets.  When whole, how
 * long the header is and the length it gives.
 */
enum envelope envelope_header(const unsigned char *bytes, size_t size, size_t *header, size_t *length);

/* Where the LDAP message being read stands; all zero before the first byte. */
struct message_frame {
	unsigned char header[6];	/* a tag, and up to five octets of the length */
	size_t header_length;
	size_t body_left;
	int lost;		/* a start that is no LDAP message's: nothing is counted after it */
};

/* *rest is the bytes come of the message after them (after a lost frame, every byte). */
void message_frame_follow(struct message_frame *f, const unsigned char *bytes, size_t n,
    unsigned int *messages, size_t *rest);

#endif
