/* SPDX-License-Identifier: ISC */
/*
 * One snapshot of the session's settings, read once at the failure, so
 * that the rules never read the session.
 */
#ifndef QUORVEL_SETTINGS_H
#define QUORVEL_SETTINGS_H

#include <time.h>

#include "ldap_compat.h"
#include "record.h"

/* What a file is, where that is why libldap could not take it. */
enum file_form {
	FORM_NONE,		/* nothing it shows */
	FORM_MISSING,
	FORM_NOT_DIRECTORY,	/* for a directory of CAs */
	FORM_DIRECTORY,
	FORM_DER_CERTIFICATE,	/* a certificate in DER, where PEM is read */
	FORM_DER,		/* something else in DER: a CRL */
	FORM_ENCRYPTED_KEY,	/* a key that needs a passphrase */
	FORM_DER_KEY,		/* a private key in DER */
	FORM_KEY,		/* a private key, where a certificate belongs */
	FORM_CERTIFICATE,	/* a certificate and no key, where the key belongs */
	FORM_PKCS7,		/* PKCS#7, in PEM or DER */
	FORM_PKCS12,
	FORM_EMPTY,
	FORM_LOOP,		/* symbolic links that end in none */
};

enum file_use { USE_CA_FILE, USE_CA_DIR, USE_KEY, USE_CRL, USE_CERTIFICATE };

struct file_setting {
	const char *path;	/* null when not set */
	enum file_form form;
};

struct settings {
	struct file_setting files[USE_CERTIFICATE + 1];	/* by use */
	int reqcert, reqsan;	/* LDAPTLS_REQCERT and LDAPTLS_REQSAN, libldap's values */
	int network_bounded;	/* LDAPNETWORK_TIMEOUT is set */
	int network_timeout_ms, network_timeout_s;	/* it, and it in seconds rounded up */
	const char *bind_addresses;	/* LDAPSOCKET_BIND_ADDRESSES, or null */
	char default_trust[512];	/* what the library trusts without a CA, or empty */
	char crl_words[256];	/* the library's refusal of the CRL file, or empty */
	struct cert_facts client;
	int has_client;
	int last_error;
	time_t now;
};

void settings_read(LDAP *ld, struct settings *s);

void settings_release(struct settings *s);

#endif
