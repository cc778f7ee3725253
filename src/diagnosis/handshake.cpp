/* SPDX-License-Identifier: ISC */
#include "tls.h"

#include <string.h>

/* The certificate_authorities extension of a TLS 1.3 CertificateRequest. */
#define EXTENSION_CERTIFICATE_AUTHORITIES 47

/* A length of n bytes at at, or -1 past the end. */
static long
length_at(const unsigned char *body, size_t size, size_t at, int n)
{
	long length = 0;
	int i;

	if (at + (size_t)n > size)
		return -1;
	for (i = 0; i < n; i++)
		length = length << 8 | body[at + (size_t)i];
	return length;
}

/*
 * The length of the certificate list of a Certificate message (TLS 1.3
 * puts a request context before it), or of a CompressedCertificate, which
 * tells the length of the message it holds: an empty context and the
 * list's length.  -1 when the body is cut short.
 */
static long
certificate_list_length(const unsigned char *body, size_t size, int version, int compressed)
{
	long length;

	if (compressed)
		return (length = length_at(body, size, 2, 3)) < 0 ? -1 : length - 4;
	if (version < TLS_VERSION_1_3)
		return length_at(body, size, 0, 3);
	if ((length = length_at(body, size, 0, 1)) < 0)
		return -1;
	return length_at(body, size, 1 + (size_t)length, 3);
}

/*
 * Where the CA names of a CertificateRequest start: after the certificate
 * types and, from TLS 1.2 on, the signature algorithms; in TLS 1.3, in its
 * certificate_authorities extension.  0 when they are not there.
 */
static size_t
request_cas_at(const unsigned char *body, size_t size, int version)
{
	long length, type;
	size_t at, end;

	if ((length = length_at(body, size, 0, 1)) < 0)
		return 0;
	at = 1 + (size_t)length;
	if (version < TLS_VERSION_1_3) {
		if (version >= TLS_VERSION_1_2 && (length = length_at(body, size, at, 2)) < 0)
			return 0;
		return version >= TLS_VERSION_1_2 ? at + 2 + (size_t)length : at;
	}
	if ((length = length_at(body, size, at, 2)) < 0)
		return 0;
	for (at += 2, end = at + (size_t)length; at + 4 <= end && end <= size;
	    at += 4 + (size_t)length) {
		type = length_at(body, size, at, 2);
		if ((length = length_at(body, size, at + 2, 2)) < 0)
			return 0;
		if (type == EXTENSION_CERTIFICATE_AUTHORITIES)
			return at + 4;
	}
	return 0;
}

static void
keep_request_cas(struct handshake_part *h, const unsigned char *body, size_t size, int version)
{
	size_t at = request_cas_at(body, size, version);
	long length;

	h->request_cas_length = 0;
	if (at == 0 || (length = length_at(body, size, at, 2)) < 0 ||
	    at + 2 + (size_t)length > size || (size_t)length > sizeof(h->request_cas))
		return;
	memcpy(h->request_cas, body + at + 2, (size_t)length);
	h->request_cas_length = (size_t)length;
}

void
handshake_message(struct handshake_part *h, int type, int outgoing, const unsigned char *body,
    size_t size, int version)
{
	if ((type == TLS_CERTIFICATE || type == TLS_COMPRESSED_CERTIFICATE) && outgoing) {
		h->certificate_answered = 1;
		h->certificate_sent = certificate_list_length(body, size, version,
		    type == TLS_COMPRESSED_CERTIFICATE) > 0;
	} else if (type == TLS_CERTIFICATE_REQUEST && !outgoing) {
		h->certificate_requested = 1;
		keep_request_cas(h, body, size, version);
	} else if (type == TLS_FINISHED && outgoing) {
		h->finished_sent = 1;
	} else if (type == TLS_FINISHED) {
		h->finished_received = 1;
	}
}

void
handshake_request_seen(struct handshake_part *h)
{
	h->certificate_requested = 1;
}

void
handshake_alert(struct handshake_part *h, int alert)
{
	h->alert = alert;
}
