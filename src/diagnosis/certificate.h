/* SPDX-License-Identifier: ISC */
/*
 * The account of a server's certificate, from what libldap's own session
 * recorded: the certificates the TLS library found fault with on the path it
 * verified, and the names and dates of the certificate the server sent.
 * Whatever is quoted from a certificate is in the visible form.
 */
#ifndef QUORVEL_CERTIFICATE_H
#define QUORVEL_CERTIFICATE_H

#include <stddef.h>

#include "verdict.h"

/*
 * Appends to out each fault the TLS library found on the path, each certificate
 * named; trust tells where the trusted CAs came from, cafile (or null) is
 * libldap's CA file.
 */
void certificate_path_account(const struct verdict_connection *c, const char *trust,
    const char *cafile, char *out, size_t size);

/*
 * The names the server's certificate is for, as libldap compares them:
 * its DNS and IP subjectAltNames, or with common_name its last CN.
 */
void certificate_names(const struct verdict_connection *c, int common_name, char *out,
    size_t size);

/* The date the server's certificate expired, or (!expired) becomes valid. */
void certificate_date(const struct verdict_connection *c, int expired, char *out, size_t size);

/*
 * ", which expired on DATE" (or ", which is not valid before DATE") when
 * the first certificate in file, the client's own, is out of date now;
 * else an empty out.
 */
void certificate_file_dates(const char *file, char *out, size_t size);

/*
 * Why libldap's match of name failed where that is not plain, as " (...)":
 * a final dot it compared, an IPv4-mapped IPv6 address, or a CN that would
 * have matched but for reqsan (the LDAPTLS_REQSAN value that compares
 * subjectAltNames only, or null).  Else an empty out.
 */
void certificate_name_why(const struct verdict_connection *c, const char *name, int common_name,
    const char *reqsan, char *out, size_t size);

/* "DNS:name" or "IP:address", as libldap takes the name it checks. */
void certificate_checked_name(const char *name, char *out, size_t size);

#endif
