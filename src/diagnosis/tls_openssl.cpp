/* SPDX-License-Identifier: ISC */
/*
 * The TLS adapter for a libldap built with OpenSSL.  libldap's session is
 * an SSL * (tls_o.c).  Its message callback hands each handshake message
 * and the server's alerts to the neutral reading of the handshake;
 * libldap's own verify callback is wrapped, so that each certificate it is
 * told of as failing is recorded with its depth before libldap decides.
 */
#include "tls_openssl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "cert_facts.h"
#include "handshake.h"
#include "tls.h"

/* The verification's errors the rules have words of their own for; any other is told in OpenSSL's. */
static const struct error_fault {
	int error;
	unsigned int fault;
} error_faults[] = {
	{ X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, FAULT_ISSUER_UNKNOWN },
	{ X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, FAULT_ISSUER_UNKNOWN },
	{ X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, FAULT_ISSUER_UNKNOWN },
	{ X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, FAULT_ISSUER_UNKNOWN },
	{ X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, FAULT_ISSUER_UNKNOWN },
	{ X509_V_ERR_CERT_HAS_EXPIRED, FAULT_EXPIRED },
	{ X509_V_ERR_CERT_NOT_YET_VALID, FAULT_NOT_YET_VALID },
	{ X509_V_ERR_CA_MD_TOO_WEAK, FAULT_INSECURE },	/* OpenSSL's name for any certificate's digest */
};

static struct connection *watched;	/* whose handshake runs now */
static SSL_verify_cb libldap_verify;		/* libldap's own verify callback */

static SSL *
session_of(const struct connection *c)
{
	return (SSL *)c->tls.session;
}

static unsigned int
faults_of(int error)
{
	size_t i;

	for (i = 0; i < sizeof(error_faults) / sizeof(error_faults[0]); i++)
		if (error_faults[i].error == error)
			return error_faults[i].fault;
	return FAULT_OTHER;
}

/* The certificate crt among the connection's, its facts filled the first time. */
static int
slot_of(struct tls_part *t, X509 *crt)
{
	unsigned char *der = NULL;
	int length, at = -1, fresh;

	if (crt != NULL && (length = i2d_X509(crt, &der)) > 0 &&
	    (at = cert_slot(t, der, (size_t)length, &fresh)) >= 0 && fresh)
		openssl_facts_of(crt, &t->certs[at]);
	OPENSSL_free(der);
	return at;
}

/*
 * Each certificate OpenSSL tells libldap of as failing, recorded before
 * libldap's own callback decides; what it decides stands.
 */
static int
verify_step(int ok, X509_STORE_CTX *store)
{
	struct path_step *step;
	int error;

	if (!ok && watched != NULL && watched->tls.step_count < RECORD_STEPS) {
		step = &watched->tls.steps[watched->tls.step_count++];
		error = X509_STORE_CTX_get_error(store);
		step->cert = slot_of(&watched->tls, X509_STORE_CTX_get_current_cert(store));
		step->issuer = slot_of(&watched->tls, X509_STORE_CTX_get0_current_issuer(store));
		step->library_status = (unsigned int)error;
		step->faults = faults_of(error);
		step->depth = X509_STORE_CTX_get_error_depth(store);
		snprintf(step->words, sizeof(step->words), "%s", X509_verify_cert_error_string(error));
	}
	return libldap_verify != NULL ? libldap_verify(ok, store) : ok;
}

/* The TLS messages as they cross, decrypted; alerts of the server's. */
static void
message_seen(int write_p, int version, int content_type, const void *buf, size_t len, SSL *ssl,
    void *arg)
{
	struct connection *c = (struct connection *)arg;
	const unsigned char *bytes = (const unsigned char *)buf;

	(void)version;
	if (c == NULL || len == 0)
		return;
	if (content_type == SSL3_RT_ALERT && !write_p && len >= 2 && bytes[0] == SSL3_AL_FATAL)
		handshake_alert(&c->handshake, bytes[1]);
	else if (content_type == SSL3_RT_HANDSHAKE && len >= 4)
		handshake_message(&c->handshake, bytes[0], write_p, bytes + 4, len - 4,
		    SSL_version(ssl));
}

static void
started(struct connection *c, void *ssl)
{
	SSL *session = (SSL *)ssl;
	SSL_verify_cb verify = SSL_get_verify_callback(session);

	watched = c;
	c->tls.session = session;
	SSL_set_msg_callback(session, message_seen);
	SSL_set_msg_callback_arg(session, c);
	if (verify != verify_step) {
		libldap_verify = verify;
		SSL_set_verify(session, SSL_get_verify_mode(session), verify_step);
	}
}

static int
failed(struct connection *c, const char *words)
{
	STACK_OF(X509) *sent = SSL_get_peer_cert_chain(session_of(c));
	int i, at;

	/* For a client, the chain as the server sent it, its own first. */
	for (i = 0; sent != NULL && c->tls.chain_length == (unsigned int)i && i < sk_X509_num(sent) &&
	    i < RECORD_CHAIN; i++)
		if ((at = slot_of(&c->tls, sk_X509_value(sent, i))) >= 0)
			c->tls.chain[c->tls.chain_length++] = at;
	c->tls.verify_failed = SSL_get_verify_result(session_of(c)) != X509_V_OK;
	watched = NULL;
	c->tls.session = NULL;
	/*
	 * libldap's words are OpenSSL's error string only when its queue holds
	 * one; else they are whatever libldap last said, maybe of another host.
	 */
	return ERR_peek_error() != 0 && strncmp(words, "error:", 6) == 0;
}

static void
ended(struct connection *c)
{
	/* The callbacks go with the session; the record must not outlive it. */
	SSL_set_msg_callback_arg(session_of(c), NULL);
	if (watched == c)
		watched = NULL;
	c->tls.session = NULL;
}

/* libldap then has OpenSSL use its default paths, which its variables can move. */
static void
default_trust(char *out, size_t size)
{
	const char *file = getenv(X509_get_default_cert_file_env());
	const char *dir = getenv(X509_get_default_cert_dir_env());

	snprintf(out, size, "OpenSSL's defaults, %s and %s", file != NULL ? file :
	    X509_get_default_cert_file(), dir != NULL ? dir : X509_get_default_cert_dir());
}

static const char *
alert_name(int alert)
{
	return SSL_alert_desc_string_long(alert);
}

/* libldap over OpenSSL never reads LDAPTLS_CRLFILE: no slot for it. */
const struct tls_library tls_library = {
	"OpenSSL", started, failed, ended, openssl_read_certificate, openssl_name_text,
	openssl_signed_by, openssl_load_pem, NULL, default_trust, alert_name,
};
