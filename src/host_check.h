/* SPDX-License-Identifier: ISC */
/*
 * What in a -h text libldap cannot use, or would use otherwise than its
 * user meant, refused with its reason before anything is sent.
 */
#ifndef QUORVEL_HOST_CHECK_H
#define QUORVEL_HOST_CHECK_H

/*
 * Whether text, with the -P port (0 without one), was refused: each of its
 * URIs (or host texts) is read in turn, and the first fault found is told
 * on standard error.
 */
int host_refused(const char *text, int port);

/*
 * Whether a list of URIs that libldap itself holds (its configured URI)
 * names an extension other than x-starttls, told as for -h.
 */
int extensions_refused(const char *uris);

/* Whether text names no host at all: empty, or separators alone. */
int host_is_empty(const char *text);

#endif
