/* SPDX-License-Identifier: ISC */
#include "certificate.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <gnutls/x509.h>

#include "visible.h"

/* The longest piece quoted from a certificate: a name, a DN. */
#define QUOTED 512

static const char cut_mark[] = "...(cut)";

/* Appends text to out; what does not fit is marked as cut, once. */
static void
append_text(char *out, size_t size, const char *separator, const char *text)
{
	size_t used = strlen(out), mark = strlen(cut_mark), keep;
	char joined[4096];

	if (used >= mark && strcmp(out + used - mark, cut_mark) == 0)
		return;
	snprintf(joined, sizeof(joined), "%s%s", separator, text);
	if (used + strlen(joined) < size) {
		memcpy(out + used, joined, strlen(joined) + 1);
		return;
	}
	if (size <= mark + 1)
		return;
	keep = size - 1 - mark;
	if (used > keep)
		used = keep;
	snprintf(out + used, size - used, "%.*s%s", (int)(keep - used), joined, cut_mark);
}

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
	append_text(out, size, out[0] != '\0' ? ", " : "", piece);
}

static gnutls_x509_crt_t
import(const gnutls_datum_t *der)
{
	gnutls_x509_crt_t crt;

	if (der->data == NULL || gnutls_x509_crt_init(&crt) < 0)
		return NULL;
	if (gnutls_x509_crt_import(crt, der, GNUTLS_X509_FMT_DER) < 0) {
		gnutls_x509_crt_deinit(crt);
		return NULL;
	}
	return crt;
}

/* text in the visible form, marked where it had to be cut. */
static void
quote(const char *text, size_t length, char *out, size_t size)
{
	if (!visible_string(text, length, out, size - strlen(cut_mark)))
		strcat(out, cut_mark);
}

static void
dn_of(gnutls_x509_crt_t crt, int issuer, char *out, size_t size)
{
	gnutls_datum_t dn = { NULL, 0 };
	int rc;

	rc = issuer ? gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0) : gnutls_x509_crt_get_dn3(crt, &dn, 0);
	if (rc < 0)
		snprintf(out, size, "?");
	else
		quote((const char *)dn.data, dn.size, out, size);
	gnutls_free(dn.data);
}

static void
format_time(time_t when, char *text, size_t size)
{
	struct tm tm;

	if (gmtime_r(&when, &tm) == NULL || strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
		snprintf(text, size, "%lld", (long long)when);
}

/*
 * A validity date of the certificate as its DER writes it, which a time_t
 * cannot always hold (GnuTLS gives 1970 for any date before it):
 * Certificate, TBSCertificate, [version], serial, signature, issuer, then
 * validity with notBefore and notAfter, a UTCTime or a GeneralizedTime.
 */
static int
der_date(const gnutls_datum_t *der, int after, char *out, size_t size)
{
	BerElement *ber;
	struct berval bytes = { der->size, (char *)der->data }, text;
	ber_len_t length;
	ber_tag_t tag;
	char t[32] = "";
	int i, century, found = 0;

	if ((ber = ber_init(&bytes)) == NULL)
		return 0;
	tag = ber_skip_tag(ber, &length) == LBER_ERROR || ber_skip_tag(ber, &length) == LBER_ERROR ?
	    LBER_ERROR : ber_peek_tag(ber, &length);
	if (tag == 0xa0 && ber_skip_element(ber, &text) == LBER_ERROR)
		tag = LBER_ERROR;
	for (i = 0; i < 3 && tag != LBER_ERROR; i++)	/* serial, signature, issuer */
		if (ber_skip_element(ber, &text) == LBER_ERROR)
			tag = LBER_ERROR;
	if (tag != LBER_ERROR && (ber_skip_tag(ber, &length) == LBER_ERROR ||
	    (after && ber_skip_element(ber, &text) == LBER_ERROR)))
		tag = LBER_ERROR;
	if (tag != LBER_ERROR) {
		tag = ber_peek_tag(ber, &length);
		found = (tag == 0x17 || tag == 0x18) &&
		    ber_get_stringbv(ber, &text, LBER_BV_NOTERM) != LBER_ERROR;
		if (found)	/* the text lives in ber's own copy */
			snprintf(t, sizeof(t), "%.*s", (int)text.bv_len, text.bv_val);
	}
	ber_free(ber, 1);
	if (!found)
		return 0;
	text.bv_len = strlen(t);
	if (tag == 0x17 && text.bv_len >= 12) {
		century = (t[0] - '0') * 10 + (t[1] - '0') >= 50 ? 19 : 20;
		snprintf(out, size, "%d%.2s-%.2s-%.2s %.2s:%.2s:%.2s UTC", century, t, t + 2, t + 4, t + 6,
		    t + 8, t + 10);
	} else if (tag == 0x18 && text.bv_len >= 14) {
		snprintf(out, size, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s UTC", t, t + 4, t + 6, t + 8, t + 10,
		    t + 12);
	} else {
		return 0;
	}
	for (i = 0; out[i] != '\0'; i++)
		if (!((out[i] >= '0' && out[i] <= '9') || strchr("-: UTC", out[i]) != NULL))
			return 0;
	return 1;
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
	if ((crt = import(der)) == NULL) {
		snprintf(out, size, "a certificate");
		return;
	}
	dn_of(crt, 0, dn, sizeof(dn));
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
		if ((sent = import(&c->chain[i])) == NULL)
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
	gnutls_x509_crt_t crt = import(&step->cert), sent;
	char dn[QUOTED];

	if (crt == NULL)
		return;
	if (self_signed(crt)) {
		dn_of(crt, 0, dn, sizeof(dn));
		if (c->chain_length > 0 && same_der(&step->cert, &c->chain[0]))
			add_piece(out, size, "certificate \"%s\" is self-signed and not trusted (%s)", dn, trust);
		else
			add_piece(out, size, "the chain ends in the CA \"%s\", which is not trusted (%s)", dn,
			    trust);
	} else if ((sent = issuer_sent(c, crt)) == NULL) {
		dn_of(crt, 1, dn, sizeof(dn));
		add_piece(out, size, "issuer \"%s\" is neither sent by the server nor trusted (%s)", dn,
		    trust);
	} else {
		/* GnuTLS leaves a self-signed top the server sent out of the path. */
		dn_of(crt, 1, dn, sizeof(dn));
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
	gnutls_x509_crt_t crt = import(der);
	char name[QUOTED + 32], when[64];
	time_t now = time(NULL), edge;

	if (crt == NULL)
		return;
	who(c, der, name, sizeof(name));
	edge = gnutls_x509_crt_get_expiration_time(crt);
	if (edge < now) {
		if (!der_date(der, 1, when, sizeof(when)))
			format_time(edge, when, sizeof(when));
		add_piece(out, size, "%s expired on %s", name, when);
	}
	edge = gnutls_x509_crt_get_activation_time(crt);
	if (edge > now) {
		if (!der_date(der, 0, when, sizeof(when)))
			format_time(edge, when, sizeof(when));
		add_piece(out, size, "%s not valid before %s", name, when);
	}
	gnutls_x509_crt_deinit(crt);
}

static void
insecure(const struct verdict_connection *c, const gnutls_datum_t *der, char *out, size_t size)
{
	gnutls_x509_crt_t crt = import(der);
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

/* Appends one name of the certificate, marked by its kind. */
static void
add_name(char *out, size_t size, const char *kind, const char *name, size_t length)
{
	char shown[QUOTED], named[QUOTED + 8];

	quote(name, length, shown, sizeof(shown));
	snprintf(named, sizeof(named), "%s:%s", kind, shown);
	append_text(out, size, out[0] != '\0' ? " or " : "", named);
}

/* Whether the list of names holds name whole. */
static int
has_name(const char *list, const char *name)
{
	size_t length = strlen(name);
	const char *at;

	for (at = strstr(list, name); at != NULL; at = strstr(at + 1, name))
		if ((at == list || at[-1] == ' ') && (at[length] == '\0' || at[length] == ' '))
			return 1;
	return 0;
}

/* The subjectAltName at index i, whole, in a buffer of its own to free. */
static int
alt_name(gnutls_x509_crt_t crt, unsigned int i, char **name, size_t *length)
{
	int type;

	*length = 0;
	*name = NULL;
	type = gnutls_x509_crt_get_subject_alt_name(crt, i, NULL, length, NULL);
	if (type != GNUTLS_E_SHORT_MEMORY_BUFFER)
		return type;
	if ((*name = (char *)malloc(*length + 1)) == NULL)
		return GNUTLS_E_MEMORY_ERROR;
	return gnutls_x509_crt_get_subject_alt_name(crt, i, *name, length, NULL);
}

void
certificate_names(const struct verdict_connection *c, int common_name, char *out, size_t size)
{
	gnutls_x509_crt_t crt;
	char ip[INET6_ADDRSTRLEN], *name;
	size_t length;
	unsigned int i, last = 0;
	int type;

	out[0] = '\0';
	if (c->chain_length == 0 || (crt = import(&c->chain[0])) == NULL)
		return;
	for (i = 0;; i++) {
		if ((type = alt_name(crt, i, &name, &length)) < 0) {
			free(name);
			break;
		}
		if (type == GNUTLS_SAN_DNSNAME)
			add_name(out, size, "DNS", name, length);
		else if (type == GNUTLS_SAN_IPADDRESS && (length == 4 || length == 16) &&
		    inet_ntop(length == 4 ? AF_INET : AF_INET6, name, ip, sizeof(ip)) != NULL)
			add_name(out, size, "IP", ip, strlen(ip));
		free(name);
	}
	/* libldap compares the last CN, as text. */
	for (i = 0; common_name; i++) {
		length = 0;
		if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, i, 0, NULL,
		    &length) != GNUTLS_E_SHORT_MEMORY_BUFFER)
			break;
		last = i + 1;
	}
	if (last > 0) {
		char shown[QUOTED + 8] = "DNS:", as_ip[QUOTED + 8] = "IP:";

		length = 0;
		(void)gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, last - 1, 0,
		    NULL, &length);
		if ((name = (char *)malloc(length + 1)) != NULL &&
		    gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, last - 1, 0, name,
		    &length) == 0) {
			quote(name, length, shown + 4, sizeof(shown) - 4);
			snprintf(as_ip + 3, sizeof(as_ip) - 3, "%s", shown + 4);
			/* A CN that repeats a name tells nothing more. */
			if (!has_name(out, shown) && !has_name(out, as_ip))
				add_name(out, size, "CN", name, length);
		}
		free(name);
	}
	if (out[0] == '\0')
		snprintf(out, size, "%s", common_name ? "no CN" : "no DNS name or IP address");
	gnutls_x509_crt_deinit(crt);
}

void
certificate_date(const struct verdict_connection *c, int expired, char *out, size_t size)
{
	gnutls_x509_crt_t crt;

	out[0] = '\0';
	if (c->chain_length == 0 || der_date(&c->chain[0], expired, out, size) ||
	    (crt = import(&c->chain[0])) == NULL)
		return;
	format_time(expired ? gnutls_x509_crt_get_expiration_time(crt) :
	    gnutls_x509_crt_get_activation_time(crt), out, size);
	gnutls_x509_crt_deinit(crt);
}

void
certificate_file_dates(const char *file, char *out, size_t size)
{
	gnutls_datum_t pem = { NULL, 0 }, der = { NULL, 0 };
	gnutls_x509_crt_t crt = NULL;
	char when[64];
	time_t now = time(NULL);

	out[0] = '\0';
	if (gnutls_load_file(file, &pem) < 0)
		return;
	if (gnutls_x509_crt_init(&crt) == 0 &&
	    gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM) == 0 &&
	    gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0) {
		if (gnutls_x509_crt_get_expiration_time(crt) < now) {
			if (!der_date(&der, 1, when, sizeof(when)))
				format_time(gnutls_x509_crt_get_expiration_time(crt), when, sizeof(when));
			snprintf(out, size, ", which expired on %s", when);
		} else if (gnutls_x509_crt_get_activation_time(crt) > now) {
			if (!der_date(&der, 0, when, sizeof(when)))
				format_time(gnutls_x509_crt_get_activation_time(crt), when, sizeof(when));
			snprintf(out, size, ", which is not valid before %s", when);
		}
	}
	gnutls_free(der.data);
	if (crt != NULL)
		gnutls_x509_crt_deinit(crt);
	gnutls_free(pem.data);
}

void
certificate_checked_name(const char *name, char *out, size_t size)
{
	struct in6_addr ip6;
	struct in_addr ip4;
	const char *dot = strrchr(name, '.');
	char shown[QUOTED];
	int ip;

	/* As libldap tells an address from a name before it compares. */
	ip = inet_pton(AF_INET6, name, &ip6) == 1 ||
	    (dot != NULL && dot[1] >= '0' && dot[1] <= '9' && inet_aton(name, &ip4) != 0);
	quote(name, strlen(name), shown, sizeof(shown));
	snprintf(out, size, "%s:%s", ip ? "IP" : "DNS", shown);
}
