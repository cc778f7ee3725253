/* SPDX-License-Identifier: ISC */
/*
 * The one watcher of each connection libldap makes: a sockbuf layer below
 * TLS and one above.  It keeps what crossed each connection and when, and
 * ends a wait at the session's bound.
 */
#ifndef QUORVEL_WIRE_WATCH_H
#define QUORVEL_WIRE_WATCH_H

#include <stddef.h>
#include <time.h>

#include "ldap_compat.h"
#include "message_frame.h"

/* The first bytes kept of what came, below TLS and above. */
#define WIRE_HEAD 512
/* The connections kept; those past them are watched, not kept. */
#define WIRE_CONNECTIONS 8

/* A monotonic clock in milliseconds: every time the watcher keeps is on it. */
static inline long long
wire_now_ms(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

struct wire_part {
	/* Below TLS: the bytes as they crossed the wire, and how it ended. */
	size_t received;
	unsigned char head[WIRE_HEAD];
	size_t head_length;
	int closed;		/* a read gave none */
	int read_error, write_error;	/* the first errno a read, a write got */
	long long ended_ms;
	/* The last request: when it went (0 before the first, and again where TLS begins). */
	long long request_ms;
	int request_failed;	/* libldap's write of it failed */
	/*
	 * Above TLS, as libldap read it: the answer to the last request, from
	 * its first byte (a TLS start ends the answer before it).
	 */
	size_t reply_received;
	unsigned char reply_head[WIRE_HEAD];
	size_t reply_head_length;
	unsigned int reply_messages;	/* LDAP messages of it read whole */
	size_t reply_rest;	/* bytes read of the message after them */
	int tls_closed;		/* the server's close_notify */
};

enum wait_stage {
	WAIT_NONE,
	WAIT_HANDSHAKE,		/* the TLS handshake, under LDAPNETWORK_TIMEOUT */
	WAIT_ANSWER,		/* an answer to a request, under LDAPTIMEOUT */
};

/* The last wait of a connection, and what came during it. */
struct bounded_wait {
	enum wait_stage stage;
	long long bound_ms;	/* -1 for none */
	long long deadline_ms;
	int seconds;		/* rounded up */
	int ended_here;		/* a read was refused at the deadline */
	int tls;		/* TLS had begun on the connection */
	int messages;		/* messages of the search's answer read before it */

	/* Below TLS, since the wait began. */
	size_t bytes;
	size_t arrivals;	/* reads that got some */
	size_t largest;		/* the most one read got */
	unsigned int records;	/* TLS records begun */
	/* Across waits: where the TLS record being received stands. */
	unsigned char header[5];
	size_t header_length;
	size_t record_left;

	/* Above TLS, since the wait began: the answer as libldap read it. */
	size_t answer_bytes;
};

struct watched_connection {
	struct wire_part wire;
	struct bounded_wait wait;
	struct message_frame frame;	/* of the reply to the last request */
	size_t tls_from;	/* what had been received when TLS began */
	Sockbuf *sockbuf;	/* while libldap has the connection */
	void *observed;		/* what the observer's added gave for it */
};

/* Each is called while libldap still has the connection and its TLS session. */
struct wire_observer {
	void *(*added)(const struct watched_connection *w, const LDAPURLDesc *server);
	void (*deleted)(const struct watched_connection *w, void *observed);
	void (*tls_starting)(const struct watched_connection *w, void *observed, void *session);
	/* A read above TLS failed with code, maybe the TLS library's own. */
	void (*read_failed)(const struct watched_connection *w, void *observed, long code);
};

/* Bounds -1 for none.  Once, before the first request; 0 where libldap takes no callback. */
int wire_watch_session(LDAP *ld, long long answer_bound_ms, long long network_bound_ms);

void wire_watch_observe(const struct wire_observer *observer);

struct watched_connection *wire_watch_latest(void);

/*
 * Each message of the search's answer is a wait of its own, as libldap
 * times each call for one; messages is how many came before it.
 */
void wire_watch_next_message(int messages);

/* Peeks at what the TLS library left on the socket. */
void wire_watch_peek_rest(void);

#endif
