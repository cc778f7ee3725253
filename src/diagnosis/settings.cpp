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

/* Whether the bytes begin a PEM private key that a passphrase protects. */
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

/* What path is, for use, read as libldap reads it. */
static enum file_form
file_form_of(const char *path, enum file_use use)
{
	unsigned char bytes[128];
	struct stat st;
	ssize_t got;
	int fd;

	if (path == NULL || use == USE_CERTIFICATE)
		return FORM_NONE;
	if (stat(path, &st) != 0)
		return errno == ENOENT ? FORM_MISSING : FORM_NONE;
	if (use == USE_CA_DIR)
		return S_ISDIR(st.st_mode) ? FORM_NONE : FORM_NOT_DIRECTORY;
	if (S_ISDIR(st.st_mode))
		return FORM_DIRECTORY;
	/* Its first bytes only: a key's are never read further, nor told. */
	if ((fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0)
		return FORM_NONE;
	got = read(fd, bytes, use == USE_KEY ? sizeof(bytes) : 16);
	close(fd);
	if (got <= 0)
		return FORM_NONE;
	if (use == USE_CA_FILE && der_certificate(bytes, (size_t)got))
		return FORM_DER_CERTIFICATE;
	if (use == USE_CRL && nested_sequences(bytes, (size_t)got) != 0)
		return FORM_DER;
	if (use == USE_KEY && encrypted_key(bytes, (size_t)got))
		return FORM_ENCRYPTED_KEY;
	return FORM_NONE;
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
