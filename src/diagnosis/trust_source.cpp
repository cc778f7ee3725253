/* SPDX-License-Identifier: ISC */
#include "trust_source.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "certificate_text.h"
#include "tls_stack.h"

/* The most certificates of a CA file looked at; a larger bundle is not judged. */
#define TRUST_FILE_MOST 1024

/* Where libldap failed to set up TLS at all: the starts of its own lines. */
static const char *const setup_failures[] = {
	"TLS: could not ", "TLS: opening ", "TLS: only one of ", "TLS: can't create ssl handle",
};

char *
trust_option(LDAP *ld, int option)
{
	char *value = NULL;

	if (ldap_get_option(ld, option, &value) != LDAP_OPT_SUCCESS || value == NULL)
		(void)ldap_get_option(NULL, option, &value);
	return value;
}

/* The first bytes of path, no more than size; -1 when it cannot be read. */
static ssize_t
first_bytes(const char *path, unsigned char *bytes, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	ssize_t got;

	if (fd < 0)
		return -1;
	got = read(fd, bytes, size);
	close(fd);
	return got;
}

/* The offset of the contents of a DER SEQUENCE at at, or 0. */
static size_t
sequence_contents(const unsigned char *bytes, size_t size, size_t at)
{
	size_t lengths;

	if (at + 2 > size || bytes[at] != 0x30)
		return 0;
	lengths = (bytes[at + 1] & 0x80) ? (bytes[at + 1] & 0x7f) : 0;
	return lengths > 4 ? 0 : at + 2 + lengths;
}

/* Past the headers of a SEQUENCE in a SEQUENCE, as DER certificates and CRLs begin; or 0. */
static size_t
nested_sequences(const unsigned char *bytes, size_t size)
{
	size_t at = sequence_contents(bytes, size, 0);

	return at != 0 ? sequence_contents(bytes, size, at) : 0;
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

enum want { WANT_CA_FILE, WANT_CA_DIR, WANT_KEY, WANT_CRL };

/*
 * Why libldap could not take what it wanted from path, where the file
 * itself shows it: ", which ..." into out; 0 when it shows nothing.
 */
static int
file_form(const char *path, enum want want, char *out, size_t size)
{
	unsigned char bytes[128];
	struct stat st;
	ssize_t got;

	if (path == NULL)
		return 0;
	if (stat(path, &st) != 0 && errno == ENOENT)
		snprintf(out, size, ", which does not exist");
	else if (stat(path, &st) != 0)
		return 0;
	else if (want == WANT_CA_DIR && !S_ISDIR(st.st_mode))
		snprintf(out, size, ", which is not a directory");
	else if (want == WANT_CA_DIR)
		return 0;
	else if (S_ISDIR(st.st_mode))
		snprintf(out, size, ", which is a directory%s",
		    want == WANT_CA_FILE ? " (LDAPTLS_CACERTDIR names a directory of CAs)" : "");
	/* Its first bytes only: a key's are never read further, nor told. */
	else if ((got = first_bytes(path, bytes, want == WANT_KEY ? sizeof(bytes) : 16)) <= 0)
		return 0;
	else if (want == WANT_CA_FILE && der_certificate(bytes, (size_t)got))
		snprintf(out, size, ", which holds a certificate in DER, where libldap reads PEM only");
	else if (want == WANT_CRL && nested_sequences(bytes, (size_t)got) != 0)
		snprintf(out, size, ", which is in DER, where libldap reads PEM only");
	else if (want == WANT_KEY && encrypted_key(bytes, (size_t)got))
		snprintf(out, size, ", which holds an encrypted key that needs a passphrase");
	else
		return 0;
	return 1;
}

int
trust_setup_logged(const struct verdict_connection *c)
{
	size_t i;

	for (i = 0; i < sizeof(setup_failures) / sizeof(setup_failures[0]); i++)
		if (verdict_logged(c->log, setup_failures[i]) != NULL)
			return 1;
	return 0;
}

/* The file of libldap's line that failed, and what it wanted of it. */
static char *
file_of_line(LDAP *ld, const char *line, enum want *want)
{
	if (strncmp(line, "TLS: could not use CA certificate file ", 39) == 0 ||
	    strncmp(line, "TLS: could not load verify locations ", 37) == 0) {
		*want = WANT_CA_FILE;
		return trust_option(ld, LDAP_OPT_X_TLS_CACERTFILE);
	}
	if (strncmp(line, "TLS: could not use private key", 30) == 0 ||
	    strncmp(line, "TLS: could not use key file ", 28) == 0) {
		*want = WANT_KEY;
		return trust_option(ld, LDAP_OPT_X_TLS_KEYFILE);
	}
	return NULL;
}

/* libldap's line, without its line end and final full stop, then what the file shows. */
static void
setup_words(LDAP *ld, const char *line, char *out, size_t size)
{
	size_t length = strcspn(line, "\n");
	enum want want = WANT_CA_FILE;
	char *file = file_of_line(ld, line, &want), form[160];

	if (length > 0 && line[length - 1] == '.')
		length--;
	if (file_form(file, want, form, sizeof(form)))
		snprintf(out, size, "%.*s : %s%s", (int)length, line, file, form);
	else
		snprintf(out, size, "%.*s", (int)length, line);
	ldap_memfree(file);
}

int
trust_setup_failure(LDAP *ld, const struct verdict_connection *c, int starttls, char *out,
    size_t size)
{
	char *crlfile, words[256], form[320];
	const char *line;
	size_t i;
	int refused = 0;

	for (i = 0; i < sizeof(setup_failures) / sizeof(setup_failures[0]); i++)
		if ((line = verdict_logged(c->log, setup_failures[i])) != NULL) {
			setup_words(ld, line, out, size);
			return 1;
		}
	/*
	 * TLS asked for and never begun, without a word of libldap's: the
	 * one file it gives up on in silence is the CRL file.
	 */
	if (c->tls || !(c->ldaps || starttls) ||
	    (crlfile = trust_option(ld, LDAP_OPT_X_TLS_CRLFILE)) == NULL)
		return 0;
	if (tls_crl_file_refused(crlfile, words, sizeof(words))) {
		if (!file_form(crlfile, WANT_CRL, form, sizeof(form)))
			snprintf(form, sizeof(form), " : %s", words);
		snprintf(out, size, "libldap could not use the CRL file %s (LDAPTLS_CRLFILE)%s", crlfile, form);
		refused = 1;
	}
	ldap_memfree(crlfile);
	return refused;
}

void
trust_source(LDAP *ld, char *out, size_t size)
{
	const char *log = verdict_get()->log;
	char *file = trust_option(ld, LDAP_OPT_X_TLS_CACERTFILE);
	char *dir = trust_option(ld, LDAP_OPT_X_TLS_CACERTDIR);
	const char *empty_file = verdict_logged(log, "TLS: warning: no certificate loaded from CA certificate file");
	const char *empty_dir = verdict_logged(log, "TLS: warning: no certificate found in CA certificate directory");
	char defaults[512], file_says[160] = "", dir_says[160] = "";

	if (file != NULL && empty_file != NULL && !file_form(file, WANT_CA_FILE, file_says, sizeof(file_says)))
		snprintf(file_says, sizeof(file_says), ", in which libldap found no certificate");
	/* A library may say nothing of a directory it cannot open: what it is tells. */
	if (dir != NULL && !file_form(dir, WANT_CA_DIR, dir_says, sizeof(dir_says)) && empty_dir != NULL)
		snprintf(dir_says, sizeof(dir_says), ", in which libldap found no certificate");
	if (file == NULL && dir == NULL && tls_stack_default_trust(defaults, sizeof(defaults)))
		snprintf(out, size, "trusted CAs : %s", defaults);
	else if (file == NULL && dir == NULL)
		snprintf(out, size, "no trusted CA is configured : LDAPTLS_CACERT");
	else
		snprintf(out, size, "trusted CAs : %s%s%s%s%s", file != NULL ? file : "", file_says,
		    file != NULL && dir != NULL ? " and " : "", dir != NULL ? dir : "", dir_says);
	ldap_memfree(file);
	ldap_memfree(dir);
}

/* Whether two DNs, as the library writes them, are the same. */
static int
same_dn(const struct tls_cert *a, int a_issuer, const struct tls_cert *b)
{
	char *one = NULL, *other = NULL;
	size_t one_length = 0, other_length = 0;
	int same = tls_cert_dn(a, a_issuer, &one, &one_length) && tls_cert_dn(b, 0, &other, &other_length) &&
	    one_length == other_length && memcmp(one, other, one_length) == 0;

	free(one);
	free(other);
	return same;
}

int
trust_named_impostor(const char *cafile, const struct tls_der *der, char *ca, size_t size)
{
	static struct tls_der ders[TRUST_FILE_MOST];
	struct tls_cert *crt, *trusted;
	unsigned int count, i;
	int named = 0, signer = 0;

	if (cafile == NULL || (crt = tls_cert_read(der)) == NULL)
		return 0;
	count = tls_cert_load_all(cafile, ders, TRUST_FILE_MOST);
	for (i = 0; i < count; i++) {
		/* By name alone: a key identifier that differs is the very fault. */
		if ((trusted = tls_cert_read(&ders[i])) != NULL && same_dn(crt, 1, trusted)) {
			if (!named)
				cert_dn(trusted, 0, ca, size);
			named = 1;
			signer |= tls_cert_signed_by(crt, trusted);
		}
		tls_cert_free(trusted);
		free(ders[i].data);
	}
	tls_cert_free(crt);
	/* A bundle cut short may hold the signer past the cut. */
	return named && !signer && count < TRUST_FILE_MOST;
}
