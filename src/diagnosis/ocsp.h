/* SPDX-License-Identifier: ISC */
/*
 * The account of the OCSP answer a server stapled to its certificate, or
 * of its lack, from what the TLS library refused in libldap's own session.
 */
#ifndef QUORVEL_OCSP_H
#define QUORVEL_OCSP_H

#include <stddef.h>

#include "verdict.h"

/* Appends to out, after ", " where out holds something, each OCSP fault of c. */
void ocsp_account(const struct verdict_connection *c, char *out, size_t size);

#endif
