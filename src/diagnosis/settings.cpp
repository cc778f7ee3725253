/* SPDX-License-Identifier: ISC */
#include "settings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded_wait.h"
#include "tls.h"

/* A TLS setting of the session, or else libldap's global one; ldap_memfree it. */
static char *
option_text(LDAP *ld, int option)
{
	char *value = NULL;

	if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS || value == NULL)
		(void)ldap_get_option(NULL, option, &value);
	return value;
}

static int
option_number(LDAP *ld, int option, int otherwise)
{
	int value = otherwise;

	if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS)
		(void)ldap_get_option(NULL, option, &value);
	return value;
}

/* Past the headers of a SEQUENCE in a SEQUENCE, as DER certificates and CRLs begin; or 0. */
static size_t
nested_sequences(const unsigned char *bytes, size_t size)
{
	size_t at = 0, lengths;
	int depth;

	for (depth = 0; depth < 2; depth++) {
		if (at + 2 > size || bytes[at] != 0x30)
			return 0;
		lengths = (bytes[at + 1] & 0x80) ? (bytes[at + 1] & 0x7f) : 0;
		if (lengths > 4)
			return 0;
		at += 2 + lengths;
	}
	return at;
}

/*
 * Whether the bytes begin a certificate in DER: Certificate and
 * tbsCertificate are SEQUENCEs, and the latter starts with its [0] version
 * or, for version 1, the serial number.
 */
static int
der_certificate(const unsigned char *bytes, size_t size)
{
	size_t at = nested_sequences(bytes, size);

	return at != 0 && at < size && (bytes[at] == 0xa0 || bytes[at] == 0x02);
}

static int
encrypted_key(const unsigned char *bytes, size_t size)
{
	static const char pkcs8[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
	static const char legacy[] = "Proc-Type: 4,ENCRYPTED";
	size_t i;

	if (size >= sizeof(pkcs8) - 1 && memcmp(bytes, pkcs8, sizeof(pkcs8) - 1) == 0)
		return 1;
	/* The older form says so in a header line right after its BEGIN line. */
	for (i = 0; i + sizeof(legacy) - 1 <= size; i++)
		if (memcmp(bytes + i, legacy, sizeof(legacy) - 1) == 0)
			return memcmp(bytes, "-----BEGIN ", 11) == 0;
	return 0;
}

static int
in_sequence(const unsigned char *bytes, size_t size, const unsigned char *prefix, size_t length)
{
	size_t at;

	if (size < 2 || bytes[0] != 0x30 || ((bytes[1] & 0x80) && (bytes[1] & 0x7f) > 4))
		return 0;
	at = 2 + ((bytes[1] & 0x80) ? (bytes[1] & 0x7f) : 0);
	return at + length <= size && memcmp(bytes + at, prefix, length) == 0;
}

enum content { HOLDS_OTHER, HOLDS_DER_CERTIFICATE, HOLDS_CERTIFICATE, HOLDS_DER_KEY, HOLDS_KEY,
    HOLDS_ENCRYPTED_KEY, HOLDS_PKCS7, HOLDS_PKCS12 };

static enum content
content_of(const unsigned char *bytes, size_t size)
{
	/* signedData's OID; PKCS#12's version 3; a key's version 0 (PKCS#8, RSA) or 1 (EC) */
	static const unsigned char signed_data[] = { 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
		0x01, 0x07, 0x02 };
	static const unsigned char pfx[] = { 0x02, 0x01, 0x03, 0x30 }, key0[] = { 0x02, 0x01, 0x00 },
		key1[] = { 0x02, 0x01, 0x01, 0x04 };
	static const struct pem_label {
		const char *label;
		enum content holds;
	} labels[] = {
		{ "-----BEGIN CERTIFICATE-----", HOLDS_CERTIFICATE },
		{ "-----BEGIN PKCS7-----", HOLDS_PKCS7 },
		{ "-----BEGIN ENCRYPTED PRIVATE KEY-----", HOLDS_ENCRYPTED_KEY },
	};
	const char *text = (const char *)bytes;
	size_t i;

	if (encrypted_key(bytes, size))
		return HOLDS_ENCRYPTED_KEY;
	for (i = 0; i < sizeof(labels) / sizeof(labels[0]); i++)
		if (size >= strlen(labels[i].label) && memcmp(text, labels[i].label, strlen(labels[i].label)) == 0)
			return labels[i].holds;
	/* "-----BEGIN PRIVATE KEY-----", or with the key's kind before PRIVATE */
	if (size > 11 && memcmp(text, "-----BEGIN ", 11) == 0 &&
	    memmem(text, size, "PRIVATE KEY-----", 16) != NULL)
		return HOLDS_KEY;
	if (der_certificate(bytes, size))
		return HOLDS_DER_CERTIFICATE;
	if (in_sequence(bytes, size, signed_data, sizeof(signed_data)))
		return HOLDS_PKCS7;
	if (in_sequence(bytes, size, pfx, sizeof(pfx)))
		return HOLDS_PKCS12;
	if (in_sequence(bytes, size, key0, sizeof(key0)) || in_sequence(bytes, size, key1, sizeof(key1)))
		return HOLDS_DER_KEY;
	return HOLDS_OTHER;
}

/* The form each content takes, by what libldap wanted of the file. */
static const struct content_form {
	int use;		/* -1 for any */
	enum content holds;
	enum file_form form;
} content_forms[] = {
	{ USE_CA_FILE, HOLDS_DER_CERTIFICATE, FORM_DER_CERTIFICATE },
	{ USE_CERTIFICATE, HOLDS_DER_CERTIFICATE, FORM_DER_CERTIFICATE },
	{ USE_KEY, HOLDS_DER_CERTIFICATE, FORM_CERTIFICATE },
	{ USE_KEY, HOLDS_CERTIFICATE, FORM_CERTIFICATE },
	{ USE_KEY, HOLDS_ENCRYPTED_KEY, FORM_ENCRYPTED_KEY },
	{ USE_KEY, HOLDS_DER_KEY, FORM_DER_KEY },
	{ USE_CA_FILE, HOLDS_KEY, FORM_KEY },
	{ USE_CA_FILE, HOLDS_ENCRYPTED_KEY, FORM_KEY },
	{ USE_CERTIFICATE, HOLDS_KEY, FORM_KEY },
	{ USE_CERTIFICATE, HOLDS_ENCRYPTED_KEY, FORM_KEY },
	{ USE_CERTIFICATE, HOLDS_DER_KEY, FORM_KEY },
	{ -1, HOLDS_PKCS7, FORM_PKCS7 },
	{ -1, HOLDS_PKCS12, FORM_PKCS12 },
};

/*
 * Whether the file at fd holds a PEM private key anywhere: a certificate
 * first does not make a key file wrong, libldap finds a key after it.
 */
static int
key_further(int fd)
{
	char block[4096 + 16];
	size_t kept = 0, total = 0;
	ssize_t got;
	int found = 0;

	while (!found && total < 1024 * 1024 &&
	    (got = read(fd, block + kept, sizeof(block) - kept - 1)) > 0) {
		total += (size_t)got;
		kept += (size_t)got;
		found = memmem(block, kept, "PRIVATE KEY-----", 16) != NULL;
		/* the tail may hold the marker's start */
		memmove(block, block + kept - (kept < 16 ? kept : 16), kept < 16 ? kept : 16);
		kept = kept < 16 ? kept : 16;
	}
	memset(block, 0, sizeof(block));
	return found;
}

/* What path is, for use, read as libldap reads it. */
static enum file_form
file_form_of(const char *path, enum file_use use)
{
	unsigned char bytes[128];
	enum content holds;
	struct stat st;
	ssize_t got;
	size_t i;
	int fd, form = FORM_NONE;

	if (path == NULL)
		return FORM_NONE;
	if (stat(path, &st) != 0)
		return errno == ENOENT ? FORM_MISSING : errno == ELOOP ? FORM_LOOP : FORM_NONE;
	if (use == USE_CA_DIR)
		return S_ISDIR(st.st_mode) ? FORM_NONE : FORM_NOT_DIRECTORY;
	if (S_ISDIR(st.st_mode))
		return FORM_DIRECTORY;
	/* Its first bytes only: a key's are never told. */
	if (S_ISREG(st.st_mode) && st.st_size == 0)
		return FORM_EMPTY;
	if (!S_ISREG(st.st_mode) || (fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0)
		return FORM_NONE;
	got = read(fd, bytes, sizeof(bytes));
	if (got > 0 && use == USE_CRL && nested_sequences(bytes, (size_t)got) != 0) {
		close(fd);
		return FORM_DER;
	}
	holds = got > 0 ? content_of(bytes, (size_t)got) : HOLDS_OTHER;
	memset(bytes, 0, sizeof(bytes));
	for (i = 0; i < sizeof(content_forms) / sizeof(content_forms[0]); i++)
		if ((content_forms[i].use < 0 || content_forms[i].use == (int)use) &&
		    content_forms[i].holds == holds) {
			form = content_forms[i].form;
			break;
		}
	if (form == FORM_CERTIFICATE && holds == HOLDS_CERTIFICATE && key_further(fd))
		form = FORM_NONE;
	close(fd);
	return (enum file_form)form;
}

/* The client certificate, the first of its file, as the library reads it. */
static int
read_client(const char *path, struct cert_facts *facts)
{
	if (path == NULL || tls_library.load_pem(path, &facts->der, &facts->der_size, 1) != 1)
		return 0;
	return tls_library.read_certificate(facts->der, facts->der_size, facts);
}

void
settings_read(LDAP *ld, struct settings *s)
{
	static const int options[] = {
		LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_KEYFILE,
		LDAP_OPT_X_TLS_CRLFILE, LDAP_OPT_X_TLS_CERTFILE,
	};
	long long network_ms;
	char *addresses = NULL;
	int use;

	memset(s, 0, sizeof(*s));
	for (use = 0; use <= USE_CERTIFICATE; use++) {
		s->files[use].path = option_text(ld, options[use]);
		s->files[use].form = file_form_of(s->files[use].path, (enum file_use)use);
	}
	s->reqcert = option_number(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND);
	s->reqsan = option_number(ld, LDAP_OPT_X_TLS_REQUIRE_SAN, LDAP_OPT_X_TLS_ALLOW);
	/* The bound as the session's bounds read it, in whole seconds. */
	if ((network_ms = bounded_wait_network_ms()) >= 0) {
		s->network_bounded = 1;
		s->network_timeout_ms = network_ms > INT_MAX ? INT_MAX : (int)network_ms;
		s->network_timeout_s = network_ms / 1000 > INT_MAX ? INT_MAX : (int)(network_ms / 1000);
	}
	if (ldap_get_option(ld, LDAP_OPT_SOCKET_BIND_ADDRESSES, &addresses) == LDAP_OPT_SUCCESS)
		s->bind_addresses = addresses;
	if (s->files[USE_CA_FILE].path == NULL && s->files[USE_CA_DIR].path == NULL &&
	    tls_library.default_trust != NULL)
		tls_library.default_trust(s->default_trust, sizeof(s->default_trust));
	if (s->files[USE_CRL].path != NULL && tls_library.crl_refused != NULL &&
	    !tls_library.crl_refused(s->files[USE_CRL].path, s->crl_words, sizeof(s->crl_words)))
		s->crl_words[0] = '\0';
	s->has_client = read_client(s->files[USE_CERTIFICATE].path, &s->client);
	s->last_error = compat_get_lderrno(ld);
	s->now = time(NULL);
}

void
settings_release(struct settings *s)
{
	int use;

	for (use = 0; use <= USE_CERTIFICATE; use++)
		ldap_memfree((void *)s->files[use].path);
	ldap_memfree((void *)s->bind_addresses);
	cert_facts_release(&s->client);
}
