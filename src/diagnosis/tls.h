/* SPDX-License-Identifier: ISC */
/*
 * The one seam to the TLS library libldap was built with: a table of what
 * the library does for the record, one per library (tls_gnutls*.cpp,
 * tls_openssl*.cpp; the build takes libldap's own).  A null slot is what
 * that library has not: the rules then know it lacks the fact.  Nothing
 * outside the adapters names a library.
 */
#ifndef QUORVEL_TLS_H
#define QUORVEL_TLS_H

#include <stddef.h>

#include "record.h"

struct tls_library {
	/* The library's name as libldap tells it (LDAP_OPT_X_TLS_PACKAGE). */
	const char *name;

	/* libldap is about to start TLS on c with its own session ssl. */
	void (*started)(struct connection *c, void *ssl);

	/*
	 * libldap has just refused the TLS start on c, its session still
	 * alive: what the session knows is read now.  Whether words, the
	 * library's as libldap reported them, tell anything.
	 */
	int (*failed)(struct connection *c, const char *words);

	/* libldap is done with the session of c, or about to be. */
	void (*ended)(struct connection *c);

	/* The facts of the certificate of DER into *facts; 0 when unreadable. */
	int (*read_certificate)(const unsigned char *der, size_t size, struct cert_facts *facts);

	/* A DER DistinguishedName in RFC 4514's form, as the facts' DNs are. */
	int (*name_text)(const unsigned char *der, size_t size, struct fact_text *text);

	/* Whether signer's key verifies the signature of crt, whatever the names say. */
	int (*signed_by)(const struct cert_facts *crt, const struct cert_facts *signer);

	/*
	 * The certificates of a PEM file as libldap's library takes them, at
	 * most max, each a DER in a buffer of its own in ders (free() each),
	 * its size in sizes; how many.
	 */
	unsigned int (*load_pem)(const char *path, unsigned char **ders, size_t *sizes,
	    unsigned int max);

	/*
	 * Whether libldap, reading the CRL file as it does with this library,
	 * is refused it: the library's words in out.  Null where libldap never
	 * reads that file.
	 */
	int (*crl_refused)(const char *path, char *out, size_t size);

	/*
	 * What the library trusts where libldap is given no CA: a text for
	 * "trusted CAs : ...".  Null where it then trusts nothing.
	 */
	void (*default_trust)(char *out, size_t size);

	/* The name of a TLS alert (RFC 8446's number), in the library's words. */
	const char *(*alert_name)(int alert);
};

extern const struct tls_library tls_library;

#endif
