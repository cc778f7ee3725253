// SPDX-License-Identifier: ISC
#include "hangup.h"
#include "run.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gnutls/gnutls.h>

// Loads the certificate and key first and starts the serving thread last, since serve_loop reads
// listen_fd_, credentials_, then_ and the other members from its first poll.
TlsHangup::TlsHangup(const std::string &cert_file, const std::string &key_file, CertificateAsk ask,
    const TlsThen &then, bool starttls)
    : ask_(ask), then_(then), starttls_(starttls)
{
	gnutls_certificate_credentials_t credentials;

	if (gnutls_certificate_allocate_credentials(&credentials) < 0)
		throw std::runtime_error("hangup: no credentials");
	credentials_ = credentials;
	if (gnutls_certificate_set_x509_key_file(credentials, cert_file.c_str(), key_file.c_str(),
	        GNUTLS_X509_FMT_PEM) < 0)
		throw std::runtime_error("hangup: cannot read " + cert_file);
	listen_fd_ = listen_on_loopback(16, &port_);
	thread_ = std::thread(&TlsHangup::serve_loop, this);
}

// Shutting down the listening socket wakes serve_loop's poll, and accept then fails, so the loop
// returns; joining before the close means the thread never touches a closed descriptor.
TlsHangup::~TlsHangup()
{
	::shutdown(listen_fd_, SHUT_RDWR);
	thread_.join();
	::close(listen_fd_);
	// Freed only after the join, when no session can still use these credentials.
	gnutls_certificate_free_credentials((gnutls_certificate_credentials_t)credentials_);
}

// Whether a connection waits in the listening socket's queue.
static bool connection_waiting(int listen_fd)
{
	struct pollfd p = {listen_fd, POLLIN, 0};
	// A zero timeout makes this a check that never blocks.
	return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

std::vector<std::string> TlsHangup::server_names()
{
	std::unique_lock<std::mutex> lock(mutex_);
	// A connection that enters the queue signals nothing, so the queue is looked at again every 10
	// ms, for at most 20 seconds in all.
	const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while ((serving_ || connection_waiting(listen_fd_)) && std::chrono::steady_clock::now() < bound)
		served_.wait_for(lock, std::chrono::milliseconds(10));
	std::vector<std::string> names;
	// The swap leaves names_ empty, so the next call returns only later connections.
	names.swap(names_);
	return names;
}

static void read_record(gnutls_session_t session)
{
	// A buffer this size holds the largest plaintext a TLS record can carry; the bytes are read
	// and dropped.
	char request[16384];
	ssize_t n;

	do
		n = gnutls_record_recv(session, request, sizeof(request));
	while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
}

// Collects the ciphertext gnutls would write instead of sending it, and reports every byte as
// written.
static ssize_t keep_written(gnutls_transport_ptr_t kept, const void *data, size_t size)
{
	((std::string *)kept)->append((const char *)data, size);
	return (ssize_t)size;
}

// The records that carry bytes, as TLS writes them, a byte every ms, until
// the client sends anything or goes.  The session does no more I/O after.
static void send_slowly(gnutls_session_t session, int fd, const std::string &bytes, int ms)
{
	std::string records;

	// The push function is never set back, so this session can no longer reach the socket.
	gnutls_transport_set_push_function(session, keep_written);
	gnutls_transport_set_ptr(session, &records);
	(void)gnutls_record_send(session, bytes.data(), bytes.size());
	for (char byte : records) {
		struct pollfd p = {fd, POLLIN, 0};
		// poll returns nonzero when the client sends a byte, closes or errs, and zero after ms; a
		// record of 40 bytes at 50 ms thus takes about 2 seconds.
		if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, ms) != 0)
			return;
	}
}

void TlsHangup::then(void *handle, int fd)
{
	gnutls_session_t session = (gnutls_session_t)handle;

	if (!then_.answered_first.empty()) {
		read_record(session);
		(void)gnutls_record_send(session, then_.answered_first.data(), then_.answered_first.size());
	}
	if (then_.read_request)
		read_record(session);
	// With trickle_ms 0, poll does not wait; a ticket that fails, or any client activity, ends
	// then() before the answer and the closing steps.
	for (int i = 0; i < then_.tickets; i++) {
		struct pollfd p = {fd, POLLIN, 0};
		if (gnutls_session_ticket_send(session, 1, 0) != 0 || ::poll(&p, 1, then_.trickle_ms) != 0)
			return;
	}
	if (!then_.answer.empty() && then_.trickle_ms > 0) {
		send_slowly(session, fd, then_.answer, then_.trickle_ms);
		// A trickled answer skips the pause, close_notify and alert.
		return;
	}
	if (!then_.answer.empty())
		(void)gnutls_record_send(session, then_.answer.data(), then_.answer.size());
	if (then_.pause_ms > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(then_.pause_ms));
	if (then_.close_notify)
		(void)gnutls_bye(session, GNUTLS_SHUT_WR);
	if (then_.alert >= 0)
		(void)gnutls_alert_send(session, GNUTLS_AL_FATAL, (gnutls_alert_description_t)then_.alert);
}

// Reads a StartTLS request in plain LDAP and answers it with success, its
// message ID the request's.
static bool start_tls(int fd)
{
	unsigned char request[512];
	ssize_t n = ::read(fd, request, sizeof(request));

	// Refuses a read shorter than 5 bytes or one whose message ID is not one byte long at
	// request[4], which the answer copies.
	if (n < 5 || request[2] != 0x02 || request[3] != 0x01)
		return false;
	const std::string answer = std::string("\x30\x24\x02\x01", 4) + (char)request[4] +
	    std::string("\x78\x1f\x0a\x01\x00\x04\x00\x04\x00\x8a\x16", 11) + "1.3.6.1.4.1.1466.20037";
	// A partial send counts as failure.
	return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == (ssize_t)answer.size();
}

void TlsHangup::serve_loop()
{
	for (;;) {
		// Marked busy before the connection leaves the queue, so that
		// server_names() never sees it in neither place.
		struct pollfd p = {listen_fd_, POLLIN, 0};
		// EINTR goes on to accept, which fails and loops back.
		if (::poll(&p, 1, -1) < 0 && errno != EINTR)
			return;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			serving_ = true;
		}
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			std::lock_guard<std::mutex> lock(mutex_);
			serving_ = false;
			// Lets a server_names() waiting on serving_ see the connection is gone.
			served_.notify_all();
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return;	// shut down
		}
		// Each record goes out as it is written, as a reset must find it.
		int on = 1;
		(void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
		gnutls_session_t session;
		gnutls_init(&session, GNUTLS_SERVER);
		gnutls_set_default_priority(session);
		gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
		    (gnutls_certificate_credentials_t)credentials_);
		if (ask_ != CertificateAsk::none)
			gnutls_certificate_server_set_request(session,
			    ask_ == CertificateAsk::require ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
		gnutls_transport_set_int(session, fd);
		// Bounds the handshake to 10 seconds, so a silent client cannot hold the only serving
		// thread.
		gnutls_handshake_set_timeout(session, 10000);
		gnutls_datum_t ticket_key = {nullptr, 0};
		// Without a key, tickets are not enabled and then()'s first ticket send fails.
		if (then_.tickets > 0 && gnutls_session_ticket_key_generate(&ticket_key) == 0)
			(void)gnutls_session_ticket_enable_server(session, &ticket_key);
		// A failed StartTLS gives a fatal code, so the handshake loop never runs; otherwise the
		// non-fatal AGAIN enters it.
		int rc = starttls_ && !start_tls(fd) ? GNUTLS_E_PUSH_ERROR : GNUTLS_E_AGAIN;
		while (rc < 0 && !gnutls_error_is_fatal(rc))
			rc = gnutls_handshake(session);
		// The name is read even after a failed handshake, and is left empty when the client sent
		// none.
		char name[256] = "";
		size_t length = sizeof(name);
		unsigned int type;
		if (gnutls_server_name_get(session, name, &length, &type, 0) != 0)
			name[0] = '\0';
		if (rc == 0)
			then(session, fd);
		gnutls_deinit(session);
		gnutls_free(ticket_key.data);
		{
			std::lock_guard<std::mutex> lock(mutex_);
			// The name is recorded under the same lock that clears serving_, so server_names()
			// returns it once it sees the connection served.
			names_.push_back(name);
			serving_ = false;
		}
		served_.notify_all();
		// A linger of zero seconds makes the close below send a reset.
		if (then_.reset) {
			struct linger now = {1, 0};
			(void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
		} else {
			// A close is a close on the wire too: the end goes first, for
			// the kernel resets one closed with bytes unread (RFC 2525 2.17).
			(void)::shutdown(fd, SHUT_WR);
		}
		::close(fd);	// no close_notify: the connection just ends
	}
}
