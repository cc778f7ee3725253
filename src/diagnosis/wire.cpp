/* SPDX-License-Identifier: ISC */
#include "wire.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "sockbuf_layer.h"

/* Below TLS, above the socket: the bytes as they cross the wire. */
#define WIRE_LEVEL (LBER_SBIOD_LEVEL_PROVIDER + 5)
/* Above TLS, where libldap reads and writes its messages. */
#define MESSAGE_LEVEL (LBER_SBIOD_LEVEL_TRANSPORT + 5)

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

long
tls_certificate_list_length(const unsigned char *body, size_t size, int version, int compressed)
{
	long length;

	/*
	 * A compressed one tells the length of the message it holds: a
	 * request context (empty in the handshake) and the list's length.
	 */
	if (compressed)
		return (length = length_at(body, size, 2, 3)) < 0 ? -1 : length - 4;
	if (version < TLS_VERSION_1_3)
		return length_at(body, size, 0, 3);
	if ((length = length_at(body, size, 0, 1)) < 0)
		return -1;
	return length_at(body, size, 1 + (size_t)length, 3);
}

void
tls_request_ca_names(struct verdict_connection *c, const unsigned char *body, size_t size,
    int version)
{
	long length, type;
	size_t at = 0, end;

	c->request_cas_length = 0;
	if (version >= TLS_VERSION_1_3) {
		/* context, then the extensions */
		if ((length = length_at(body, size, 0, 1)) < 0 ||
		    (length = length_at(body, size, at = 1 + (size_t)length, 2)) < 0)
			return;
		for (at += 2, end = at + (size_t)length; at + 4 <= end && end <= size;
		    at += 4 + (size_t)length) {
			type = length_at(body, size, at, 2);
			length = length_at(body, size, at + 2, 2);
			if (length < 0)
				return;
			if (type == 47)		/* certificate_authorities */
				break;
		}
		if (at + 4 > end || end > size)
			return;
		at += 4;
	} else {
		/* certificate types, then from TLS 1.2 on signature algorithms */
		if ((length = length_at(body, size, 0, 1)) < 0)
			return;
		at = 1 + (size_t)length;
		if (version >= TLS_VERSION_1_2) {
			if ((length = length_at(body, size, at, 2)) < 0)
				return;
			at += 2 + (size_t)length;
		}
	}
	if ((length = length_at(body, size, at, 2)) < 0 || at + 2 + (size_t)length > size ||
	    (size_t)length > sizeof(c->request_cas))
		return;
	memcpy(c->request_cas, body + at + 2, (size_t)length);
	c->request_cas_length = (size_t)length;
}

long long
wire_now_ms(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Counts n bytes received, and keeps them while the head has room. */
static void
keep_head(unsigned char *head, size_t *length, size_t *received, const void *buf, size_t n)
{
	size_t keep = VERDICT_HEAD - *length;

	if (keep > n)
		keep = n;
	memcpy(head + *length, buf, keep);
	*length += keep;
	*received += n;
}

static ber_slen_t
wire_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct verdict_connection *c = (struct verdict_connection *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);

	if (c == NULL)
		return n;
	if (n > 0) {
		keep_head(c->head, &c->head_length, &c->received, buf, (size_t)n);
	} else if (n == 0 && len > 0) {
		c->closed = 1;
	} else if (n < 0 && !layer_would_block(errno) && c->read_error == 0) {
		c->read_error = errno;
	}
	if ((c->closed || c->read_error != 0) && c->ended_ms == 0)
		c->ended_ms = wire_now_ms();
	return n;
}

static ber_slen_t
wire_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct verdict_connection *c = (struct verdict_connection *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);

	if (c == NULL)
		return n;
	if (n < 0 && !layer_would_block(errno) && c->write_error == 0)
		c->write_error = errno;
	if (c->write_error != 0 && c->ended_ms == 0)
		c->ended_ms = wire_now_ms();
	return n;
}

static Sockbuf_IO wire_io = {
	layer_setup, layer_remove, layer_ctrl, wire_read, wire_write, layer_close
};

/*
 * Above TLS the answers are as libldap reads them, decrypted; before TLS
 * begins they are the wire's own, which the layer below keeps.  A read
 * that gives none here, where the one below did not and TLS needs no more,
 * is the server's close_notify.
 */
static ber_slen_t
message_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct verdict_connection *c = (struct verdict_connection *)sbiod->sbiod_pvt;
	ber_slen_t n;

	errno = 0;
	n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
	if (c == NULL || !c->tls)
		return n;
	if (n > 0) {
		keep_head(c->answer_head, &c->answer_head_length, &c->answer_received, buf, (size_t)n);
	} else if (n == 0 && len > 0 && !c->closed && !layer_would_block(errno) &&
	    ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_NEEDS_READ, NULL) == 0) {
		/* libldap's GnuTLS layer gives 0 for "again" too, and says so */
		c->tls_closed = 1;
		if (c->ended_ms == 0)
			c->ended_ms = wire_now_ms();
	}
	return n;
}

/* Each write libldap makes here is of a request, on either side of TLS. */
static ber_slen_t
message_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct verdict_connection *c = (struct verdict_connection *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);

	if (c != NULL && n > 0)
		c->request_ms = wire_now_ms();
	return n;
}

static Sockbuf_IO message_io = {
	layer_setup, layer_remove, layer_ctrl, message_read, message_write, layer_close
};

void
wire_watch(Sockbuf *sb, struct verdict_connection *c)
{
	(void)ber_sockbuf_add_io(sb, &wire_io, WIRE_LEVEL, c);
	(void)ber_sockbuf_add_io(sb, &message_io, MESSAGE_LEVEL, c);
}

void
wire_unwatch(Sockbuf *sb)
{
	(void)ber_sockbuf_remove_io(sb, &message_io, MESSAGE_LEVEL);
	(void)ber_sockbuf_remove_io(sb, &wire_io, WIRE_LEVEL);
}
