/* SPDX-License-Identifier: ISC */
/*
 * Pass-through layers of libldap's socket buffer that record what crosses
 * one connection.  Below TLS: the bytes, the first ones kept, a close, an
 * errno and when it came.  Above TLS: the answers decrypted, a close_notify,
 * and when the last request left.
 */
#ifndef QUORVEL_WIRE_H
#define QUORVEL_WIRE_H

#include "verdict.h"

/* Records what crosses sb, below and above TLS, into c. */
void wire_watch(Sockbuf *sb, struct verdict_connection *c);

/* Takes the layers off sb, before it serves another connection. */
void wire_unwatch(Sockbuf *sb);

/* TLS versions as the protocol numbers them. */
#define TLS_VERSION_1_2 0x0303
#define TLS_VERSION_1_3 0x0304

/*
 * The length of the certificate list in the body of a TLS Certificate
 * message of version (TLS 1.3 puts a request context before it), or of a
 * CompressedCertificate (RFC 8879) with compressed; -1 when the body is
 * cut short.
 */
long tls_certificate_list_length(const unsigned char *body, size_t size, int version,
    int compressed);

/*
 * The CA names of a CertificateRequest's body of version, as TLS writes
 * them (each a two-byte length and a DER DistinguishedName), into c; in
 * TLS 1.3 they are its certificate_authorities extension.
 */
void tls_request_ca_names(struct verdict_connection *c, const unsigned char *body, size_t size,
    int version);

/* A monotonic clock in milliseconds, the deadlines' own. */
long long wire_now_ms(void);

#endif
