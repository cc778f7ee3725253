/* SPDX-License-Identifier: ISC */
/*
 * The TLS adapter for a libldap built with GnuTLS.  libldap's session
 * record (tls_g.c) starts with its gnutls_session_t.  A handshake hook
 * sees the certificate request and both Finished messages; GnuTLS's
 * verify output function, each certificate of the path it found fault
 * with, during libldap's own verification; a layer above TLS, an alert
 * read once the handshake is done.  The OCSP answer the server stapled is
 * read in tls_gnutls_ocsp.cpp.
 */
#include "tls_gnutls_ocsp.h"
#include "tls_stack.h"
#include "wire.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

/* Above TLS: what GnuTLS made of the bytes. */
#define RECORD_LEVEL (LBER_SBIOD_LEVEL_TRANSPORT + 5)

const char tls_stack_name[] = "GnuTLS";

static struct verdict_connection *watched;	/* whose handshake runs now */

static gnutls_session_t
session_of(const struct verdict_connection *c)
{
	return (gnutls_session_t)c->session;
}

static struct tls_der
der_copy(const unsigned char *data, size_t size)
{
	struct tls_der der = { NULL, 0 };

	if (data != NULL && size > 0 && (der.data = (unsigned char *)malloc(size)) != NULL) {
		memcpy(der.data, data, size);
		der.size = size;
	}
	return der;
}

static struct tls_der
der_of(gnutls_x509_crt_t crt)
{
	gnutls_datum_t exported = { NULL, 0 };
	struct tls_der der = { NULL, 0 };

	if (crt != NULL && gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &exported) == 0)
		der = der_copy(exported.data, exported.size);
	gnutls_free(exported.data);
	return der;
}

static unsigned int
faults_of(unsigned int status)
{
	const unsigned int told = GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND |
	    GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED | GNUTLS_CERT_INSECURE_ALGORITHM;
	unsigned int faults = 0;

	if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
		faults |= TLS_FAULT_ISSUER_UNKNOWN;
	if (status & GNUTLS_CERT_EXPIRED)
		faults |= TLS_FAULT_EXPIRED;
	if (status & GNUTLS_CERT_NOT_ACTIVATED)
		faults |= TLS_FAULT_NOT_YET_VALID;
	if (status & GNUTLS_CERT_INSECURE_ALGORITHM)
		faults |= TLS_FAULT_INSECURE;
	if (status & ~told)
		faults |= TLS_FAULT_OTHER;
	return faults;
}

/* GnuTLS's words for the faults that have none of the account's own. */
static void
other_words(unsigned int status, char *out, size_t size)
{
	const unsigned int told = GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND |
	    GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED | GNUTLS_CERT_INSECURE_ALGORITHM;
	gnutls_datum_t words = { NULL, 0 };

	out[0] = '\0';
	if ((status & ~told) == 0 ||
	    gnutls_certificate_verification_status_print(status & ~told, GNUTLS_CRT_X509, &words, 0) != 0)
		return;
	while (words.size > 0 && (words.data[words.size - 1] == ' ' || words.data[words.size - 1] == '.'))
		words.size--;
	snprintf(out, size, "%.*s", (int)words.size, (const char *)words.data);
	gnutls_free(words.data);
}

static int
version_of(gnutls_session_t session)
{
	switch (gnutls_protocol_get_version(session)) {
	case GNUTLS_TLS1_3:
		return TLS_VERSION_1_3;
	case GNUTLS_TLS1_2:
		return TLS_VERSION_1_2;
	default:
		return TLS_VERSION_1_2 - 1;
	}
}

static int
handshake_seen(gnutls_session_t session, unsigned int type, unsigned when, unsigned int incoming,
    const gnutls_datum_t *message)
{
	(void)when;
	if (watched == NULL)
		return 0;
	if ((type == GNUTLS_HANDSHAKE_CERTIFICATE_PKT ||
	    type == GNUTLS_HANDSHAKE_COMPRESSED_CERTIFICATE_PKT) && !incoming) {
		watched->certificate_answered = 1;
		watched->certificate_sent = tls_certificate_list_length(message->data, message->size,
		    version_of(session), type == GNUTLS_HANDSHAKE_COMPRESSED_CERTIFICATE_PKT) > 0;
	} else if (type == GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST && incoming) {
		watched->certificate_requested = 1;
		tls_request_ca_names(watched, message->data, message->size, version_of(session));
	}
	else if (type == GNUTLS_HANDSHAKE_FINISHED && incoming)
		watched->finished_received = 1;
	else if (type == GNUTLS_HANDSHAKE_FINISHED)
		watched->finished_sent = 1;
	return 0;
}

/* Called by GnuTLS for each certificate of the path, as libldap verifies. */
static int
path_step(gnutls_x509_crt_t cert, gnutls_x509_crt_t issuer, gnutls_x509_crl_t crl,
    unsigned int status)
{
	struct verdict_step *step;

	(void)crl;
	if (status == 0 || watched == NULL || watched->step_count == VERDICT_STEPS)
		return 0;
	step = &watched->steps[watched->step_count++];
	step->cert = der_of(cert);
	step->issuer = der_of(issuer);
	step->library_status = status;
	step->faults = faults_of(status);
	step->depth = -1;
	other_words(status, step->words, sizeof(step->words));
	return 0;
}

/* Above TLS a read fails with GnuTLS's code: an alert is read at once. */
static ber_slen_t
record_read(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	struct verdict_connection *c = (struct verdict_connection *)sbiod->sbiod_pvt;
	ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);

	if (c != NULL && c->session != NULL && n == GNUTLS_E_FATAL_ALERT_RECEIVED)
		c->alert = (int)gnutls_alert_get(session_of(c));
	return n;
}

static ber_slen_t
record_write(Sockbuf_IO_Desc *sbiod, void *buf, ber_len_t len)
{
	return LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
}

static int
record_setup(Sockbuf_IO_Desc *sbiod, void *arg)
{
	sbiod->sbiod_pvt = arg;
	return 0;
}

/* Removed first when the connection ends, while TLS is still below it. */
static int
record_remove(Sockbuf_IO_Desc *sbiod)
{
	struct verdict_connection *c = (struct verdict_connection *)sbiod->sbiod_pvt;

	if (c != NULL)
		c->session = NULL;
	sbiod->sbiod_pvt = NULL;
	return 0;
}

static int
record_ctrl(Sockbuf_IO_Desc *sbiod, int opt, void *arg)
{
	return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg);
}

static int
record_close(Sockbuf_IO_Desc *sbiod)
{
	(void)sbiod;
	return 0;
}

static Sockbuf_IO record_io = {
	record_setup, record_remove, record_ctrl, record_read, record_write, record_close
};

void
tls_stack_started(struct verdict_connection *c, void *ssl)
{
	gnutls_session_t session = *(gnutls_session_t *)ssl;

	watched = c;
	c->session = session;
	gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_POST,
	    handshake_seen);
	gnutls_session_set_verify_output_function(session, path_step);
	if (c->sockbuf != NULL)
		(void)ber_sockbuf_add_io((Sockbuf *)c->sockbuf, &record_io, RECORD_LEVEL, c);
}

/* Keeps a copy of the chain the server sent, while the session holds it. */
static void
copy_chain(struct verdict_connection *c)
{
	const gnutls_datum_t *sent;
	unsigned int size = 0, i;

	if (c->chain_length > 0)
		return;
	sent = gnutls_certificate_get_peers(session_of(c), &size);
	for (i = 0; sent != NULL && i < size && i < VERDICT_CHAIN; i++) {
		c->chain[i] = der_copy(sent[i].data, sent[i].size);
		if (c->chain[i].data == NULL)
			break;
		c->chain_length = i + 1;
	}
}

void
tls_stack_failed(struct verdict_connection *c)
{
	const char *fatal = gnutls_strerror(GNUTLS_E_FATAL_ALERT_RECEIVED);
	size_t length = strlen(c->tls_words);
	unsigned int status = 0, rest, i;

	copy_chain(c);
	/*
	 * GnuTLS may try a second path and keep the first one's outcome: ask
	 * once more, on the same session, what libldap was told; only that
	 * holds of each step.  The stapled OCSP answer is judged apart from
	 * the path, and told only in that outcome.
	 */
	if (c->chain_length > 0) {
		gnutls_session_set_verify_output_function(session_of(c), NULL);
		if (gnutls_certificate_verify_peers2(session_of(c), &status) < 0)
			status = 0;
		c->verify_failed = status != 0;
		for (i = 0; i < c->step_count; i++) {
			c->steps[i].faults = faults_of(c->steps[i].library_status & status);
			other_words(c->steps[i].library_status & status, c->steps[i].words,
			    sizeof(c->steps[i].words));
		}
		rest = tls_gnutls_ocsp(c, status);
		/* A revocation by LDAPTLS_CRLFILE is the path's, told on its step. */
		for (i = 0; i < c->step_count; i++)
			rest &= ~c->steps[i].library_status;
		other_words(rest, c->ocsp.words, sizeof(c->ocsp.words));
		if (c->ocsp.words[0] != '\0')
			c->ocsp.faults |= TLS_OCSP_OTHER;
	}
	if (gnutls_certificate_client_get_request_status(session_of(c)))
		c->certificate_requested = 1;
	if (length > 0 && strncmp(fatal, c->tls_words, length) == 0 &&
	    (fatal[length] == '\0' || strcmp(fatal + length, ".") == 0))
		c->alert = (int)gnutls_alert_get(session_of(c));
	watched = NULL;
}

void
tls_stack_ended(struct verdict_connection *c)
{
	if (c->sockbuf != NULL)
		(void)ber_sockbuf_remove_io((Sockbuf *)c->sockbuf, &record_io, RECORD_LEVEL);
	if (watched == c)
		watched = NULL;
}

int
tls_stack_words_tell(const char *words)
{
	/* What GnuTLS says of a code it has no words for. */
	return words[0] != '\0' && strcmp(words, gnutls_strerror(-1)) != 0;
}

int
tls_stack_default_trust(char *out, size_t size)
{
	/* libldap loads no CA into GnuTLS unless it is told one. */
	(void)size;
	out[0] = '\0';
	return 0;
}

const char *
tls_alert_name(int alert)
{
	const char *name = gnutls_alert_get_name((gnutls_alert_description_t)alert);

	return name != NULL ? name : "unknown";
}
