/* SPDX-License-Identifier: ISC */
#include "certificate.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "certificate_text.h"
#include "visible.h"
#include "tls_stack.h"
#include "trust_source.h"

/* Appends a piece to out after ", ", unless out holds it already. */
static void
add_piece(char *out, size_t size, const char *format, ...)
{
	char piece[2048];
	va_list ap;

	va_start(ap, format);
	vsnprintf(piece, sizeof(piece), format, ap);
	va_end(ap);
	// The duplicate test is a plain substring search, so a fault that several steps report, such
	// as one untrusted CA, is told once.
	if (strstr(out, piece) != NULL)
		return;
	visible_append(out, size, out[0] != '\0' ? ", " : "", piece);
}

static int
same_der(const struct tls_der *a, const struct tls_der *b)
{
	// Null data on either side never matches, even when both sizes are zero.
	return a->size == b->size && a->data != NULL && b->data != NULL &&
	    memcmp(a->data, b->data, a->size) == 0;
}

static int
is_servers_own(const struct verdict_connection *c, const struct tls_der *der, int depth)
{
	// Depth 0 is the server's own certificate on the verified path. A step at another depth still
	// counts as the server's when its DER is the first certificate the server sent.
	return depth == 0 || (c->chain_length > 0 && same_der(der, &c->chain[0]));
}

/* How a certificate is named: the server's own, one it sent, or a trusted CA. */
static void
who(const struct verdict_connection *c, const struct tls_der *der, int depth, char *out,
    size_t size)
{
	struct tls_cert *crt;
	char dn[QUOTED];
	unsigned int i;

	if (is_servers_own(c, der, depth)) {
		snprintf(out, size, "certificate");
		return;
	}
	// DER that cannot be read is given no name at all.
	if ((crt = tls_cert_read(der)) == NULL) {
		snprintf(out, size, "a certificate");
		return;
	}
	cert_dn(crt, 0, dn, sizeof(dn));
	tls_cert_free(crt);
	// A certificate found among those the server sent after its own is named a CA certificate; any
	// other is named the trusted CA.
	for (i = 1; i < c->chain_length; i++)
		if (same_der(der, &c->chain[i]))
			break;
	snprintf(out, size, "%s \"%s\"", i < c->chain_length ? "CA certificate" : "the trusted CA", dn);
}

/* The certificate the server sent that names itself the issuer of crt, or null. */
static struct tls_cert *
issuer_sent(const struct verdict_connection *c, const struct tls_der *der,
    const struct tls_cert *crt)
{
	struct tls_cert *sent;
	unsigned int i;

	for (i = 0; i < c->chain_length; i++) {
		// The certificate itself is skipped, so a self-signed one is never its own sent issuer;
		// sent DER that does not read is skipped too.
		if (same_der(der, &c->chain[i]) || (sent = tls_cert_read(&c->chain[i])) == NULL)
			continue;
		// The first match is returned, and the caller frees it.
		if (tls_cert_names_issuer(crt, sent))
			return sent;
		tls_cert_free(sent);
	}
	return NULL;
}

/*
 * Whether the CA file holds a CA named as the step's issuer whose key did
 * not sign it: the issuer looks trusted, but is another.  Said so.
 */
static int
impostor(const struct verdict_connection *c, const struct verdict_step *step, const char *trust,
    const char *cafile, char *out, size_t size)
{
	char name[QUOTED + 32], ca[QUOTED];

	if (!trust_named_impostor(cafile, &step->cert, ca, sizeof(ca)))
		return 0;
	who(c, &step->cert, step->depth, name, sizeof(name));
	add_piece(out, size, "%s is not signed by the key of the trusted CA \"%s\", which bears its "
	    "issuer's name (%s)", name, ca, trust);
	return 1;
}

static void
untrusted(const struct verdict_connection *c, const struct verdict_step *step, const char *trust,
    const char *cafile, char *out, size_t size)
{
	struct tls_cert *crt = tls_cert_read(&step->cert), *sent;
	char dn[QUOTED];

	if (crt == NULL)
		return;
	// A self-signed certificate in the server's own place is told as self-signed and untrusted;
	// one higher up is told as the chain's untrusted top.
	if (tls_cert_self_signed(crt)) {
		cert_dn(crt, 0, dn, sizeof(dn));
		if (is_servers_own(c, &step->cert, step->depth))
			add_piece(out, size, "certificate \"%s\" is self-signed and not trusted (%s)", dn, trust);
		else
			add_piece(out, size, "the chain ends in the CA \"%s\", which is not trusted (%s)", dn,
			    trust);
	} else if ((sent = issuer_sent(c, &step->cert, crt)) == NULL) {
		// With no sent issuer, a same-named CA in the CA file is the more telling account, and
		// when it is told the plain one is not.
		if (impostor(c, step, trust, cafile, out, size)) {
			tls_cert_free(crt);
			return;
		}
		cert_dn(crt, 1, dn, sizeof(dn));
		add_piece(out, size, "issuer \"%s\" is neither sent by the server nor trusted (%s)", dn,
		    trust);
	} else {
		/* A library may leave a self-signed top the server sent out of the path. */
		cert_dn(crt, 1, dn, sizeof(dn));
		// A sent issuer that signs itself is the chain's real top, so it is told as the untrusted
		// end rather than as an untrusted issuer.
		if (tls_cert_self_signed(sent))
			add_piece(out, size, "the chain ends in the CA \"%s\", which is not trusted (%s)",
			    dn, trust);
		else
			add_piece(out, size, "issuer \"%s\" is sent by the server but not trusted (%s)", dn,
			    trust);
		tls_cert_free(sent);
	}
	tls_cert_free(crt);
}

/* Which of the certificate and its issuer is out of date, with the date. */
static void
out_of_date(const struct verdict_connection *c, const struct tls_der *der, int depth, char *out,
    size_t size)
{
	struct tls_cert *crt = tls_cert_read(der);
	char name[QUOTED + 32], when[64];
	time_t now = time(NULL), edge;

	if (crt == NULL)
		return;
	who(c, der, depth, name, sizeof(name));
	// Index 1 gives notAfter and 0 gives notBefore. Each is checked against now on its own, so
	// both faults can be told.
	edge = tls_cert_time(crt, 1);
	if (edge < now) {
		// The date is quoted as the DER writes it where that can be read, and only otherwise from
		// the time_t.
		if (!cert_der_date(der, 1, when, sizeof(when)))
			cert_format_time(edge, when, sizeof(when));
		add_piece(out, size, "%s expired on %s", name, when);
	}
	edge = tls_cert_time(crt, 0);
	if (edge > now) {
		if (!cert_der_date(der, 0, when, sizeof(when)))
			cert_format_time(edge, when, sizeof(when));
		add_piece(out, size, "%s not valid before %s", name, when);
	}
	tls_cert_free(crt);
}

static void
insecure(const struct verdict_connection *c, const struct verdict_step *step, char *out,
    size_t size)
{
	struct tls_cert *crt = tls_cert_read(&step->cert);
	char name[QUOTED + 32], algorithm[64];

	if (crt == NULL)
		return;
	who(c, &step->cert, step->depth, name, sizeof(name));
	tls_cert_signature(crt, algorithm, sizeof(algorithm));
	add_piece(out, size, "%s is signed with %s, which is not secure", name, algorithm);
	tls_cert_free(crt);
}

void
certificate_path_account(const struct verdict_connection *c, const char *trust, const char *cafile,
    char *out, size_t size)
{
	char name[QUOTED + 32];
	unsigned int i;

	// Each step's faults are told in a fixed order: trust, dates, weak signature, then any other
	// fault.
	for (i = 0; i < c->step_count; i++) {
		const struct verdict_step *step = &c->steps[i];

		if (step->faults & TLS_FAULT_ISSUER_UNKNOWN)
			untrusted(c, step, trust, cafile, out, size);
		if (step->faults & (TLS_FAULT_EXPIRED | TLS_FAULT_NOT_YET_VALID)) {
			out_of_date(c, &step->cert, step->depth, out, size);
			// The issuer is checked at one depth higher. A negative depth stays -1, so who never
			// takes the issuer for the server's own at depth 0.
			out_of_date(c, &step->issuer, step->depth < 0 ? -1 : step->depth + 1, out, size);
		}
		if (step->faults & TLS_FAULT_INSECURE)
			insecure(c, step, out, size);
		/* A signature that does not verify, in the library's words: by whom. */
		if ((step->faults & TLS_FAULT_OTHER) && impostor(c, step, trust, cafile, out, size))
			continue;
		// The library's own words are quoted only when no same-named CA explained the fault, and
		// only with the certificate they concern.
		if ((step->faults & TLS_FAULT_OTHER) && step->words[0] != '\0') {
			who(c, &step->cert, step->depth, name, sizeof(name));
			add_piece(out, size, "%s : %s", name, step->words);
		}
	}
}
