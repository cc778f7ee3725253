/* SPDX-License-Identifier: ISC */
#include "certificate.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <gnutls/x509.h>

#include "certificate_text.h"

/* Appends a piece to out after ", ", unless out holds it already. */
static void
add_piece(char *out, size_t size, const char *format, ...)
{
	char piece[2048];
	va_list ap;

	va_start(ap, format);
	vsnprintf(piece, sizeof(piece), format, ap);
	va_end(ap);
	if (strstr(out, piece) != NULL)
		return;
	cert_append(out, size, out[0] != '\0' ? ", " : "", piece);
}

static int
same_der(const gnutls_datum_t *a, const gnutls_datum_t *b)
{
	return a->size == b->size && a->data != NULL && b->data != NULL &&
	    memcmp(a->data, b->data, a->size) == 0;
}

/* How a certificate is named: the server's own, one it sent, or a trusted CA. */
static void
who(const struct verdict_connection *c, const gnutls_datum_t *der, char *out, size_t size)
{
	gnutls_x509_crt_t crt;
	char dn[QUOTED];
	unsigned int i;

	if (c->chain_length > 0 && same_der(der, &c->chain[0])) {
		snprintf(out, size, "certificate");
		return;
	}
	if ((crt = cert_import(der)) == NULL) {
		snprintf(out, size, "a certificate");
		return;
	}
	cert_dn(crt, 0, dn, sizeof(dn));
	gnutls_x509_crt_deinit(crt);
	for (i = 1; i < c->chain_length; i++)
		if (same_der(der, &c->chain[i]))
			break;
	snprintf(out, size, "%s \"%s\"", i < c->chain_length ? "CA certificate" : "the trusted CA", dn);
}

/* A certificate that is self-signed indeed: issued by its own name, signed by its own key. */
static int
self_signed(gnutls_x509_crt_t crt)
{
	unsigned int status = 0;

	return gnutls_x509_crt_check_issuer(crt, crt) &&
	    gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_ALLOW_X509_V1_CA_CRT, &status) == 0 &&
	    (status & GNUTLS_CERT_SIGNATURE_FAILURE) == 0;
}

/* The certificate the server sent that names itself the issuer of crt, or null. */
static gnutls_x509_crt_t
issuer_sent(const struct verdict_connection *c, gnutls_x509_crt_t crt)
{
	gnutls_x509_crt_t sent;
	unsigned int i;

	for (i = 0; i < c->chain_length; i++) {
		if ((sent = cert_import(&c->chain[i])) == NULL)
			continue;
		if (gnutls_x509_crt_check_issuer(crt, sent) && !gnutls_x509_crt_equals(crt, sent))
			return sent;
		gnutls_x509_crt_deinit(sent);
	}
	return NULL;
}

static void
untrusted(const struct verdict_connection *c, const struct verdict_step *step, const char *trust,
    char *out, size_t size)
{
	gnutls_x509_crt_t crt = cert_import(&step->cert), sent;
	char dn[QUOTED];

	if (crt == NULL)
		return;
	if (self_signed(crt)) {
		cert_dn(crt, 0, dn, sizeof(dn));
		if (c->chain_length > 0 && same_der(&step->cert, &c->chain[0]))
			add_piece(out, size, "certificate \"%s\" is self-signed and not trusted (%s)", dn, trust);
		else
			add_piece(out, size, "the chain ends in the CA \"%s\", which is not trusted (%s)", dn,
			    trust);
	} else if ((sent = issuer_sent(c, crt)) == NULL) {
		cert_dn(crt, 1, dn, sizeof(dn));
		add_piece(out, size, "issuer \"%s\" is neither sent by the server nor trusted (%s)", dn,
		    trust);
	} else {
		/* GnuTLS leaves a self-signed top the server sent out of the path. */
		cert_dn(crt, 1, dn, sizeof(dn));
		if (self_signed(sent))
			add_piece(out, size, "the chain ends in the CA \"%s\", which is not trusted (%s)",
			    dn, trust);
		else
			add_piece(out, size, "issuer \"%s\" is sent by the server but not trusted (%s)", dn,
			    trust);
		gnutls_x509_crt_deinit(sent);
	}
	gnutls_x509_crt_deinit(crt);
}

/* Which of the certificate and its issuer is out of date, with the date. */
static void
out_of_date(const struct verdict_connection *c, const gnutls_datum_t *der, char *out, size_t size)
{
	gnutls_x509_crt_t crt = cert_import(der);
	char name[QUOTED + 32], when[64];
	time_t now = time(NULL), edge;

	if (crt == NULL)
		return;
	who(c, der, name, sizeof(name));
	edge = gnutls_x509_crt_get_expiration_time(crt);
	if (edge < now) {
		if (!cert_der_date(der, 1, when, sizeof(when)))
			cert_format_time(edge, when, sizeof(when));
		add_piece(out, size, "%s expired on %s", name, when);
	}
	edge = gnutls_x509_crt_get_activation_time(crt);
	if (edge > now) {
		if (!cert_der_date(der, 0, when, sizeof(when)))
			cert_format_time(edge, when, sizeof(when));
		add_piece(out, size, "%s not valid before %s", name, when);
	}
	gnutls_x509_crt_deinit(crt);
}

static void
insecure(const struct verdict_connection *c, const gnutls_datum_t *der, char *out, size_t size)
{
	gnutls_x509_crt_t crt = cert_import(der);
	const char *algorithm;
	char name[QUOTED + 32];

	if (crt == NULL)
		return;
	who(c, der, name, sizeof(name));
	algorithm = gnutls_sign_get_name((gnutls_sign_algorithm_t)
	    gnutls_x509_crt_get_signature_algorithm(crt));
	add_piece(out, size, "%s is signed with %s, which is not secure", name,
	    algorithm != NULL ? algorithm : "an algorithm");
	gnutls_x509_crt_deinit(crt);
}

void
certificate_path_account(const struct verdict_connection *c, const char *trust, char *out,
    size_t size)
{
	const unsigned int handled = GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND |
	    GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED | GNUTLS_CERT_INSECURE_ALGORITHM;
	gnutls_datum_t words = { NULL, 0 };
	char name[QUOTED + 32];
	unsigned int i, other;

	for (i = 0; i < c->step_count; i++) {
		struct verdict_step masked = c->steps[i];
		const struct verdict_step *step = &masked;

		/* Only what the outcome libldap was told holds. */
		masked.status &= c->verify_status;
		if (step->status & GNUTLS_CERT_SIGNER_NOT_FOUND)
			untrusted(c, step, trust, out, size);
		if (step->status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) {
			out_of_date(c, &step->cert, out, size);
			out_of_date(c, &step->issuer, out, size);
		}
		if (step->status & GNUTLS_CERT_INSECURE_ALGORITHM)
			insecure(c, &step->cert, out, size);
		other = step->status & ~handled;
		if (other != 0 && gnutls_certificate_verification_status_print(other, GNUTLS_CRT_X509,
		    &words, 0) == 0) {
			while (words.size > 0 && (words.data[words.size - 1] == ' ' ||
			    words.data[words.size - 1] == '.'))
				words.size--;
			who(c, &step->cert, name, sizeof(name));
			add_piece(out, size, "%s : %.*s", name, (int)words.size, (const char *)words.data);
			gnutls_free(words.data);
			words.data = NULL;
		}
	}
}

