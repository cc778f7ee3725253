/* SPDX-License-Identifier: ISC */
/*
 * The LDAP messages of a stream, framed as liblber frames them, by each
 * envelope's tag and length.
 */
#ifndef QUORVEL_MESSAGE_FRAME_H
#define QUORVEL_MESSAGE_FRAME_H

#include <stddef.h>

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
