// SPDX-License-Identifier: ISC
// A server on 127.0.0.1 that answers every connection with a fixed string
// of bytes, one byte every 300 ms, and then holds the connection until the
// client closes it.  It prints its port, and serves until standard input
// closes or it is killed.
//
// usage: trickle tls|plain|starttls
//
// tls:      a TLS handshake record header announcing 16 KiB, then garbage
// plain:    an LDAP message announcing 4 KiB, then garbage
// starttls: StartTLS's success at once, then the same as tls once the
//           client's handshake begins
// None ever completes, and no wait of 300 ms passes without a byte:
// only a bound on the whole exchange ends the client's wait.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loopback.h"

static const long interval_ms = 300;
static const size_t script_length = 200;

static long long now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct Connection {
	int fd;
	size_t sent;
	long long next_ms;
	int requests_before;	// what the client sends before the trickle begins
};

// StartTLS's success, with its name.
static const std::string started = std::string("\x30\x24\x02\x01\x01\x78\x1f\x0a\x01\x00\x04\x00\x04\x00"
    "\x8a\x16", 16) + "1.3.6.1.4.1.1466.20037";

int main(int argc, char *argv[])
{
	std::string script;
	bool starttls = argc == 2 && strcmp(argv[1], "starttls") == 0;
	if (argc == 2 && (strcmp(argv[1], "tls") == 0 || starttls))
		script = std::string("\x16\x03\x03\x40\x00", 5);	// handshake, TLS 1.2, 16384 bytes
	else if (argc == 2 && strcmp(argv[1], "plain") == 0)
		// SEQUENCE of 4096 bytes, message ID 1, a bind response of 4080 bytes
		script = std::string("\x30\x84\x00\x00\x10\x00\x02\x01\x01\x61\x84\x00\x00\x0f\xf0", 15);
	else {
		fprintf(stderr, "usage: trickle tls|plain|starttls\n");
		return 2;
	}
	for (unsigned i = 0; script.size() < script_length; i++)
		script += (char)(i * 37 + 11);

	int listener = listen_and_tell(16, "trickle");
	if (listener == -1)
		return 1;

	std::vector<Connection> connections;
	char buffer[4096];
	for (;;) {
		std::vector<struct pollfd> fds = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
		long long now = now_ms(), wake = -1;
		for (const Connection &c : connections) {
			fds.push_back({c.fd, POLLIN, 0});
			if (c.requests_before == 0 && c.sent < script.size() && (wake == -1 || c.next_ms < wake))
				wake = c.next_ms;
		}
		int timeout = wake == -1 ? -1 : wake > now ? (int)(wake - now) : 0;
		if (poll(fds.data(), fds.size(), timeout) == -1)
			continue;
		if (fds[0].revents != 0 && read(0, buffer, sizeof(buffer)) <= 0)
			return 0;
		// What the client sends is read and dropped; its end of file closes ours.
		std::vector<Connection> kept;
		now = now_ms();
		for (size_t i = 0; i < connections.size(); i++) {
			Connection c = connections[i];
			bool open = true;
			if (fds[i + 2].revents != 0) {
				ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
				open = n > 0 || (n == -1 && errno == EAGAIN);
				// The StartTLS request is answered; the ClientHello starts the trickle.
				if (n > 0 && c.requests_before == 2)
					open = send(c.fd, started.data(), started.size(), MSG_NOSIGNAL) ==
					    (ssize_t)started.size();
				if (n > 0 && c.requests_before > 0 && --c.requests_before == 0)
					c.next_ms = now;
			}
			if (open && c.requests_before == 0 && c.sent < script.size() && c.next_ms <= now) {
				open = send(c.fd, &script[c.sent], 1, MSG_NOSIGNAL) == 1;
				c.sent++;
				c.next_ms += interval_ms;
			}
			if (open)
				kept.push_back(c);
			else
				close(c.fd);
		}
		connections.swap(kept);
		if (fds[1].revents != 0) {
			int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
			// The first byte goes at once: the client is answered, only slowly.
			if (fd != -1)
				connections.push_back({fd, 0, now, starttls ? 2 : 0});
		}
	}
}
