// SPDX-License-Identifier: ISC
// An LDAP server on 127.0.0.1 whose answer comes late, for measuring which
// waits LDAPTIMEOUT and LDAPNETWORK_TIMEOUT bound.  It prints its port and
// serves one connection at a time until it is killed.
//
// usage: late_answer plain|tls bind|search|cut|starttls|silent [CERT KEY]
//
// tls:      a TLS 1.2 handshake first, done at once (CERT and KEY, PEM)
// bind:     the bind answer, one byte every 300 ms: over TLS, the bytes of
//           its record, so that the handshake is over and a record trickles
// search:   the bind answered at once, then the search's answer trickles
// cut:      the bind answered at once, then half an entry, at once, and
//           nothing more
// starttls: plain only: the answer to StartTLS trickles
// silent:   the handshake done, no answer ever; without TLS, not a byte,
//           also to a client that sends a ClientHello
// The first byte goes at once; then no wait of 300 ms passes without one.
#include <errno.h>
#include <gnutls/gnutls.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "loopback.h"

static const int interval_ms = 300;

struct Session {
	int fd;
	gnutls_session_t tls;
	std::string held;	// what TLS wrote, to be sent slowly
	bool holding;
};

static ssize_t push(gnutls_transport_ptr_t p, const void *data, size_t size)
{
	Session *s = (Session *)p;
	if (s->holding) {
		s->held.append((const char *)data, size);
		return (ssize_t)size;
	}
	return send(s->fd, data, size, MSG_NOSIGNAL);
}

static ssize_t pull(gnutls_transport_ptr_t p, void *data, size_t size)
{
	return recv(((Session *)p)->fd, data, size, 0);
}

// One request, read whole enough to know its message ID; 0 when the client is gone.
static int request_id(Session *s)
{
	unsigned char buf[4096];
	ssize_t n = s->tls != nullptr ? gnutls_record_recv(s->tls, buf, sizeof(buf)) : recv(s->fd, buf, sizeof(buf), 0);
	return n >= 5 && buf[0] == 0x30 && buf[2] == 0x02 && buf[3] == 0x01 ? buf[4] : 0;
}

static std::string result(int id, unsigned char tag)
{
	std::string r("\x30\x0c\x02\x01", 4);
	r += (char)id;
	r += (char)tag;
	r += std::string("\x07\x0a\x01\x00\x04\x00\x04\x00", 8);
	return r;
}

// StartTLS's success, with its name.
static std::string started(int id)
{
	std::string r("\x30\x24\x02\x01", 4);
	r += (char)id;
	r += std::string("\x78\x1f\x0a\x01\x00\x04\x00\x04\x00\x8a\x16", 11) + "1.3.6.1.4.1.1466.20037";
	return r;
}

// The first half of an entry of the root DSE with one attribute.
static std::string half_entry(int id)
{
	std::string r("\x30\x30\x02\x01", 4);
	r += (char)id;
	r += std::string("\x64\x2b\x04\x00\x30\x27\x30\x25\x04\x0enamingC", 17);
	return r;
}

// Sends bytes at once, or one every 300 ms until they are sent or the client goes.
static void answer(Session *s, const std::string &message, bool slowly)
{
	std::string bytes = message;
	if (s->tls != nullptr) {
		s->holding = true;
		gnutls_record_send(s->tls, message.data(), message.size());
		s->holding = false;
		bytes.swap(s->held);
		s->held.clear();
	}
	for (size_t i = 0; i < bytes.size(); i++) {
		if (send(s->fd, &bytes[i], slowly ? 1 : bytes.size(), MSG_NOSIGNAL) <= 0 || !slowly)
			return;
		struct pollfd p = {s->fd, POLLIN, 0};
		char c;
		if (i + 1 < bytes.size() && poll(&p, 1, interval_ms) > 0 && recv(s->fd, &c, 1, MSG_PEEK) <= 0)
			return;
	}
}

static void serve(Session *s, const std::string &mode)
{
	if (s->tls != nullptr && gnutls_handshake(s->tls) < 0)
		return;
	int id = mode == "silent" ? -1 : request_id(s);
	if (id == 0)
		return;
	if (mode == "bind") {
		answer(s, result(id, 0x61), true);
	} else if (mode == "starttls") {
		answer(s, started(id), true);
	} else if (mode == "search" || mode == "cut") {
		answer(s, result(id, 0x61), false);
		if ((id = request_id(s)) != 0)
			answer(s, mode == "cut" ? half_entry(id) : result(id, 0x65), mode == "search");
	}
	// Held until the client goes.
	char buf[256];
	while (recv(s->fd, buf, sizeof(buf), 0) > 0)
		;
}

int main(int argc, char *argv[])
{
	bool tls = argc >= 3 && strcmp(argv[1], "tls") == 0;
	std::string mode = argc >= 3 ? argv[2] : "";
	if (argc < 3 || (mode != "bind" && mode != "search" && mode != "cut" && mode != "starttls" &&
	                    mode != "silent") || (tls && argc != 5) || (tls && mode == "starttls")) {
		fprintf(stderr, "usage: late_answer plain|tls bind|search|cut|starttls|silent [CERT KEY]\n");
		return 2;
	}
	gnutls_certificate_credentials_t credentials = nullptr;
	if (tls && (gnutls_certificate_allocate_credentials(&credentials) != 0 ||
	               gnutls_certificate_set_x509_key_file(credentials, argv[3], argv[4], GNUTLS_X509_FMT_PEM) != 0)) {
		fprintf(stderr, "late_answer: cannot read %s and %s\n", argv[3], argv[4]);
		return 1;
	}
	int listener = listen_and_tell(16, "late_answer");
	if (listener == -1)
		return 1;
	for (;;) {
		Session s = {accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), nullptr, "", false};
		if (s.fd == -1)
			continue;
		if (tls) {
			gnutls_init(&s.tls, GNUTLS_SERVER);
			gnutls_priority_set_direct(s.tls, "NORMAL:-VERS-ALL:+VERS-TLS1.2", nullptr);
			gnutls_credentials_set(s.tls, GNUTLS_CRD_CERTIFICATE, credentials);
			gnutls_transport_set_ptr(s.tls, &s);
			gnutls_transport_set_push_function(s.tls, push);
			gnutls_transport_set_pull_function(s.tls, pull);
		}
		serve(&s, mode);
		if (s.tls != nullptr)
			gnutls_deinit(s.tls);
		close(s.fd);
	}
}
