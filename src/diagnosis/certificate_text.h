/* SPDX-License-Identifier: ISC */
/*
 * Certificates as text, for the accounts of a chain and of its names:
 * DNs quoted in the visible form (visible.h joins and cuts the pieces), and
 * dates as the DER writes them.
 */
#ifndef QUORVEL_CERTIFICATE_TEXT_H
#define QUORVEL_CERTIFICATE_TEXT_H

#include <stddef.h>
#include <time.h>

#include "verdict.h"

struct tls_cert;

/* The longest piece quoted from a certificate: a name, a DN. */
#define QUOTED 512

/* The subject's DN, or with issuer the issuer's, quoted. */
void cert_dn(const struct tls_cert *crt, int issuer, char *out, size_t size);

/* when as "YYYY-MM-DD HH:MM:SS UTC". */
void cert_format_time(time_t when, char *text, size_t size);

/* notBefore, or with after notAfter, as the DER writes it; 0 when unreadable. */
int cert_der_date(const struct tls_der *der, int after, char *out, size_t size);

#endif
