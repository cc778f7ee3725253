/* SPDX-License-Identifier: ISC */
#include "watch.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "sockbuf_layer.h"
#include "tls.h"

/* Below TLS, above the socket: the bytes as they cross the wire. */
#define WIRE_LEVEL (LBER_SBIOD_LEVEL_PROVIDER + 5)
/* Above TLS, where libldap reads and writes its messages. */
#define MESSAGE_LEVEL (LBER_SBIOD_LEVEL_TRANSPORT + 5)

/* Counts n bytes received, and keeps them while the head has room. */
static void
keep_head(unsigned char *head, size_t *length, size_t *received, const void *buf, size_t n)
{
	size_t keep = RECORD_HEAD - *length;

	if (keep > n)
		keep = n;
	memcpy(head + *length, buf, keep);
	*length += keep;
	*received += n;
}

static ber_slen_t
wire_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct connection *c = (struct connection *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);

	if (c == NULL)
		return n;
	if (n > 0) {
		keep_head(c->wire.head, &c->wire.head_length, &c->wire.received, buf, (size_t)n);
	} else if (n == 0 && len > 0) {
		c->wire.closed = 1;
	} else if (n < 0 && !layer_would_block(errno) && c->wire.read_error == 0) {
		c->wire.read_error = errno;
	}
	if ((c->wire.closed || c->wire.read_error != 0) && c->wire.ended_ms == 0)
		c->wire.ended_ms = record_now_ms();
	return n;
}

static ber_slen_t
wire_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct connection *c = (struct connection *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);

	if (c == NULL)
		return n;
	if (n < 0 && !layer_would_block(errno) && c->wire.write_error == 0)
		c->wire.write_error = errno;
	if (c->wire.write_error != 0 && c->wire.ended_ms == 0)
		c->wire.ended_ms = record_now_ms();
	return n;
}

static Sockbuf_IO wire_io = {
	layer_setup, layer_remove, layer_ctrl, wire_read, wire_write, layer_close
};

/*
 * Above TLS the answers are as libldap reads them, decrypted; before TLS
 * begins they are the wire's own, which the layer below keeps.  A read
 * that gives none here, where the one below did not and TLS needs no more,
 * is the server's close_notify.  A read that fails here may fail with the
 * TLS library's own code, which only the adapter reads.
 */
static ber_slen_t
message_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct connection *c = (struct connection *)sbiod->sbiod_pvt;
	ber_slen_t n;

	errno = 0;
	n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
	if (c == NULL || !c->session.tls)
		return n;
	if (n > 0) {
		keep_head(c->wire.answer_head, &c->wire.answer_head_length, &c->wire.answer_received, buf, (size_t)n);
	} else if (n == 0 && len > 0 && !c->wire.closed && !layer_would_block(errno) &&
	    ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_NEEDS_READ, NULL) == 0) {
		/* libldap's GnuTLS layer gives 0 for "again" too, and says so */
		c->wire.tls_closed = 1;
		if (c->wire.ended_ms == 0)
			c->wire.ended_ms = record_now_ms();
	} else if (n < 0 && c->session.tls_session != NULL && tls_library.read_failed != NULL) {
		tls_library.read_failed(c, n);
	}
	return n;
}

/* Each write libldap makes here is of a request, on either side of TLS. */
static ber_slen_t
message_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct connection *c = (struct connection *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);

	if (c != NULL && n > 0)
		c->wire.request_ms = record_now_ms();
	return n;
}

static Sockbuf_IO message_io = {
	layer_setup, layer_remove, layer_ctrl, message_read, message_write, layer_close
};

void
wire_watch(Sockbuf *sb, struct connection *c)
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

/*
 * The TLS library stops reading at the first record header it cannot take;
 * what the server sent after it is still on the socket, and is looked at,
 * not taken.
 */
void
wire_peek_rest(struct connection *c)
{
	struct wire_part *w = &c->wire;
	ber_socket_t fd = -1;
	ssize_t n;

	if (c->session.sockbuf == NULL || w->head_length != w->received ||
	    w->head_length == RECORD_HEAD ||
	    ber_sockbuf_ctrl((Sockbuf *)c->session.sockbuf, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0)
		return;
	n = recv(fd, w->head + w->head_length, RECORD_HEAD - w->head_length, MSG_PEEK | MSG_DONTWAIT);
	if (n > 0)
		w->head_length += (size_t)n;
}
