// SPDX-License-Identifier: ISC
// A TLS server on 127.0.0.1 that completes each handshake with the
// certificate it is given and then closes the connection without a word:
// what a TLS proxy in front of a dead server does.  Told so, it first
// reads the request, answers it (at once, or its records a byte at a
// time), sends session tickets instead, waits, or ends the TLS session
// cleanly.  Told so, TLS begins after StartTLS, as over ldap://.
// One thread, one connection at a time.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the server does once the handshake is done, in this order.
struct TlsThen {
	TlsThen(bool read_request = false, const std::string &answer = "", int pause_ms = 0,
	    bool close_notify = false, int alert = -1, bool reset = false, int trickle_ms = 0,
	    const std::string &answered_first = "", int tickets = 0)
	    : read_request(read_request), answer(answer), pause_ms(pause_ms), close_notify(close_notify),
	      alert(alert), reset(reset), trickle_ms(trickle_ms), answered_first(answered_first),
	      tickets(tickets) {}

	bool read_request;	// reads the client's next record
	std::string answer;	// sends these bytes over TLS
	int pause_ms;		// waits
	bool close_notify;	// ends the TLS session before the close
	int alert;		// sends this fatal alert
	bool reset;		// resets the connection instead of closing it
	int trickle_ms;		// sends the answer's records a byte at a time, one each trickle_ms,
				// until the client sends anything or goes
	std::string answered_first;	// before all that, answers the first record at once with these bytes
	int tickets;		// in place of an answer, this many TLS 1.3 session tickets, one
				// each trickle_ms, until the client sends anything or goes
};

// Whether the server asks for the client's certificate: not at all, asking
// but requiring none, or requiring one, where a handshake without it ends
// in a close before the server's Finished, without an alert (as slapd over
// GnuTLS ends it).
enum class CertificateAsk { none, ask, require };

class TlsHangup {
public:
	// starttls: TLS begins after a StartTLS request in plain LDAP, answered with success.
	TlsHangup(const std::string &cert_file, const std::string &key_file,
	    CertificateAsk ask = CertificateAsk::none, const TlsThen &then = TlsThen(), bool starttls = false);
	~TlsHangup();
	TlsHangup(const TlsHangup &) = delete;
	TlsHangup &operator=(const TlsHangup &) = delete;

	int port() const { return port_; }
	// The name (SNI) each client asked for since the last call, "" for none.
	// Waits until every connection made so far has been served: a client
	// that gives up on the certificate may be gone before its connection
	// is.
	std::vector<std::string> server_names();

private:
	void serve_loop();
	void then(void *session, int fd);	// gnutls_session_t, its handshake done on fd

	int listen_fd_ = -1;
	int port_ = 0;
	void *credentials_ = nullptr;	// gnutls_certificate_credentials_t
	CertificateAsk ask_ = CertificateAsk::none;
	TlsThen then_;
	bool starttls_ = false;
	std::thread thread_;
	std::mutex mutex_;
	std::condition_variable served_;
	bool serving_ = false;	// a connection taken from the queue, not yet served
	std::vector<std::string> names_;
};
