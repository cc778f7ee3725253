/* SPDX-License-Identifier: ISC */
/*
 * What libldap itself found while it tried to reach a server, recorded as
 * it happened: its error-level messages, each connection it made and what
 * crossed it, and, from its own TLS sessions, the chain the server sent,
 * each certificate the TLS library found fault with on the path it verified, the
 * server's certificate request and its alerts.  Nothing is judged here,
 * and nothing is formatted while all goes well.  The record is in its own
 * terms: the TLS library's adapter (tls_stack.h) fills it.
 */
#ifndef QUORVEL_VERDICT_H
#define QUORVEL_VERDICT_H

#include <stddef.h>
#include <time.h>

#include "ldap_compat.h"

#define VERDICT_CONNECTIONS 8
#define VERDICT_STEPS 8
#define VERDICT_CHAIN 16
#define VERDICT_LOG 2048
#define VERDICT_HEAD 512
#define VERDICT_CAS 1024
#define VERDICT_NAME 512

/* A certificate as DER, in a buffer of its own (malloc). */
struct tls_der {
	unsigned char *data;
	size_t size;
};

/* What the TLS library found wrong with a certificate of the path. */
#define TLS_FAULT_ISSUER_UNKNOWN 0x01	/* its issuer is neither trusted nor found */
#define TLS_FAULT_EXPIRED 0x02		/* it, or its issuer */
#define TLS_FAULT_NOT_YET_VALID 0x04
#define TLS_FAULT_INSECURE 0x08		/* its signature's algorithm */
#define TLS_FAULT_OTHER 0x10		/* told in the library's words */

/* A certificate on the verified path that the TLS library found fault with. */
struct verdict_step {
	struct tls_der cert;
	struct tls_der issuer;	/* the issuer it was checked against, if any */
	unsigned int faults;
	int depth;		/* 0 for the server's own, or -1 when unknown */
	char words[160];	/* the library's words for TLS_FAULT_OTHER */
	unsigned int library_status;	/* the library's own, for its adapter */
};

/*
 * What the TLS library refused in the OCSP answer the server stapled to
 * its own certificate, or in its lack: each only where the answer itself
 * shows why.
 */
#define TLS_OCSP_REVOKED 0x01		/* the answer says so, since revoked_at */
#define TLS_OCSP_OUT_OF_DATE 0x02	/* its next update, next_update, is past */
#define TLS_OCSP_OTHER_CERTIFICATE 0x04	/* it is for another certificate */
#define TLS_OCSP_SIGNER 0x08		/* signed by a responder the library does not take */
#define TLS_OCSP_MISSING 0x10		/* the certificate demands one (must-staple), none came */
#define TLS_OCSP_OTHER 0x20		/* told in the library's words */

struct verdict_ocsp {
	unsigned int faults;
	time_t revoked_at;
	time_t next_update;
	char responder[VERDICT_NAME];	/* the signer's DN as the answer names it, or empty */
	size_t responder_length;
	char words[160];	/* the library's words for TLS_OCSP_OTHER */
};

/* One connection libldap made, and what was seen on it. */
struct verdict_connection {
	char host[256];		/* as libldap named it: a host, or a socket's path */
	int port;
	int local;		/* ldapi:// */
	int ldaps;
	size_t received;
	unsigned char head[VERDICT_HEAD];	/* the first bytes received */
	size_t head_length;
	int closed;		/* the server ended the connection (a read gave none) */
	int read_error, write_error;	/* errno of a failed read or write */
	long long ended_ms;	/* when the end was first seen, or 0 */
	long long request_ms;	/* when libldap last wrote a request, or 0 */

	/* Above TLS, once it began: the server's answers as libldap read them. */
	size_t answer_received;
	unsigned char answer_head[VERDICT_HEAD];
	size_t answer_head_length;
	int tls_closed;		/* the server ended the TLS session (close_notify) */

	int tls;		/* libldap began a TLS handshake on it */
	size_t tls_from;	/* what had been received before: a StartTLS answer */
	int finished_sent, finished_received;
	int certificate_requested;	/* the server sent a CertificateRequest */
	unsigned char request_cas[VERDICT_CAS];	/* the CA names of the request, as TLS writes them */
	size_t request_cas_length;
	int certificate_answered;	/* a Certificate message of ours left for the server */
	int certificate_sent;	/* and it held a certificate */
	int alert;		/* a fatal alert the server sent (its number), or -1 */
	int tls_failed;		/* libldap gave up the TLS start (it said so) */
	long long added_ms;	/* when libldap had connected */
	long long tls_bound_ms;	/* LDAPNETWORK_TIMEOUT for the handshake, or 0 */
	int tls_timeout_s;
	int tls_timed_out;	/* the handshake was ended at that bound, by libldap or by quorvel */
	char tls_words[256];	/* the TLS library's words, as libldap reported them */
	struct tls_der chain[VERDICT_CHAIN];	/* as the server sent it */
	unsigned int chain_length;
	struct verdict_step steps[VERDICT_STEPS];
	unsigned int step_count;
	int verify_failed;	/* the library refused the chain, or its OCSP answer */
	struct verdict_ocsp ocsp;

	char log[VERDICT_LOG];	/* libldap's error-level messages on it */
	void *session;		/* libldap's TLS session while it lives */
	void *sockbuf;
};

struct verdict {
	struct verdict_connection connections[VERDICT_CONNECTIONS];
	int connection_count;
	char log[VERDICT_LOG];	/* every error-level message of libldap */
};

/*
 * Starts recording for ld: call once, before the first request.  Where
 * something cannot be set up, the failure reports simply know less.
 */
void verdict_watch(LDAP *ld);

/*
 * Reads what the server sent that libldap left unread on the connection
 * it gave up, where that can tell why: an alert that came before a reset.
 * Call once libldap has failed, before the record is judged.
 */
void verdict_settle(void);

/* What has been recorded so far. */
const struct verdict *verdict_get(void);

/* The line of a recorded log that starts with prefix, or null. */
const char *verdict_logged(const char *log, const char *prefix);

#endif
