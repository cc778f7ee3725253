/* SPDX-License-Identifier: ISC */
/*
 * The record of what libldap met on each connection it made.  It is in
 * parts, and each part has one writer: the session's callbacks
 * (watch.cpp), the wire's watcher (wire_watch.cpp, copied in once at the
 * failure), the handshake reader (handshake.cpp), the TLS adapter
 * (tls_*.cpp), and for the lookups and connects libldap keeps nowhere,
 * our getaddrinfo and connect in front of the C library's (resolver.cpp,
 * connects.cpp).  Anyone may read any part.
 */
#ifndef QUORVEL_RECORD_H
#define QUORVEL_RECORD_H

#include <sys/socket.h>

#include <stddef.h>
#include <time.h>

#include <lber.h>

#include "wire_watch.h"

#define RECORD_CONNECTIONS WIRE_CONNECTIONS
#define RECORD_CERTS 24		/* distinct certificates of one connection */
#define RECORD_CHAIN 16
#define RECORD_STEPS 8
#define RECORD_CAS 1024
#define RECORD_LOG 2048

#define MAX_HOSTS 16

#define FACT_NAMES 16

/* The kinds of subjectAltName libldap compares. */
#define NAME_DNS 1
#define NAME_IP 2

/* Kept whole, bytes as they are (ber_memalloc, a zero byte after them). */
struct fact_text {
	struct berval bv;
	int present;
};

/* Filled once by the adapter. */
struct cert_facts {
	unsigned char *der;	/* malloc */
	size_t der_size;
	struct fact_text subject, issuer;	/* DNs in RFC 4514's form, as the library writes them */
	struct fact_text names[FACT_NAMES];	/* in the certificate's order */
	int name_kinds[FACT_NAMES];		/* NAME_DNS, NAME_IP or 0 for another */
	unsigned int name_count;
	struct fact_text last_cn;
	char not_before[32], not_after[32];	/* as the DER writes them, or empty */
	time_t not_before_time, not_after_time;
	char signature[64];	/* in the library's name */
	struct fact_text authority_key_id, subject_key_id;
	int self_signed;	/* by its own name and its own key */
	char key_refused[80];	/* why the library takes its key for insecure; or empty */
	int signature_insecure;	/* its signature's algorithm is not secure for a certificate */
	int no_cert_sign;	/* a keyUsage without keyCertSign */
	int odd_critical;	/* a critical extension beyond those every library reads */
};

/* What the TLS library found wrong with a certificate of the path. */
#define FAULT_ISSUER_UNKNOWN 0x01	/* its issuer is neither trusted nor found */
#define FAULT_EXPIRED 0x02		/* it, or its issuer */
#define FAULT_NOT_YET_VALID 0x04
#define FAULT_INSECURE 0x08		/* an algorithm of it or its issuer, as insecure says */
#define FAULT_OTHER 0x10		/* told in the library's words */
#define FAULT_ISSUERS 0x20		/* its issuer's, told in the library's words */
#define FAULT_EITHER 0x40		/* its own or its issuer's: the library's words on both */

/* What is insecure, where the library tells it apart; none is the signature. */
#define INSECURE_SIGNATURE 0x1
#define INSECURE_KEY 0x2
#define INSECURE_ISSUER_KEY 0x4

struct path_step {
	int cert, issuer;	/* certificates of the connection, or -1 */
	unsigned int faults;
	int depth;		/* 0 for the server's own, or -1 when unknown */
	char words[160];	/* the library's words for FAULT_OTHER */
	char issuer_words[160];	/* for FAULT_ISSUERS */
	char either_words[160];	/* for FAULT_EITHER */
	unsigned int insecure;	/* INSECURE_... */
	unsigned int library_status;
};

#define OCSP_REVOKED 0x01		/* since revoked_at */
#define OCSP_OUT_OF_DATE 0x02		/* its next update is past */
#define OCSP_OTHER_CERTIFICATE 0x04
#define OCSP_SIGNER 0x08		/* a responder the library does not take */
#define OCSP_MISSING 0x10		/* a must-staple certificate, and none came */
#define OCSP_OTHER 0x20			/* told in the library's words */

struct ocsp_facts {
	unsigned int faults;
	time_t revoked_at, next_update;
	struct fact_text responder;
	char words[160];
};

/* Written by watch.cpp: the connection as libldap made it. */
struct session_part {
	char host[256];		/* as libldap named it: a host, or a socket's path */
	int port, local, ldaps;
	long long added_ms;
	int tls;		/* libldap began a TLS handshake on it */
	size_t tls_from;	/* what had been received before: a StartTLS answer */
	int tls_failed;		/* libldap gave up the TLS start (it said so) */
	void *tls_session;	/* libldap's own, while it lives */
	char tls_words[256];	/* the TLS library's words, where they tell */
	int bound_hit;		/* the handshake ended at LDAPNETWORK_TIMEOUT */
	void *sockbuf;
	char log[RECORD_LOG];	/* libldap's error-level messages on it */
};

/* Written by handshake.cpp, from what the adapter hands it. */
struct handshake_part {
	int finished_sent, finished_received;
	int certificate_requested;
	unsigned char request_cas[RECORD_CAS];	/* as TLS writes them */
	size_t request_cas_length;
	int certificate_answered;	/* a Certificate message of ours left */
	int certificate_sent;		/* and it held a certificate */
	int alert;		/* a fatal alert the server sent, or -1 */
};

/* Where the TLS library's verification failed before any verdict on the chain. */
struct unverified_facts {
	char words[160];	/* empty where the library gave a verdict */
	unsigned int sent;	/* the certificates the server sent, however many */
	unsigned int most;	/* the most the library verifies, where more were sent; else 0 */
	int unread;		/* the place in what was sent of one it cannot read (0 its own), or -1 */
	struct fact_text subject;
	int version;		/* as it writes it, 1 for v1; 0 unknown */
	int extensions;
	char outer[64], inner[64];	/* its signature's algorithm outside and in the signed part, where they differ */
};

/* Written by the TLS library's adapter. */
struct tls_part {
	struct cert_facts *certs;	/* room for RECORD_CERTS, made with the first (cert_slot) */
	unsigned int cert_count;
	int chain[RECORD_CHAIN];	/* as the server sent it, its own first */
	unsigned int chain_length;
	struct path_step steps[RECORD_STEPS];
	unsigned int step_count;
	int verify_failed;	/* the library refused the chain, or its OCSP answer */
	struct ocsp_facts ocsp;
	struct unverified_facts unverified;
};

struct connection {
	struct session_part session;
	struct wire_part wire;
	struct handshake_part handshake;
	struct tls_part tls;
};

/* A lookup for each host told, and libldap's own of this machine's name. */
#define RECORD_LOOKUPS (MAX_HOSTS + 4)
#define LOOKUP_ADDRESSES 8

struct lookup {
	char host[1025];
	char service[16];
	int rc;
	int error;		/* errno, for EAI_SYSTEM */
	struct sockaddr_storage addresses[LOOKUP_ADDRESSES];	/* in libldap's order */
	socklen_t lengths[LOOKUP_ADDRESSES];
	int count;
	long long asked_ms, answered_ms;	/* libldap's wait for a host begins at the answer */
};

/* Written by resolver.cpp: libldap's own lookups, which it does not keep. */
struct lookup_part {
	long long started_ms;	/* when recording began, before libldap's first request */
	struct lookup answers[RECORD_LOOKUPS];
	int count;
};

#define RECORD_CONNECTS (MAX_HOSTS * LOOKUP_ADDRESSES)

struct connect_try {
	struct sockaddr_storage address;	/* an address and port, or a local socket's path */
	socklen_t length;
	int fd;
	int error;		/* an errno, 0 for a connection, or EINPROGRESS while it waits */
	int awaits_read;	/* libldap found it failed, and reads the error next */
	long long started_ms, ended_ms;	/* ended_ms is 0 while it waits */
};

/* Written by connects.cpp: libldap's own connects, which it does not keep. */
struct connect_part {
	struct connect_try tries[RECORD_CONNECTS];
	int count;
};

/* calloc; null when memory runs out. */
struct connection *connection_new(void);

void connection_free(struct connection *c);

struct record {
	struct connection *connections[RECORD_CONNECTIONS];	/* each of connection_new */
	int connection_count;
	struct connection *current;	/* being set up or used, or null */
	int forward_log;	/* the user asked libldap for its debug output */
	char log[RECORD_LOG];	/* every error-level message of libldap */
	struct lookup_part lookups;
	struct connect_part connects;
};

static inline int
handshake_done(const struct connection *c)
{
	return c->handshake.finished_sent && c->handshake.finished_received;
}

/* The watcher's clock: every time the record keeps is on it. */
static inline long long
record_now_ms(void)
{
	return wire_now_ms();
}

#endif
