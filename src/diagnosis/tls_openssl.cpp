/* SPDX-License-Identifier: ISC */
/*
 * The TLS adapter for a libldap built with OpenSSL.  libldap's session is
 * an SSL * (tls_o.c).  Its message callback sees the alerts the server
 * sends, the certificate request and both Finished messages; libldap's
 * own verify callback is wrapped, so that each certificate it is told of
 * as failing is recorded with its depth before libldap decides.
 */
#include "tls_stack.h"
#include "wire.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

const char tls_stack_name[] = "OpenSSL";

/* RFC 8879's message, which OpenSSL 3.2 and later send where both sides can. */
#define TLS_COMPRESSED_CERTIFICATE 25

static struct verdict_connection *watched;	/* whose handshake runs now */
static SSL_verify_cb libldap_verify;		/* libldap's own verify callback */

static SSL *
session_of(const struct verdict_connection *c)
{
	return (SSL *)c->session;
}

static struct tls_der
der_of(X509 *crt)
{
	struct tls_der der = { NULL, 0 };
	unsigned char *at;
	int length;

	if (crt == NULL || (length = i2d_X509(crt, NULL)) <= 0 ||
	    (der.data = (unsigned char *)malloc((size_t)length)) == NULL)
		return der;
	at = der.data;
	if (i2d_X509(crt, &at) != length) {
		free(der.data);
		der.data = NULL;
		return der;
	}
	der.size = (size_t)length;
	return der;
}

static unsigned int
faults_of(int error)
{
	switch (error) {
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
	case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
	case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
		return TLS_FAULT_ISSUER_UNKNOWN;
	case X509_V_ERR_CERT_HAS_EXPIRED:
		return TLS_FAULT_EXPIRED;
	case X509_V_ERR_CERT_NOT_YET_VALID:
		return TLS_FAULT_NOT_YET_VALID;
	case X509_V_ERR_CA_MD_TOO_WEAK:	/* OpenSSL's name for any certificate's digest */
		return TLS_FAULT_INSECURE;
	default:
		return TLS_FAULT_OTHER;
	}
}

/*
 * Each certificate OpenSSL tells libldap of as failing, recorded before
 * libldap's own callback decides; what it decides stands.
 */
static int
verify_step(int ok, X509_STORE_CTX *store)
{
	struct verdict_step *step;
	int error;

	if (!ok && watched != NULL && watched->step_count < VERDICT_STEPS) {
		step = &watched->steps[watched->step_count++];
		error = X509_STORE_CTX_get_error(store);
		step->cert = der_of(X509_STORE_CTX_get_current_cert(store));
		step->issuer = der_of(X509_STORE_CTX_get0_current_issuer(store));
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
	struct verdict_connection *c = (struct verdict_connection *)arg;
	const unsigned char *bytes = (const unsigned char *)buf;

	(void)version;
	if (c == NULL || len == 0)
		return;
	if (content_type == SSL3_RT_ALERT && !write_p && len >= 2 && bytes[0] == SSL3_AL_FATAL) {
		c->alert = bytes[1];
	} else if (content_type == SSL3_RT_HANDSHAKE) {
		if ((bytes[0] == SSL3_MT_CERTIFICATE || bytes[0] == TLS_COMPRESSED_CERTIFICATE) &&
		    write_p && len >= 4) {
			c->certificate_answered = 1;
			c->certificate_sent = tls_certificate_list_length(bytes + 4, len - 4,
			    SSL_version(ssl), bytes[0] == TLS_COMPRESSED_CERTIFICATE) > 0;
		} else if (bytes[0] == SSL3_MT_CERTIFICATE_REQUEST && !write_p && len >= 4) {
			c->certificate_requested = 1;
			tls_request_ca_names(c, bytes + 4, len - 4, SSL_version(ssl));
		}
		else if (bytes[0] == SSL3_MT_FINISHED && !write_p)
			c->finished_received = 1;
		else if (bytes[0] == SSL3_MT_FINISHED)
			c->finished_sent = 1;
	}
}

void
tls_stack_started(struct verdict_connection *c, void *ssl)
{
	SSL *session = (SSL *)ssl;
	SSL_verify_cb verify = SSL_get_verify_callback(session);

	watched = c;
	c->session = session;
	SSL_set_msg_callback(session, message_seen);
	SSL_set_msg_callback_arg(session, c);
	if (verify != verify_step) {
		libldap_verify = verify;
		SSL_set_verify(session, SSL_get_verify_mode(session), verify_step);
	}
}

void
tls_stack_failed(struct verdict_connection *c)
{
	STACK_OF(X509) *sent = SSL_get_peer_cert_chain(session_of(c));
	int i;

	/* For a client, the chain as the server sent it, its own first. */
	for (i = 0; sent != NULL && c->chain_length == (unsigned int)i && i < sk_X509_num(sent) &&
	    i < VERDICT_CHAIN; i++) {
		c->chain[i] = der_of(sk_X509_value(sent, i));
		if (c->chain[i].data != NULL)
			c->chain_length = (unsigned int)i + 1;
	}
	c->verify_failed = SSL_get_verify_result(session_of(c)) != X509_V_OK;
	/*
	 * libldap's words are OpenSSL's error only when its queue holds one;
	 * else they are whatever libldap last said, maybe of another host.
	 */
	if (ERR_peek_error() == 0)
		c->tls_words[0] = '\0';
	watched = NULL;
}

void
tls_stack_ended(struct verdict_connection *c)
{
	/* The callbacks go with the session; the record must not outlive it. */
	SSL_set_msg_callback_arg(session_of(c), NULL);
	if (watched == c)
		watched = NULL;
}

int
tls_stack_words_tell(const char *words)
{
	/*
	 * libldap's own words are OpenSSL's error string; without one it
	 * repeats whatever its session last said, maybe of another host.
	 */
	return strncmp(words, "error:", 6) == 0;
}

int
tls_stack_default_trust(char *out, size_t size)
{
	/* libldap then has OpenSSL use its default paths, which its variables can move. */
	const char *file = getenv(X509_get_default_cert_file_env());
	const char *dir = getenv(X509_get_default_cert_dir_env());

	snprintf(out, size, "OpenSSL's defaults, %s and %s", file != NULL ? file :
	    X509_get_default_cert_file(), dir != NULL ? dir : X509_get_default_cert_dir());
	return 1;
}

const char *
tls_alert_name(int alert)
{
	return SSL_alert_desc_string_long(alert);
}
