/* SPDX-License-Identifier: ISC */
/*
 * The one seam to the TLS library libldap was built with: one table per
 * library, the build taking libldap's own.  A null slot is what that
 * library has not, so the rules know they lack the fact.  Nothing outside
 * the adapters names a library.
 */
#ifndef QUORVEL_TLS_H
#define QUORVEL_TLS_H

#include <stddef.h>

#include "record.h"

struct tls_library {
	/* As libldap tells it (LDAP_OPT_X_TLS_PACKAGE). */
	const char *name;

	/* libldap is about to start TLS on c with its own session. */
	void (*started)(struct connection *c);

	/* Its session still alive; whether libldap's words tell anything. */
	int (*failed)(struct connection *c, const char *words);

	/*
	 * A read above TLS on c failed with code, the library's own: an alert
	 * is read at once.  Null where the library hands alerts over itself.
	 */
	void (*read_failed)(struct connection *c, long code);

	/* 0 when unreadable. */
	int (*read_certificate)(const unsigned char *der, size_t size, struct cert_facts *facts);

	/* A DER DistinguishedName in RFC 4514's form, as the facts' DNs are. */
	int (*name_text)(const unsigned char *der, size_t size, struct fact_text *text);

	/* Whether signer's key verifies the signature of crt, whatever the names say. */
	int (*signed_by)(const struct cert_facts *crt, const struct cert_facts *signer);

	/*
	 * Whether the library takes the subject of issuer for the name of
	 * crt's issuer, as it compares names when it builds the path.  Null
	 * where that is their text, as the facts hold it.
	 */
	int (*same_issuer_name)(const struct cert_facts *crt, const struct cert_facts *issuer);

	/* As libldap's library takes them; free() each of ders.  How many. */
	unsigned int (*load_pem)(const char *path, unsigned char **ders, size_t *sizes,
	    unsigned int max);

	/* The library's words in out.  Null where libldap never reads that file. */
	int (*crl_refused)(const char *path, char *out, size_t size);

	/* Where libldap is given no CA.  Null where it then trusts nothing. */
	void (*default_trust)(char *out, size_t size);

	/* The name of a TLS alert (RFC 8446's number), in the library's words, or null where it has none. */
	const char *(*alert_name)(int alert);

	/*
	 * Whether crt's authority key identifier is the SHA-1 of ca's key (RFC
	 * 5280's first method), for a CA without a subject key identifier.
	 * Null where that is not looked at.
	 */
	int (*names_key)(const struct cert_facts *crt, const struct cert_facts *ca);
};

extern const struct tls_library tls_library;

unsigned char *der_copy(const void *der, size_t size);

/* Facts read with read the first time the DER is met; -1 when there is no room. */
int cert_slot(struct tls_part *t, const unsigned char *der, size_t size,
    int (*read)(const unsigned char *, size_t, struct cert_facts *));

/* Keeps length bytes of a text, whole, in place of what it held; present unless memory ran out. */
void fact_set(struct fact_text *text, const void *bytes, size_t length);

void fact_free(struct fact_text *text);

void cert_facts_release(struct cert_facts *facts);

/* notBefore and notAfter as the DER writes them, which a time_t cannot always hold. */
void cert_der_dates(struct cert_facts *facts);

int fact_same(const struct fact_text *a, const struct fact_text *b);

typedef int (*issuer_name_match)(const struct cert_facts *crt, const struct cert_facts *issuer);

/* Whether issuer bears the name of crt's issuer, by same_name, or by text where it is null. */
int cert_issuer_named(const struct cert_facts *crt, const struct cert_facts *issuer,
    issuer_name_match same_name);

/* By name, and by key identifier where both have one; -1 for none. */
void cert_sent_issuers(const struct tls_part *t, issuer_name_match same_name, int *sent_issuers);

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

void handshake_alert(struct handshake_part *h, int alert);

#endif
