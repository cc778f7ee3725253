/* SPDX-License-Identifier: ISC */
/*
 * What a server sent in answer to a request, and how the connection ended
 * after it: a whole LDAP message, one cut short by the close, bytes that
 * are not LDAP, or nothing, and how long after the request the end came.
 */
#ifndef QUORVEL_ANSWER_H
#define QUORVEL_ANSWER_H

#include <stddef.h>

#include "verdict.h"

/* How the first bytes of an answer stand as one LDAP message. */
enum ldap_start {
	LDAP_START_NONE,	/* no bytes */
	LDAP_START_NOT,		/* not the start of an LDAP message */
	LDAP_START_CUT,		/* the start of one, but it ends before the message does */
	LDAP_START_WHOLE,	/* a whole message's envelope, its ID and its operation */
};

enum ldap_start ldap_start_of(const unsigned char *bytes, size_t size);

/*
 * When c ended, as told after how it ended: "right after the TLS
 * handshake", "after the bind request", "2 s after the bind request".
 */
void answer_when(const struct verdict_connection *c, const char *request, char *out, size_t size);

/*
 * What the server answered to request, where that is what tells: bytes
 * that are not LDAP, or an LDAP answer cut short; how is how the
 * connection ended ("closed the connection"), or null when it did not.
 * 0 when the answer tells nothing of its own.
 */
int answer_words(const struct verdict_connection *c, const char *request, const char *how,
    char *out, size_t size);

#endif
