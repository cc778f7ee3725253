/* SPDX-License-Identifier: ISC */
/*
 * What both adapters do alike to fill a certificate's facts, and what the
 * rules ask of two certificates' facts.
 */
#ifndef QUORVEL_CERT_FACTS_H
#define QUORVEL_CERT_FACTS_H

#include <stddef.h>

#include "record.h"

/*
 * The certificate of DER among the connection's, or a new one whose facts
 * are to be filled (*fresh); -1 when there is no room.
 */
int cert_slot(struct tls_part *t, const unsigned char *der, size_t size, int *fresh);

/* Keeps length bytes of a text, as many as fit. */
void fact_set(struct fact_text *text, const void *bytes, size_t length);

/* notBefore and notAfter as the DER writes them, which a time_t cannot always hold. */
void cert_der_dates(struct cert_facts *facts);

/* Whether two texts are the same. */
int fact_same(const struct fact_text *a, const struct fact_text *b);

/* Whether issuer is named as the issuer of crt, its key identifier too where both have one. */
int cert_names_issuer(const struct cert_facts *crt, const struct cert_facts *issuer);

#endif
