/* SPDX-License-Identifier: ISC */
/*
 * libldap's own error-level lines, the only place that knows their
 * wording: each start a row, to check against each libldap release.
 */
#ifndef QUORVEL_LIBLDAP_LINES_H
#define QUORVEL_LIBLDAP_LINES_H

#include <stddef.h>

enum libldap_line {
	LINE_NAME_MISMATCH,	/* the name it checked is not the certificate's */
	LINE_NO_SAN,		/* LDAPTLS_REQSAN demanded one, there is none */
	LINE_NO_CN,
	LINE_EXPIRED,		/* its own date check after the handshake */
	LINE_NOT_ACTIVE,
	LINE_PIN,		/* LDAPTLS_PEERKEY_HASH */
	LINE_EMPTY_CA_FILE,
	LINE_EMPTY_CA_DIR,
	LINE_TLS_REFUSED,	/* every refusal of a TLS start ends so */
	LINE_SETUP,		/* it could not set TLS up at all; of these, */
	LINE_SETUP_CA_FILE,	/* with its CA file */
	LINE_SETUP_KEY_FILE,	/* with its key file */
	LINE_SETUP_CERT_FILE,	/* with its certificate file */
	LINE_SETUP_PAIR,	/* with a key that is not its certificate's */
};

/*
 * The first line of log of the kind asked, or null; LINE_SETUP asks for
 * any of its kinds.  The line's own kind in *kind.
 */
const char *libldap_line(const char *log, enum libldap_line asked, enum libldap_line *kind);

/* Where text is libldap's refusal of a TLS start, the words after its start; or null. */
const char *libldap_tls_refusal(const char *text);

/*
 * The name a LINE_NAME_MISMATCH line says libldap checked, into name, and
 * whether it compared it with the CN (else with the subjectAltNames).
 */
int libldap_checked_name(const char *line, char *name, size_t size, int *common_name);

#endif
