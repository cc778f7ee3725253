/* SPDX-License-Identifier: ISC */
#include "diagnosis.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "uri_tls.h"

/* The longest wait for one host's answers. */
#define WAIT_SECONDS 3
/*
 * The wait for a host that the read has already waited WAIT_SECONDS for:
 * long enough for a far host that does answer (a connection and a TLS
 * handshake are three round trips), short next to what the read took.
 */
#define GRACE_MS 1000
/* How long a server may take to react to a completed handshake. */
#define AFTER_HANDSHAKE_MS 1000
#define MAX_CHAIN 16
#define MAX_ADDRESSES 8

/* Answers to our StartTLS request other than a result code. */
#define ANSWER_CLOSED (-1)
#define ANSWER_NONE (-2)
#define ANSWER_NOT_LDAP (-3)

/* libldap's TLS settings, which the failed session used. */
struct tls_settings {
	char *cafile, *cadir, *crlfile, *certfile, *keyfile, *ciphers;
	int reqcert;
};

/* One host looked at again. */
struct probe {
	const struct tls_settings *tls;
	const char *host;
	int port;
	int starttls;
	double deadline;	/* monotonic seconds */
	int waited;		/* seconds the read already waited, when that is long */
	char cause[2048];
};

static double
monotonic_seconds(void)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* The read starts with the tool; its wait tells a silent host. */
static const double tool_started = monotonic_seconds();

static int
remaining_ms(const struct probe *p)
{
	double left = p->deadline - monotonic_seconds();

	return left <= 0 ? 0 : (int)(left * 1000) + 1;
}

static void
vappend(char *buf, size_t size, const char *separator, const char *format, va_list ap)
{
	size_t used = strlen(buf);

	if (used > 0 && used + 1 < size) {
		snprintf(buf + used, size - used, "%s", separator);
		used = strlen(buf);
	}
	if (used + 1 < size)
		vsnprintf(buf + used, size - used, format, ap);
}

/* Appends to buf, after separator when buf holds something already. */
static void
append(char *buf, size_t size, const char *separator, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	vappend(buf, size, separator, format, ap);
	va_end(ap);
}

/* One more finding about the host. */
static void
add_cause(struct probe *p, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	vappend(p->cause, sizeof(p->cause), ", ", format, ap);
	va_end(ap);
}

static int
waited_seconds(const struct probe *p)
{
	return p->waited > 0 ? p->waited : WAIT_SECONDS;
}

/* Waits for events on fd until the deadline: 1 when ready, 0 when not. */
static int
wait_for(int fd, short events, const struct probe *p)
{
	struct pollfd pfd = { fd, events, 0 };
	int rc;

	do
		rc = poll(&pfd, 1, remaining_ms(p));
	while (rc == -1 && errno == EINTR);
	return rc > 0;
}

/* 0 with *fd connected, -1 for no answer in time, else the errno. */
static int
connect_address(const struct probe *p, const struct addrinfo *ai, int *fd)
{
	socklen_t length = sizeof(int);
	int error = 0;

	*fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (*fd == -1)
		return errno;
	if (connect(*fd, ai->ai_addr, ai->ai_addrlen) == -1) {
		if (errno != EINPROGRESS)
			error = errno;
		else if (!wait_for(*fd, POLLOUT, p))
			error = -1;
		else if (getsockopt(*fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1)
			error = errno;
	}
	if (error == 0 && fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK) == -1)
		error = errno;
	if (error != 0) {
		close(*fd);
		*fd = -1;
	}
	return error;
}

/*
 * Bounds the resolver by the deadline (resolver(3): each name server is
 * asked once, and waited for its share of what is left), so that a name
 * server that does not answer is not waited for as long as the read
 * already waited for it.
 */
static void
bound_resolver(const struct probe *p)
{
	int seconds = remaining_ms(p) / 1000;

	if (res_init() != 0)
		return;
	if (_res.nscount > 1)
		seconds /= _res.nscount;
	_res.retrans = seconds > 1 ? seconds : 1;
	_res.retry = 1;
}

static void
describe_error(const struct probe *p, int error, char *text, size_t size)
{
	if (error == -1)
		snprintf(text, size, "no answer within %d s", waited_seconds(p));
	else
		snprintf(text, size, "%s", strerror(error));
}

/*
 * Resolves the host and connects to its addresses in turn, as libldap
 * does.  Returns the connected descriptor, or -1 after adding the cause:
 * the resolver's words, or each address's error.
 */
static int
connect_tcp(struct probe *p)
{
	struct addrinfo hints, *list = NULL, *ai;
	char service[16], address[INET6_ADDRSTRLEN], text[128], all[512] = "";
	int errors[MAX_ADDRESSES], fd = -1, rc, n = 0, i, same = 1;
	char names[MAX_ADDRESSES][INET6_ADDRSTRLEN];

	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	snprintf(service, sizeof(service), "%d", p->port);
	bound_resolver(p);
	rc = getaddrinfo(p->host, service, &hints, &list);
	if (rc != 0) {
		add_cause(p, "%s", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
		return -1;
	}
	for (ai = list; ai != NULL && fd == -1 && remaining_ms(p) > 0; ai = ai->ai_next) {
		rc = connect_address(p, ai, &fd);
		if (rc == 0 || n == MAX_ADDRESSES)
			continue;
		if (getnameinfo(ai->ai_addr, ai->ai_addrlen, address, sizeof(address), NULL, 0,
		    NI_NUMERICHOST) != 0)
			snprintf(address, sizeof(address), "?");
		memcpy(names[n], address, sizeof(address));
		errors[n] = rc;
		same = same && errors[n] == errors[0];
		n++;
	}
	freeaddrinfo(list);
	if (fd != -1)
		return fd;
	/* One error for all addresses, or each with its address. */
	for (i = 0; i < (same ? 1 : n); i++) {
		describe_error(p, errors[i], text, sizeof(text));
		if (same)
			append(all, sizeof(all), ", ", "%s", text);
		else
			append(all, sizeof(all), ", ", "%s (%s)", text, names[i]);
	}
	if (n == 0)
		snprintf(all, sizeof(all), "no answer within %d s", waited_seconds(p));
	add_cause(p, "%s", all);
	return -1;
}

/* ldapi://: the host is the socket's path. */
static int
connect_local(struct probe *p)
{
	struct sockaddr_un addr;
	int fd;

	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	if (strlen(p->host) >= sizeof(addr.sun_path)) {
		add_cause(p, "%s", strerror(ENAMETOOLONG));
		return -1;
	}
	memcpy(addr.sun_path, p->host, strlen(p->host));
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1 || connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == -1) {
		add_cause(p, "%s", strerror(errno));
		if (fd != -1)
			close(fd);
		return -1;
	}
	return fd;
}

/*
 * Sends a StartTLS request, which asks for no bind and no search, and
 * reads one LDAP message back: its result code, or one of ANSWER_*.
 */
static int
ask_start_tls(const struct probe *p, int fd)
{
	BerElement *ber;
	struct berval *request = NULL, answer;
	unsigned char buf[4096];
	size_t have = 0, need = 0, i, digits;
	ber_len_t length;
	ber_int_t msgid, code = ANSWER_NOT_LDAP;
	ssize_t n;

	if ((ber = ber_alloc_t(LBER_USE_DER)) == NULL)
		return ANSWER_CLOSED;
	if (ber_printf(ber, "{it{ts}}", 1, (ber_tag_t)LDAP_REQ_EXTENDED,
	    (ber_tag_t)LDAP_TAG_EXOP_REQ_OID, LDAP_EXOP_START_TLS) == -1 ||
	    ber_flatten(ber, &request) == -1) {
		ber_free(ber, 1);
		return ANSWER_CLOSED;
	}
	ber_free(ber, 1);
	n = send(fd, request->bv_val, request->bv_len, MSG_NOSIGNAL);
	ber_bvfree(request);
	if (n == -1)
		return ANSWER_CLOSED;

	/* One BER element: a SEQUENCE and its length, then that many bytes. */
	while (need == 0 || have < need) {
		if (!wait_for(fd, POLLIN, p))
			return ANSWER_NONE;
		n = recv(fd, buf + have, sizeof(buf) - have, 0);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return ANSWER_CLOSED;
		have += (size_t)n;
		if (buf[0] != LBER_SEQUENCE)
			return ANSWER_NOT_LDAP;
		if (have < 2 || need != 0)
			continue;
		if (buf[1] < 0x80) {
			need = 2 + buf[1];
		} else {
			digits = buf[1] & 0x7f;
			if (digits == 0 || digits > 2)
				return ANSWER_NOT_LDAP;
			if (have < 2 + digits)
				continue;
			for (need = 0, i = 0; i < digits; i++)
				need = need << 8 | buf[2 + i];
			need += 2 + digits;
		}
		if (need > sizeof(buf))
			return ANSWER_NOT_LDAP;
	}
	answer.bv_val = (char *)buf;
	answer.bv_len = need;
	if ((ber = ber_init(&answer)) == NULL)
		return ANSWER_CLOSED;
	/* LDAPMessage: messageID, then a response of the APPLICATION class. */
	if (ber_skip_tag(ber, &length) == LBER_SEQUENCE && ber_get_int(ber, &msgid) != LBER_ERROR &&
	    (ber_skip_tag(ber, &length) & LBER_CLASS_MASK) == LBER_CLASS_APPLICATION)
		(void)ber_get_enum(ber, &code);
	ber_free(ber, 1);
	return code < 0 ? ANSWER_NOT_LDAP : code;
}

/* After a failed handshake: whether the port speaks plain LDAP. */
static int
plain_ldap_answers(struct probe *p)
{
	char kept[sizeof(p->cause)];
	int fd, answered;

	memcpy(kept, p->cause, sizeof(kept));
	fd = connect_tcp(p);
	memcpy(p->cause, kept, sizeof(kept));	/* a failure here tells nothing new */
	if (fd == -1)
		return 0;
	answered = ask_start_tls(p, fd) >= 0;
	close(fd);
	return answered;
}

static void
format_time(time_t when, char *text, size_t size)
{
	struct tm tm;

	if (gmtime_r(&when, &tm) == NULL || strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
		snprintf(text, size, "%lld", (long long)when);
}

/* The names a certificate is for: its DNS and IP names, else its CN. */
static void
certificate_names(gnutls_x509_crt_t crt, char *names, size_t size)
{
	char name[256], ip[INET6_ADDRSTRLEN];
	size_t length;
	unsigned int i;
	int type;

	names[0] = '\0';
	for (i = 0;; i++) {
		length = sizeof(name);
		type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &length, NULL);
		if (type == GNUTLS_E_SHORT_MEMORY_BUFFER)
			continue;
		if (type < 0)
			break;
		if (type == GNUTLS_SAN_DNSNAME)
			append(names, size, " or ", "%.*s", (int)length, name);
		else if (type == GNUTLS_SAN_IPADDRESS && (length == 4 || length == 16) &&
		    inet_ntop(length == 4 ? AF_INET : AF_INET6, name, ip, sizeof(ip)) != NULL)
			append(names, size, " or ", "%s", ip);
	}
	length = sizeof(name);
	if (names[0] == '\0' &&
	    gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &length) == 0)
		append(names, size, " or ", "%s", name);
	if (names[0] == '\0')
		snprintf(names, size, "no name");
}

static void
certificate_dn(gnutls_x509_crt_t crt, int issuer, char *text, size_t size)
{
	gnutls_datum_t dn = { NULL, 0 };
	int rc;

	rc = issuer ? gnutls_x509_crt_get_issuer_dn2(crt, &dn) : gnutls_x509_crt_get_dn2(crt, &dn);
	if (rc < 0)
		snprintf(text, size, "?");
	else
		snprintf(text, size, "%.*s", (int)dn.size, (const char *)dn.data);
	gnutls_free(dn.data);
}

static void
trust_source(const struct tls_settings *t, char *text, size_t size)
{
	if (t->cafile != NULL && t->cadir != NULL)
		snprintf(text, size, "trusted CAs : %s and %s", t->cafile, t->cadir);
	else if (t->cafile != NULL || t->cadir != NULL)
		snprintf(text, size, "trusted CAs : %s", t->cafile != NULL ? t->cafile : t->cadir);
	else
		snprintf(text, size, "no trusted CA is configured : LDAPTLS_CACERT");
}

/*
 * The chain as sent does not reach a trusted CA: names where it stops.
 * The top is the last certificate reached from the leaf by its issuers
 * among those sent.
 */
static void
explain_untrusted(const struct probe *p, gnutls_x509_crt_t *chain, unsigned int n,
    char *problems, size_t size)
{
	char dn[512], source[1100];
	unsigned int top = 0, step, i;

	for (step = 0; step < n && !gnutls_x509_crt_check_issuer(chain[top], chain[top]); step++) {
		for (i = 0; i < n; i++)
			if (i != top && gnutls_x509_crt_check_issuer(chain[top], chain[i]))
				break;
		if (i == n)
			break;
		top = i;
	}
	trust_source(p->tls, source, sizeof(source));
	if (!gnutls_x509_crt_check_issuer(chain[top], chain[top])) {
		certificate_dn(chain[top], 1, dn, sizeof(dn));
		append(problems, size, ", ",
		    "issuer \"%s\" is neither sent by the server nor trusted (%s)", dn, source);
	} else if (top == 0) {
		certificate_dn(chain[0], 0, dn, sizeof(dn));
		append(problems, size, ", ",
		    "certificate \"%s\" is self-signed and not trusted (%s)", dn, source);
	} else {
		certificate_dn(chain[top], 0, dn, sizeof(dn));
		append(problems, size, ", ",
		    "the chain ends in the CA \"%s\", which is not trusted (%s)", dn, source);
	}
}

/*
 * Judges the whole chain the server sent against the trust libldap was
 * given, as libldap does (GnuTLS's verification, the validity dates and
 * the name), and adds each problem found.
 */
static void
judge_chain(struct probe *p, gnutls_session_t session)
{
	const gnutls_datum_t *sent;
	gnutls_x509_crt_t chain[MAX_CHAIN];
	gnutls_datum_t words = { NULL, 0 };
	char problems[1536] = "", names[512], dn[512], which[540], when[64];
	unsigned int n = 0, size = 0, status = 0, other, i;
	time_t now = time(NULL), edge;

	sent = gnutls_certificate_get_peers(session, &size);
	for (i = 0; sent != NULL && i < size && i < MAX_CHAIN; i++) {
		if (gnutls_x509_crt_init(&chain[n]) < 0)
			break;
		if (gnutls_x509_crt_import(chain[n], &sent[i], GNUTLS_X509_FMT_DER) < 0) {
			gnutls_x509_crt_deinit(chain[n]);
			break;
		}
		n++;
	}
	if (n == 0)
		goto done;

	/* libldap's own check, against the credentials' CAs and CRL. */
	if (gnutls_certificate_verify_peers2(session, &status) == 0 && status != 0) {
		if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
			explain_untrusted(p, chain, n, problems, sizeof(problems));
		other = status & ~(GNUTLS_CERT_INVALID | GNUTLS_CERT_SIGNER_NOT_FOUND);
		if (other != 0 && gnutls_certificate_verification_status_print(other,
		    GNUTLS_CRT_X509, &words, 0) == 0) {
			while (words.size > 0 && (words.data[words.size - 1] == ' ' ||
			    words.data[words.size - 1] == '.'))
				words.size--;
			append(problems, sizeof(problems), ", ", "%.*s", (int)words.size,
			    (const char *)words.data);
			gnutls_free(words.data);
		}
	}
	for (i = 0; i < n; i++) {
		/* The leaf is "certificate"; a CA of the chain is named. */
		snprintf(which, sizeof(which), "certificate");
		if (i > 0) {
			certificate_dn(chain[i], 0, dn, sizeof(dn));
			snprintf(which, sizeof(which), "CA certificate \"%s\"", dn);
		}
		if ((edge = gnutls_x509_crt_get_expiration_time(chain[i])) != (time_t)-1 && edge < now) {
			format_time(edge, when, sizeof(when));
			append(problems, sizeof(problems), ", ", "%s expired on %s", which, when);
		}
		if ((edge = gnutls_x509_crt_get_activation_time(chain[i])) != (time_t)-1 && edge > now) {
			format_time(edge, when, sizeof(when));
			append(problems, sizeof(problems), ", ", "%s not valid before %s", which, when);
		}
	}
	if (!gnutls_x509_crt_check_hostname2(chain[0], p->host, 0)) {
		certificate_names(chain[0], names, sizeof(names));
		append(problems, sizeof(problems), ", ", "certificate is for %s, not %s", names,
		    p->host);
	}
	if (problems[0] != '\0')
		add_cause(p, "TLS handshake failed : %s", problems);
done:
	for (i = 0; i < n; i++)
		gnutls_x509_crt_deinit(chain[i]);
}

/* Alerts by which a server refuses a client's certificate, or its lack. */
static int
refuses_certificate(gnutls_alert_description_t alert)
{
	switch (alert) {
	case GNUTLS_A_HANDSHAKE_FAILURE:
	case GNUTLS_A_BAD_CERTIFICATE:
	case GNUTLS_A_UNSUPPORTED_CERTIFICATE:
	case GNUTLS_A_CERTIFICATE_REVOKED:
	case GNUTLS_A_CERTIFICATE_EXPIRED:
	case GNUTLS_A_CERTIFICATE_UNKNOWN:
	case GNUTLS_A_UNKNOWN_CA:
	case GNUTLS_A_ACCESS_DENIED:
	case GNUTLS_A_CERTIFICATE_REQUIRED:
		return 1;
	default:
		return 0;
	}
}

static const char *
alert_name(gnutls_alert_description_t alert)
{
	const char *name = gnutls_alert_get_name(alert);

	return name != NULL ? name : "unknown";
}

/*
 * A server that asked for the client's certificate and then refused to go
 * on, by an alert or by closing: what was offered, or that nothing was.
 */
static void
refused_client(struct probe *p, const char *alert)
{
	if (p->tls->certfile == NULL)
		add_cause(p, "TLS handshake failed : the server demands a client certificate "
		    "and none is configured (LDAPTLS_CERT, LDAPTLS_KEY)");
	else
		add_cause(p, "TLS handshake failed : the server refused the client certificate "
		    "%s%s%s%s", p->tls->certfile, alert != NULL ? ", alert \"" : "",
		    alert != NULL ? alert : "", alert != NULL ? "\"" : "");
}

/* A fatal alert from the server, at the moment that when tells. */
static void
explain_alert(struct probe *p, gnutls_session_t session, const char *when)
{
	gnutls_alert_description_t alert = gnutls_alert_get(session);

	if (gnutls_certificate_client_get_request_status(session) && refuses_certificate(alert))
		refused_client(p, alert_name(alert));
	else
		add_cause(p, "%s the alert \"%s\"", when, alert_name(alert));
}

/* GnuTLS's words for rc, without their final full stop. */
static int
words_length(const char *words)
{
	size_t length = strlen(words);

	return (int)(length > 0 && words[length - 1] == '.' ? length - 1 : length);
}

/* Why the handshake itself failed. */
static void
explain_handshake_error(struct probe *p, gnutls_session_t session, int rc)
{
	const char *words = gnutls_strerror(rc), *sent = NULL;
	int level, alert, closed;

	closed = rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_PULL_ERROR;
	if (rc == GNUTLS_E_TIMEDOUT) {
		add_cause(p, "no answer to the TLS handshake within %d s", waited_seconds(p));
	} else if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
		explain_alert(p, session, "TLS handshake failed : the server sent");
	} else if (closed && gnutls_certificate_client_get_request_status(session)) {
		refused_client(p, NULL);
	} else if (!p->starttls && plain_ldap_answers(p)) {
		add_cause(p, "no TLS on that port : a plain LDAP server answered");
	} else if (closed) {
		add_cause(p, "the server closed the connection during the TLS handshake");
	} else {
		/* The alert GnuTLS sent for it, if any. */
		if ((alert = gnutls_error_to_alert(rc, &level)) >= 0)
			sent = alert_name((gnutls_alert_description_t)alert);
		add_cause(p, "TLS handshake failed : %.*s%s%s%s", words_length(words), words,
		    sent != NULL ? ", alert \"" : "", sent != NULL ? sent : "",
		    sent != NULL ? "\"" : "");
	}
}

/*
 * After a good handshake, a refusal can still come: TLS 1.3 servers judge
 * the client's certificate once the client has finished.  Waits briefly
 * for what the server does unasked.
 */
static void
watch_after_handshake(struct probe *p, gnutls_session_t session)
{
	char byte;
	int rc, ms;

	do {
		ms = remaining_ms(p);
		if (ms > AFTER_HANDSHAKE_MS)
			ms = AFTER_HANDSHAKE_MS;
		if (ms == 0)
			return;
		gnutls_record_set_timeout(session, (unsigned int)ms);
		rc = (int)gnutls_record_recv(session, &byte, 1);
	} while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED ||
	    rc == GNUTLS_E_REHANDSHAKE || rc == GNUTLS_E_WARNING_ALERT_RECEIVED);
	if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED)
		explain_alert(p, session, "the server ended the TLS session with");
	else if (rc != 0 && rc != GNUTLS_E_PREMATURE_TERMINATION && rc != GNUTLS_E_PULL_ERROR)
		return;		/* still silent, or it spoke: nothing to tell */
	else if (gnutls_certificate_client_get_request_status(session))
		refused_client(p, NULL);
	else
		add_cause(p, "the server closed the connection right after the TLS handshake");
}

/* Whether libldap would pass host to GnuTLS for SNI: a name, not an address. */
static int
is_name(const char *host)
{
	return strchr(host, ':') == NULL && host[strspn(host, "0123456789.")] != '\0';
}

/* A handshake of our own on fd, with the settings libldap had. */
static void
probe_tls(struct probe *p, int fd)
{
	const struct tls_settings *t = p->tls;
	gnutls_certificate_credentials_t credentials = NULL;
	gnutls_session_t session = NULL;
	int rc, ms;

	if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
		credentials = NULL;
		goto done;
	}
	/* libldap refuses to start TLS when one of these cannot be used. */
	if (t->cadir != NULL)
		(void)gnutls_certificate_set_x509_trust_dir(credentials, t->cadir, GNUTLS_X509_FMT_PEM);
	if (t->cafile != NULL && (rc = gnutls_certificate_set_x509_trust_file(credentials,
	    t->cafile, GNUTLS_X509_FMT_PEM)) < 0) {
		add_cause(p, "TLS : cannot use the CA file %s : %.*s", t->cafile,
		    words_length(gnutls_strerror(rc)), gnutls_strerror(rc));
		goto done;
	}
	if ((t->certfile == NULL) != (t->keyfile == NULL)) {
		add_cause(p, "TLS : LDAPTLS_CERT and LDAPTLS_KEY must be given together");
		goto done;
	}
	if (t->certfile != NULL && (rc = gnutls_certificate_set_x509_key_file(credentials,
	    t->certfile, t->keyfile, GNUTLS_X509_FMT_PEM)) < 0) {
		add_cause(p, "TLS : cannot use the client certificate %s : %.*s", t->certfile,
		    words_length(gnutls_strerror(rc)), gnutls_strerror(rc));
		goto done;
	}
	/* As libldap verifies; the dates are told apart in judge_chain. */
	gnutls_certificate_set_verify_flags(credentials, GNUTLS_VERIFY_ALLOW_X509_V1_CA_CRT |
	    GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS);
	if (t->crlfile != NULL && (rc = gnutls_certificate_set_x509_crl_file(credentials,
	    t->crlfile, GNUTLS_X509_FMT_PEM)) < 0) {
		add_cause(p, "TLS : cannot use the CRL file %s : %.*s", t->crlfile,
		    words_length(gnutls_strerror(rc)), gnutls_strerror(rc));
		goto done;
	}
	if (gnutls_init(&session, GNUTLS_CLIENT) < 0) {
		session = NULL;
		goto done;
	}
	if ((rc = gnutls_priority_set_direct(session, t->ciphers != NULL ? t->ciphers : "NORMAL",
	    NULL)) < 0) {
		add_cause(p, "TLS : cannot use the cipher suite %s : %.*s", t->ciphers,
		    words_length(gnutls_strerror(rc)), gnutls_strerror(rc));
		goto done;
	}
	if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0 ||
	    (is_name(p->host) && gnutls_server_name_set(session, GNUTLS_NAME_DNS, p->host,
	    strlen(p->host)) < 0))
		goto done;
	gnutls_transport_set_int(session, fd);
	do {
		if ((ms = remaining_ms(p)) == 0) {
			rc = GNUTLS_E_TIMEDOUT;
			break;
		}
		gnutls_handshake_set_timeout(session, (unsigned int)ms);
		rc = gnutls_handshake(session);
	} while (rc < 0 && !gnutls_error_is_fatal(rc));
	if (rc < 0) {
		explain_handshake_error(p, session, rc);
		goto done;
	}
	if (t->reqcert != LDAP_OPT_X_TLS_NEVER && t->reqcert != LDAP_OPT_X_TLS_ALLOW)
		judge_chain(p, session);
	if (p->cause[0] == '\0' || gnutls_certificate_client_get_request_status(session))
		watch_after_handshake(p, session);
done:
	if (session != NULL)
		gnutls_deinit(session);
	if (credentials != NULL)
		gnutls_certificate_free_credentials(credentials);
}

/* Looks at one URI's server again and leaves the cause in p->cause. */
static void
probe_server(struct probe *p, const char *scheme)
{
	int fd, answer;

	if (strcmp(scheme, "ldapi") == 0) {
		if ((fd = connect_local(p)) == -1)
			return;
		add_cause(p, "the server closed the connection");
		close(fd);
		return;
	}
	if ((fd = connect_tcp(p)) == -1)
		return;
	if (p->starttls) {
		answer = ask_start_tls(p, fd);
		if (answer == ANSWER_CLOSED)
			add_cause(p, "the server closed the connection");
		else if (answer == ANSWER_NONE)
			add_cause(p, "no answer to StartTLS within %d s", waited_seconds(p));
		else if (answer == ANSWER_NOT_LDAP)
			add_cause(p, "the answer to StartTLS is not LDAP");
		else if (answer != LDAP_SUCCESS)
			add_cause(p, "StartTLS refused : %s (%d)", ldap_err2string(answer), answer);
		else
			probe_tls(p, fd);
	} else if (strcmp(scheme, "ldaps") == 0) {
		probe_tls(p, fd);
	} else {
		add_cause(p, "the server closed the connection");
	}
	close(fd);
}

static void
get_tls_settings(struct tls_settings *t)
{
	memset(t, 0, sizeof(*t));
	t->reqcert = LDAP_OPT_X_TLS_DEMAND;
	/* The tool sets none of its own: the session's are libldap's global ones. */
	(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_CACERTFILE, &t->cafile);
	(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_CACERTDIR, &t->cadir);
	(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_CRLFILE, &t->crlfile);
	(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_CERTFILE, &t->certfile);
	(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_KEYFILE, &t->keyfile);
	(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_CIPHER_SUITE, &t->ciphers);
	(void)ldap_get_option(NULL, LDAP_OPT_X_TLS_REQUIRE_CERT, &t->reqcert);
}

static void
free_tls_settings(struct tls_settings *t)
{
	ldap_memfree(t->cafile);
	ldap_memfree(t->cadir);
	ldap_memfree(t->crlfile);
	ldap_memfree(t->certfile);
	ldap_memfree(t->keyfile);
	ldap_memfree(t->ciphers);
}

void
diagnose_reach_failure(LDAP *ld)
{
	struct tls_settings tls;
	struct probe probe;
	LDAPURLDesc *lud;
	char *uris = NULL, *uri, *next, message[4096] = "";
	double waited;
	int code = compat_get_lderrno(ld);

	if (code != LDAP_SERVER_DOWN && code != LDAP_CONNECT_ERROR)
		return;
	if (ldap_get_option(ld, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS || uris == NULL)
		return;
	waited = monotonic_seconds() - tool_started;
	get_tls_settings(&tls);
	for (uri = strtok_r(uris, URI_SEPARATORS, &next); uri != NULL;
	    uri = strtok_r(NULL, URI_SEPARATORS, &next)) {
		if (ldap_url_parse(uri, &lud) != LDAP_URL_SUCCESS)
			continue;
		memset(&probe, 0, sizeof(probe));
		probe.tls = &tls;
		probe.host = lud->lud_host != NULL && lud->lud_host[0] != '\0' ?
		    lud->lud_host : "localhost";
		probe.port = lud->lud_port;
		probe.starttls = uri_wants_start_tls();
		/* A host that was silent through the read is not waited for again. */
		if (waited >= WAIT_SECONDS) {
			probe.waited = (int)waited;
			probe.deadline = monotonic_seconds() + GRACE_MS / 1000.0;
		} else {
			probe.deadline = monotonic_seconds() + WAIT_SECONDS;
		}
		if (strcmp(lud->lud_scheme, "ldapi") == 0 && (lud->lud_host == NULL ||
		    lud->lud_host[0] == '\0')) {
			ldap_free_urldesc(lud);
			continue;	/* libldap's own default socket */
		}
		probe_server(&probe, lud->lud_scheme);
		if (probe.cause[0] != '\0') {
			if (strcmp(lud->lud_scheme, "ldapi") == 0)
				append(message, sizeof(message), "; ", "%s : %s", probe.host, probe.cause);
			else
				append(message, sizeof(message), "; ", "%s%s%s:%d : %s",
				    strchr(probe.host, ':') != NULL ? "[" : "", probe.host,
				    strchr(probe.host, ':') != NULL ? "]" : "", probe.port, probe.cause);
		}
		ldap_free_urldesc(lud);
	}
	if (message[0] != '\0')
		(void)ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, message);
	free_tls_settings(&tls);
	ldap_memfree(uris);
}
