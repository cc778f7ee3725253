/* SPDX-License-Identifier: ISC */
/*
 * What libldap itself found while it tried to reach a server, recorded as
 * it happened: its error-level messages, each connection it made and what
 * crossed it, and, from its own TLS sessions, the chain the server sent,
 * each certificate GnuTLS found fault with on the path it verified, the
 * server's certificate request and its alerts.  Nothing is judged here,
 * and nothing is formatted while all goes well.
 */
#ifndef QUORVEL_VERDICT_H
#define QUORVEL_VERDICT_H

#include <stddef.h>

#include <gnutls/gnutls.h>

#include "ldap_compat.h"

#define VERDICT_CONNECTIONS 8
#define VERDICT_STEPS 8
#define VERDICT_CHAIN 16
#define VERDICT_LOG 2048
#define VERDICT_HEAD 512

/* A certificate on the verified path that GnuTLS found fault with. */
struct verdict_step {
	gnutls_datum_t cert;	/* DER */
	gnutls_datum_t issuer;	/* DER of the issuer it was checked against, if any */
	unsigned int status;	/* GnuTLS's verification output */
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

	int tls;		/* libldap began a TLS handshake on it */
	int finished_sent, finished_received;
	int certificate_requested;	/* the server sent a CertificateRequest */
	int alert;		/* a fatal alert the server sent, or -1 */
	int tls_failed;		/* libldap gave up the TLS start (it said so) */
	long long tls_deadline_ms;	/* when LDAPNETWORK_TIMEOUT ends the handshake, or 0 */
	int tls_timeout_s;
	int tls_timed_out;	/* the handshake was ended at that deadline */
	char tls_words[256];	/* GnuTLS's words, as libldap reported them */
	gnutls_datum_t chain[VERDICT_CHAIN];	/* as the server sent it, DER */
	unsigned int chain_length;
	struct verdict_step steps[VERDICT_STEPS];
	unsigned int step_count;
	unsigned int verify_status;	/* what libldap's verification of the chain returned */

	char log[VERDICT_LOG];	/* libldap's error-level messages on it */
	void *session;		/* libldap's GnuTLS session while it lives */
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

/* What has been recorded so far. */
const struct verdict *verdict_get(void);

#endif
