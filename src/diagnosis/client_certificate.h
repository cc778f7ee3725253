/* SPDX-License-Identifier: ISC */
/*
 * What of a client certificate went to the server, as the session saw
 * it, in words: none configured, the one sent (with its dates where it is
 * out of date), or none sent though one is configured, with the CAs the
 * server's certificate request named.
 */
#ifndef QUORVEL_CLIENT_CERTIFICATE_H
#define QUORVEL_CLIENT_CERTIFICATE_H

#include <stddef.h>

#include "verdict.h"

/*
 * The words for c, certfile the client certificate configured or null;
 * empty when no Certificate message left, for then nothing is known.
 */
void client_certificate_words(const struct verdict_connection *c, const char *certfile, char *out,
    size_t size);

#endif
