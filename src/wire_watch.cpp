/* SPDX-License-Identifier: ISC */
#include "wire_watch.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

/* Below TLS, above the socket: the bytes as they cross the wire. */
#define WIRE_LEVEL (LBER_SBIOD_LEVEL_PROVIDER + 5)
/* Above TLS, where libldap writes its requests and reads the answers. */
#define MESSAGE_LEVEL (LBER_SBIOD_LEVEL_TRANSPORT + 5)

static struct {
	long long answer_bound_ms, network_bound_ms;	/* -1 for none */
	struct watched_connection connections[WIRE_CONNECTIONS];
	int count;
	struct watched_connection spare;	/* each connection past those kept */
	struct watched_connection *latest;
	const struct wire_observer *observer;
} watch;

static int
would_block(int error)
{
	return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

/* A new wait on a connection; where its TLS record stands is kept. */
static void
begin_wait(struct bounded_wait *w, enum wait_stage stage, long long bound_ms)
{
	long long seconds;

	w->stage = stage;
	w->bound_ms = bound_ms;
	w->deadline_ms = bound_ms >= 0 ? wire_now_ms() + bound_ms : 0;
	seconds = bound_ms >= 0 ? (bound_ms + 999) / 1000 : 0;
	w->seconds = seconds > INT_MAX ? INT_MAX : (int)seconds;
	w->ended_here = 0;
	w->messages = 0;
	w->bytes = w->arrivals = w->largest = w->answer_bytes = 0;
	w->records = 0;
}

/* Counts the TLS records that n bytes begin, and where the last stands. */
static void
follow_records(struct bounded_wait *w, const unsigned char *bytes, size_t n)
{
	size_t take;

	while (n > 0) {
		if (w->record_left > 0) {
			take = n < w->record_left ? n : w->record_left;
			w->record_left -= take;
			bytes += take;
			n -= take;
			continue;
		}
		if (w->header_length == 0)
			w->records++;
		w->header[w->header_length++] = *bytes++;
		n--;
		if (w->header_length == sizeof(w->header)) {
			w->record_left = (size_t)w->header[3] << 8 | w->header[4];
			w->header_length = 0;
		}
	}
}

/*
 * Whether the socket is ready for events before the wait's deadline.  At
 * the deadline the wait is over, and stays over until the next one.
 */
static int
ready_in_time(Sockbuf_IO_Desc *sbiod, struct bounded_wait *w, short events)
{
	struct pollfd pfd = { -1, events, 0 };
	long long left;
	int n = 0;

	if (ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_GET_FD, &pfd.fd) != 1 || pfd.fd < 0)
		return 1;
	while ((left = w->deadline_ms - wire_now_ms()) > 0 &&
	    (n = poll(&pfd, 1, left > INT_MAX ? INT_MAX : (int)left)) == -1 && errno == EINTR)
		;
	if (left > 0 && n != 0)
		return 1;
	w->ended_here = 1;
	return 0;
}

static void
keep_head(unsigned char *head, size_t *length, size_t *received, const void *buf, size_t n)
{
	size_t keep = WIRE_HEAD - *length;

	if (keep > n)
		keep = n;
	memcpy(head + *length, buf, keep);
	*length += keep;
	*received += n;
}

/*
 * libldap checks its bound only between reads, and a read for the rest of
 * a message or record blocks until it comes.  So the wait happens here: a
 * handshake past its bound fails, and an answer's wait ends as "again",
 * which libldap then times out as its own.  libldap 2.6 checks
 * LDAPNETWORK_TIMEOUT only between the TLS library's calls, which never
 * return while we wait, so the bound is always this one.
 */
static ber_slen_t
wire_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct watched_connection *c = (struct watched_connection *)sbiod->sbiod_pvt;
	struct bounded_wait *w = &c->wait;
	ber_slen_t n;

	if (w->bound_ms >= 0 && !ready_in_time(sbiod, w, POLLIN)) {
		errno = w->stage == WAIT_HANDSHAKE ? ETIMEDOUT : EAGAIN;
		return -1;
	}
	n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
	if (n > 0) {
		keep_head(c->wire.head, &c->wire.head_length, &c->wire.received, buf, (size_t)n);
		w->bytes += (size_t)n;
		w->arrivals++;
		if ((size_t)n > w->largest)
			w->largest = (size_t)n;
		if (w->tls)
			follow_records(w, (const unsigned char *)buf, (size_t)n);
	} else if (n == 0 && len > 0) {
		c->wire.closed = 1;
	} else if (n < 0 && !would_block(errno) && c->wire.read_error == 0) {
		c->wire.read_error = errno;
	}
	if ((c->wire.closed || c->wire.read_error != 0) && c->wire.ended_ms == 0)
		c->wire.ended_ms = wire_now_ms();
	return n;
}

/*
 * libldap 2.5 runs a handshake under LDAPNETWORK_TIMEOUT on a
 * non-blocking socket and calls it again at once whenever a write would
 * block: the wait for the socket happens here, up to the bound.
 */
static ber_slen_t
wire_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct watched_connection *c = (struct watched_connection *)sbiod->sbiod_pvt;
	struct bounded_wait *w = &c->wait;
	ber_slen_t n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);

	if (n < 0 && would_block(errno) && w->stage == WAIT_HANDSHAKE && w->bound_ms >= 0) {
		if (!ready_in_time(sbiod, w, POLLOUT)) {
			errno = ETIMEDOUT;
			return -1;
		}
		n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
	}
	if (n < 0 && !would_block(errno) && c->wire.write_error == 0)
		c->wire.write_error = errno;
	if (c->wire.write_error != 0 && c->wire.ended_ms == 0)
		c->wire.ended_ms = wire_now_ms();
	return n;
}

/* A new reply: the answer to a request just written, or what follows a TLS start. */
static void
begin_reply(struct watched_connection *c)
{
	c->wire.reply_received = c->wire.reply_head_length = c->wire.reply_rest = 0;
	c->wire.reply_messages = 0;
	memset(&c->frame, 0, sizeof(c->frame));
}

/*
 * A read that gives none here, where the one below did not and TLS needs
 * no more, is the server's close_notify.  A failed read may carry the TLS
 * library's own code, which only the observer reads.
 */
static ber_slen_t
message_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct watched_connection *c = (struct watched_connection *)sbiod->sbiod_pvt;
	ber_slen_t n;

	errno = 0;
	n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
	if (n > 0) {
		c->wait.answer_bytes += (size_t)n;
		keep_head(c->wire.reply_head, &c->wire.reply_head_length, &c->wire.reply_received, buf,
		    (size_t)n);
		message_frame_follow(&c->frame, (const unsigned char *)buf, (size_t)n, &c->wire.reply_messages,
		    &c->wire.reply_rest);
	}
	if (!c->wait.tls || n > 0)
		return n;
	if (n == 0 && len > 0 && !c->wire.closed && !would_block(errno) &&
	    ber_sockbuf_ctrl(sbiod->sbiod_sb, LBER_SB_OPT_NEEDS_READ, NULL) == 0) {
		/* libldap's GnuTLS layer gives 0 for "again" too, and says so */
		c->wire.tls_closed = 1;
		if (c->wire.ended_ms == 0)
			c->wire.ended_ms = wire_now_ms();
	} else if (n < 0 && watch.observer != NULL && watch.observer->read_failed != NULL) {
		watch.observer->read_failed(c, c->observed, n);
	}
	return n;
}

/*
 * Each write libldap makes here is of a request: the wait for its answer
 * begins.
 */
static ber_slen_t
message_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct watched_connection *c = (struct watched_connection *)sbiod->sbiod_pvt;
	ber_slen_t n;

	errno = 0;
	n = LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
	if (n > 0) {
		c->wire.request_ms = wire_now_ms();
		c->wire.request_failed = 0;
		begin_wait(&c->wait, WAIT_ANSWER, watch.answer_bound_ms);
		begin_reply(c);
	} else if (n < 0 && !would_block(errno)) {
		c->wire.request_failed = 1;
		begin_reply(c);	/* nothing is an answer to it */
	}
	return n;
}

/* The layers' record is the argument they are added with; they pass every control down. */
static int
layer_setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
	sbiod->sbiod_pvt = arg;
	return 0;
}

static int
layer_remove(Sockbuf_IO_Desc *sbiod)
{
	sbiod->sbiod_pvt = NULL;
	return 0;
}

static int
layer_ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *arg)
{
	return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
}

/* The socket's own layer closes it. */
static int
layer_close(Sockbuf_IO_Desc *sbiod)
{
	(void)sbiod;
	return 0;
}

static Sockbuf_IO wire_io = {
	layer_setup, layer_remove, layer_ctrl, wire_read, wire_write, layer_close
};

static Sockbuf_IO message_io = {
	layer_setup, layer_remove, layer_ctrl, message_read, message_write, layer_close
};

static int
connection_added(LDAP *ld, Sockbuf *sb, LDAPURLDesc *srv, struct sockaddr *addr,
    struct ldap_conncb *ctx)
{
	struct watched_connection *c;

	(void)ld;
	(void)addr;
	(void)ctx;
	c = watch.count < WIRE_CONNECTIONS ? &watch.connections[watch.count++] : &watch.spare;
	memset(c, 0, sizeof(*c));
	begin_wait(&c->wait, WAIT_NONE, -1);
	c->sockbuf = sb;
	watch.latest = c;
	(void)ber_sockbuf_add_io(sb, &wire_io, WIRE_LEVEL, c);
	(void)ber_sockbuf_add_io(sb, &message_io, MESSAGE_LEVEL, c);
	if (watch.observer != NULL && watch.observer->added != NULL)
		c->observed = watch.observer->added(c, srv);
	return 0;
}

/*
 * libldap tries the next host of a list on the same socket buffer: what
 * is seen there from now on is of another connection.
 */
static void
connection_deleted(LDAP *ld, Sockbuf *sb, struct ldap_conncb *ctx)
{
	struct watched_connection *c = watch.latest;
	int i;

	(void)ld;
	(void)ctx;
	for (i = watch.count - 1; sb != NULL && c != NULL && c->sockbuf != sb && i >= 0; i--)
		c = &watch.connections[i];
	if (sb == NULL || c == NULL || c->sockbuf != sb)
		return;
	if (watch.observer != NULL && watch.observer->deleted != NULL)
		watch.observer->deleted(c, c->observed);
	(void)ber_sockbuf_remove_io(sb, &message_io, MESSAGE_LEVEL);
	(void)ber_sockbuf_remove_io(sb, &wire_io, WIRE_LEVEL);
	c->sockbuf = NULL;
}

/* libldap calls this with its own session just before each handshake, on the latest connection. */
static int
tls_starting(LDAP *ld, void *ssl, void *ctx, void *arg)
{
	struct watched_connection *c = watch.latest;

	(void)ld;
	(void)ctx;
	(void)arg;
	if (c == NULL)
		return 0;
	c->tls_from = c->wire.received;
	/* The request before TLS (StartTLS) is answered: what comes now is TLS's. */
	c->wire.request_ms = 0;
	c->wire.request_failed = 0;
	begin_reply(c);
	c->wait.tls = 1;
	c->wait.header_length = 0;
	c->wait.record_left = 0;
	begin_wait(&c->wait, WAIT_HANDSHAKE, watch.network_bound_ms);
	if (ssl != NULL && watch.observer != NULL && watch.observer->tls_starting != NULL)
		watch.observer->tls_starting(c, c->observed, ssl);
	return 0;
}

int
wire_watch_session(LDAP *ld, long long answer_bound_ms, long long network_bound_ms)
{
	static struct ldap_conncb callbacks = { connection_added, connection_deleted, NULL };

	watch.answer_bound_ms = answer_bound_ms;
	watch.network_bound_ms = network_bound_ms;
	if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &callbacks) != LDAP_OPT_SUCCESS)
		return 0;
	(void)ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB, (void *)tls_starting);
	return 1;
}

void
wire_watch_observe(const struct wire_observer *observer)
{
	watch.observer = observer;
}

struct watched_connection *
wire_watch_latest(void)
{
	return watch.latest;
}

void
wire_watch_next_message(int messages)
{
	struct watched_connection *c = watch.latest;

	if (c == NULL || c->wait.stage != WAIT_ANSWER)
		return;
	begin_wait(&c->wait, WAIT_ANSWER, watch.answer_bound_ms);
	c->wait.messages = messages;
}

/*
 * The TLS library stops reading at the first record header it cannot take;
 * what the server sent after it is still on the socket.
 */
void
wire_watch_peek_rest(void)
{
	struct watched_connection *c = watch.latest;
	struct wire_part *w;
	ber_socket_t fd = -1;
	ssize_t n;

	if (c == NULL || c->sockbuf == NULL)
		return;
	w = &c->wire;
	if (w->head_length != w->received || w->head_length == WIRE_HEAD ||
	    ber_sockbuf_ctrl(c->sockbuf, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0)
		return;
	n = recv(fd, w->head + w->head_length, WIRE_HEAD - w->head_length, MSG_PEEK | MSG_DONTWAIT);
	if (n > 0)
		w->head_length += (size_t)n;
}
