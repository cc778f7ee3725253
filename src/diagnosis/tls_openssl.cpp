/* SPDX-License-Identifier: ISC */
/*
 * The TLS adapter for a libldap built with OpenSSL.  libldap's session is
 * an SSL * (tls_o.c).  libldap sets its verify callback on its SSL_CTX
 * alone, so it is wrapped on the session to record each failing
 * certificate before libldap decides.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "phrases.h"
#include "tls.h"

/* RFC 4514's form, in UTF-8, control bytes left for the visible form. */
static int
name_text(const X509_NAME *name, struct fact_text *text)
{
	const unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~ASN1_STRFLGS_ESC_CTRL) |
	    ASN1_STRFLGS_UTF8_CONVERT;
	BIO *out = BIO_new(BIO_s_mem());
	char *data;
	long size;
	int ok = 0;

	if (out == NULL)
		return 0;
	if (X509_NAME_print_ex(out, name, 0, flags) >= 0 && (size = BIO_get_mem_data(out, &data)) >= 0) {
		fact_set(text, data, (size_t)size);
		ok = 1;
	}
	BIO_free(out);
	return ok;
}

static void
keep_string(struct fact_text *text, const ASN1_STRING *bytes)
{
	if (bytes != NULL && ASN1_STRING_length(bytes) >= 0)
		fact_set(text, ASN1_STRING_get0_data(bytes), (size_t)ASN1_STRING_length(bytes));
}

static time_t
time_of(const ASN1_TIME *edge)
{
	struct tm tm;

	if (edge == NULL || ASN1_TIME_to_tm(edge, &tm) != 1)
		return 0;
	return timegm(&tm);
}

/* The subjectAltNames libldap compares, and the last CN, its bytes as they are. */
static void
names_of(X509 *crt, struct cert_facts *f)
{
	GENERAL_NAMES *names = (GENERAL_NAMES *)X509_get_ext_d2i(crt, NID_subject_alt_name, NULL, NULL);
	X509_NAME *subject = X509_get_subject_name(crt);
	const GENERAL_NAME *gn;
	int i, at = -1, next;

	for (i = 0; names != NULL && i < sk_GENERAL_NAME_num(names) && f->name_count < FACT_NAMES; i++) {
		gn = sk_GENERAL_NAME_value(names, i);
		f->name_kinds[f->name_count] = gn->type == GEN_DNS ? NAME_DNS :
		    gn->type == GEN_IPADD ? NAME_IP : 0;
		if (gn->type == GEN_DNS)
			keep_string(&f->names[f->name_count], gn->d.dNSName);
		else if (gn->type == GEN_IPADD)
			keep_string(&f->names[f->name_count], gn->d.iPAddress);
		f->name_count++;
	}
	GENERAL_NAMES_free(names);
	while ((next = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0)
		at = next;
	if (at >= 0)
		keep_string(&f->last_cn, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
}

static X509 *
import(const unsigned char *der, size_t size)
{
	const unsigned char *at = der;

	return der != NULL ? d2i_X509(NULL, &at, (long)size) : NULL;
}

static int
openssl_read_certificate(const unsigned char *der, size_t size, struct cert_facts *f)
{
	X509 *crt = import(der, size);
	const char *signature;
	EVP_PKEY *key;

	if (crt == NULL)
		return 0;
	signature = OBJ_nid2sn(X509_get_signature_nid(crt));
	key = X509_get0_pubkey(crt);
	(void)name_text(X509_get_subject_name(crt), &f->subject);
	(void)name_text(X509_get_issuer_name(crt), &f->issuer);
	names_of(crt, f);
	f->not_before_time = time_of(X509_get0_notBefore(crt));
	f->not_after_time = time_of(X509_get0_notAfter(crt));
	cert_der_dates(f);
	snprintf(f->signature, sizeof(f->signature), "%s", signature != NULL ? signature : P_SOME_ALGORITHM);
	keep_string(&f->authority_key_id, X509_get0_authority_key_id(crt));
	keep_string(&f->subject_key_id, X509_get0_subject_key_id(crt));
	f->self_signed = X509_NAME_cmp(X509_get_issuer_name(crt), X509_get_subject_name(crt)) == 0 &&
	    key != NULL && X509_verify(crt, key) == 1;
	X509_free(crt);
	return 1;
}

static int
openssl_name_text(const unsigned char *der, size_t size, struct fact_text *text)
{
	const unsigned char *at = der;
	X509_NAME *name = d2i_X509_NAME(NULL, &at, (long)size);
	int found;

	if (name == NULL)
		return 0;
	found = name_text(name, text);
	X509_NAME_free(name);
	return found;
}

static int
openssl_signed_by(const struct cert_facts *crt, const struct cert_facts *signer)
{
	X509 *one = import(crt->der, crt->der_size), *other = import(signer->der, signer->der_size);
	EVP_PKEY *key = other != NULL ? X509_get0_pubkey(other) : NULL;
	int ok = one != NULL && key != NULL && X509_verify(one, key) == 1;

	X509_free(one);
	X509_free(other);
	return ok;
}

/* As OpenSSL finds an issuer: by the names' canonical form, which sets case and string type aside. */
static int
openssl_same_issuer_name(const struct cert_facts *crt, const struct cert_facts *issuer)
{
	X509 *one = import(crt->der, crt->der_size), *other = import(issuer->der, issuer->der_size);
	int same = one != NULL && other != NULL &&
	    X509_NAME_cmp(X509_get_issuer_name(one), X509_get_subject_name(other)) == 0;

	X509_free(one);
	X509_free(other);
	return same;
}

static unsigned int
openssl_load_pem(const char *path, unsigned char **ders, size_t *sizes, unsigned int max)
{
	BIO *file = BIO_new_file(path, "r");
	unsigned int loaded = 0;
	X509 *crt;

	/* SSL_CTX_load_verify_locations reads the file's PEM certificates in turn. */
	while (file != NULL && loaded < max && (crt = PEM_read_bio_X509(file, NULL, NULL, NULL)) != NULL) {
		unsigned char *at = NULL;
		int length = i2d_X509(crt, &at);	/* allocates at */

		if (length > 0 && (ders[loaded] = der_copy(at, (size_t)length)) != NULL)
			sizes[loaded++] = (size_t)length;
		OPENSSL_free(at);
		X509_free(crt);
	}
	ERR_clear_error();	/* the end of the file reads as an error */
	BIO_free(file);
	return loaded;
}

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

/* Where a session of libldap's keeps its connection; libldap sets no data of its own on it. */
static int connection_index = -1;

static struct connection *
connection_of(const SSL *ssl)
{
	return ssl != NULL && connection_index >= 0 ?
	    (struct connection *)SSL_get_ex_data(ssl, connection_index) : NULL;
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

static int
slot_of(struct tls_part *t, X509 *crt)
{
	unsigned char *der = NULL;
	int length, at = -1;

	if (crt != NULL && (length = i2d_X509(crt, &der)) > 0)
		at = cert_slot(t, der, (size_t)length, openssl_read_certificate);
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
	SSL *ssl = (SSL *)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
	SSL_verify_cb libldap_verify = ssl != NULL ? SSL_CTX_get_verify_callback(SSL_get_SSL_CTX(ssl)) : NULL;
	struct connection *c = connection_of(ssl);
	struct path_step *step;
	int error;

	if (!ok && c != NULL && c->tls.step_count < RECORD_STEPS) {
		step = &c->tls.steps[c->tls.step_count++];
		error = X509_STORE_CTX_get_error(store);
		step->cert = slot_of(&c->tls, X509_STORE_CTX_get_current_cert(store));
		step->issuer = slot_of(&c->tls, X509_STORE_CTX_get0_current_issuer(store));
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
started(struct connection *c)
{
	SSL *session = (SSL *)c->session.tls_session;

	if (connection_index < 0)
		connection_index = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
	if (connection_index >= 0)
		(void)SSL_set_ex_data(session, connection_index, c);
	SSL_set_msg_callback_arg(session, c);
	SSL_set_msg_callback(session, message_seen);
	SSL_set_verify(session, SSL_get_verify_mode(session), verify_step);
}

static int
failed(struct connection *c, const char *words)
{
	SSL *session = (SSL *)c->session.tls_session;
	STACK_OF(X509) *sent = SSL_get_peer_cert_chain(session);
	int i, at;

	/* For a client, the chain as the server sent it, its own first. */
	for (i = 0; sent != NULL && c->tls.chain_length == (unsigned int)i && i < sk_X509_num(sent) &&
	    i < RECORD_CHAIN; i++)
		if ((at = slot_of(&c->tls, sk_X509_value(sent, i))) >= 0)
			c->tls.chain[c->tls.chain_length++] = at;
	c->tls.verify_failed = SSL_get_verify_result(session) != X509_V_OK;
	/*
	 * libldap's words are OpenSSL's error string only when its queue holds
	 * one; else they are whatever libldap last said, maybe of another host.
	 */
	return ERR_peek_error() != 0 && strncmp(words, "error:", 6) == 0;
}

static int
openssl_names_key(const struct cert_facts *crt, const struct cert_facts *ca)
{
	X509 *other = import(ca->der, ca->der_size);
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int length = 0;
	int named = other != NULL && crt->authority_key_id.present &&
	    X509_pubkey_digest(other, EVP_sha1(), digest, &length) == 1 &&
	    crt->authority_key_id.bv.bv_len == length && memcmp(crt->authority_key_id.bv.bv_val, digest, length) == 0;

	X509_free(other);
	return named;
}

/* libldap then has OpenSSL use its default paths, which its variables can move. */
static void
default_trust(char *out, size_t size)
{
	const char *file = getenv(X509_get_default_cert_file_env());
	const char *dir = getenv(X509_get_default_cert_dir_env());

	snprintf(out, size, P_DEFAULT_TRUST, file != NULL ? file :
	    X509_get_default_cert_file(), dir != NULL ? dir : X509_get_default_cert_dir());
}

static const char *
alert_name(int alert)
{
	const char *name = SSL_alert_desc_string_long(alert);

	/* OpenSSL's word for an alert it has no name for. */
	return strcmp(name, "unknown") == 0 ? NULL : name;
}

/* libldap over OpenSSL never reads LDAPTLS_CRLFILE: no slot for it. */
const struct tls_library tls_library = {
	"OpenSSL", started, failed, NULL, openssl_read_certificate, openssl_name_text,
	openssl_signed_by, openssl_same_issuer_name, openssl_load_pem, NULL, default_trust, alert_name,
	openssl_names_key,
};
