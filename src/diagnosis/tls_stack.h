/* SPDX-License-Identifier: ISC */
/*
 * The one interface to the TLS library that libldap was built with.  Two
 * adapters implement it, tls_gnutls*.cpp and tls_openssl*.cpp; the build takes
 * the one of libldap's own library.  Each fills a connection's record
 * from libldap's own session, in the record's own terms, and reads
 * certificates for the accounts; nothing outside them names a library.
 */
#ifndef QUORVEL_TLS_STACK_H
#define QUORVEL_TLS_STACK_H

#include <stddef.h>
#include <time.h>

#include "verdict.h"

/* The library's name as libldap tells it (LDAP_OPT_X_TLS_PACKAGE). */
extern const char tls_stack_name[];

/*
 * libldap is about to start TLS on c with its own session ssl: watch the
 * handshake (messages, alerts, the verification of the chain).
 */
void tls_stack_started(struct verdict_connection *c, void *ssl);

/*
 * libldap has just refused the TLS start on c, its session still alive:
 * what the session knows is read now.  words are libldap's.
 */
void tls_stack_failed(struct verdict_connection *c);

/* libldap is done with the session of c, or about to be. */
void tls_stack_ended(struct verdict_connection *c);

/* Whether the library's words on a failed handshake tell anything. */
int tls_stack_words_tell(const char *words);

/*
 * What the library trusts where libldap is given no CA file or directory:
 * a text for "trusted CAs : ...", or 0 when it trusts nothing then.
 */
int tls_stack_default_trust(char *out, size_t size);

/* The name of a TLS alert (RFC 8446's number), in the library's words. */
const char *tls_alert_name(int alert);

/* A certificate as the library reads it. */
struct tls_cert;

/* The certificate of DER, or null; tls_cert_free it. */
struct tls_cert *tls_cert_read(const struct tls_der *der);
void tls_cert_free(struct tls_cert *crt);

/*
 * The first certificate of a PEM file, as DER in *der (free its data with
 * free()); 0 when there is none.
 */
int tls_cert_load_file(const char *path, struct tls_der *der);

/*
 * The subject's DN, or with issuer the issuer's, in RFC 4514's form, into
 * a buffer of its own in *text (free() it) of *length bytes; 0 on failure.
 */
int tls_cert_dn(const struct tls_cert *crt, int issuer, char **text, size_t *length);

/* A DER DistinguishedName in RFC 4514's form, as tls_cert_dn gives it. */
int tls_name_text(const unsigned char *der, size_t size, char **text, size_t *length);

/* Whether issuer's subject is the issuer name of crt. */
int tls_cert_names_issuer(const struct tls_cert *crt, const struct tls_cert *issuer);

/* Whether crt is issued by its own name and signed by its own key. */
int tls_cert_self_signed(const struct tls_cert *crt);

/* Whether signer's key verifies the signature of crt, whatever the names say. */
int tls_cert_signed_by(const struct tls_cert *crt, const struct tls_cert *signer);

/*
 * The certificates of a CA file as libldap's library takes them from it
 * (PEM), at most max of them, as DER in ders (free each one's data); how
 * many.
 */
unsigned int tls_cert_load_all(const char *path, struct tls_der *ders, unsigned int max);

/*
 * Whether libldap, reading the CRL file path (LDAPTLS_CRLFILE) as it does
 * with this library, would be refused it: the library's words in out.  0
 * where it reads it, or where libldap never reads that file.
 */
int tls_crl_file_refused(const char *path, char *out, size_t size);

/* notAfter, or (!after) notBefore; the DER's own text is read elsewhere. */
time_t tls_cert_time(const struct tls_cert *crt, int after);

/* The signature algorithm's name, into out. */
void tls_cert_signature(const struct tls_cert *crt, char *out, size_t size);

#define TLS_NAME_DNS 1
#define TLS_NAME_IP 2

/*
 * The subjectAltName at index i: its kind (TLS_NAME_DNS, TLS_NAME_IP or 0
 * for another) and its bytes in a buffer of its own (free() it).  -1
 * after the last.
 */
int tls_cert_alt_name(const struct tls_cert *crt, unsigned int i, int *kind, char **name,
    size_t *length);

/* The last CN of the subject in a buffer of its own (free() it); 0 when none. */
int tls_cert_last_cn(const struct tls_cert *crt, char **name, size_t *length);

#endif
