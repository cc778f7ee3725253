/* SPDX-License-Identifier: ISC */
/*
 * The TLS handshake as it crossed, read once for both libraries: each
 * adapter hands over the messages its library shows it (type, direction,
 * body) and the server's fatal alert, and this fills the handshake's part
 * of the record.
 */
#ifndef QUORVEL_HANDSHAKE_H
#define QUORVEL_HANDSHAKE_H

#include <stddef.h>

#include "record.h"

/* TLS versions and handshake message types as the protocol numbers them. */
#define TLS_VERSION_1_2 0x0303
#define TLS_VERSION_1_3 0x0304
#define TLS_CERTIFICATE 11
#define TLS_CERTIFICATE_REQUEST 13
#define TLS_FINISHED 20
#define TLS_COMPRESSED_CERTIFICATE 25	/* RFC 8879 */

/* A handshake message of type, its body without the header, of version. */
void handshake_message(struct handshake_part *h, int type, int outgoing, const unsigned char *body,
    size_t size, int version);

/* The server asked for a certificate, where only the library kept that. */
void handshake_request_seen(struct handshake_part *h);

/* A fatal alert the server sent. */
void handshake_alert(struct handshake_part *h, int alert);

#endif
