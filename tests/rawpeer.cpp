// SPDX-License-Identifier: ISC
#include "rawpeer.h"
#include "run.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


RawPeer::RawPeer(const std::vector<std::string> &replies, bool close, int close_after_ms,
    int trickle_ms, size_t trickle_from, bool reset)
    : replies_(replies), close_(close), close_after_ms_(close_after_ms), trickle_ms_(trickle_ms),
      trickle_from_(trickle_from), reset_(reset)
{
	listen_fd_ = listen_on_loopback(16, &port_);
	thread_ = std::thread(&RawPeer::serve_loop, this);
}

RawPeer::~RawPeer()
{
	::shutdown(listen_fd_, SHUT_RDWR);
	thread_.join();
	::close(listen_fd_);
}

void RawPeer::serve_loop()
{
	char buf[16384];

	for (;;) {
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			return;	// shut down
		bool gone = false;
		for (size_t r = 0; r < replies_.size(); r++) {
			const std::string &reply = replies_[r];
			bool trickled = trickle_ms_ > 0 && r >= trickle_from_;

			if (::read(fd, buf, sizeof(buf)) <= 0) {
				gone = true;
				break;
			}
			// A reply in pieces the client reads as one.
			if (!trickled && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
				gone = true;
				break;
			}
			for (size_t i = 0; trickled && i < reply.size() && !gone; i++) {
				struct pollfd pfd = {fd, POLLIN, 0};
				gone = ::send(fd, &reply[i], 1, MSG_NOSIGNAL) != 1 || ::poll(&pfd, 1, trickle_ms_) != 0;
			}
			if (gone)
				break;
		}
		if (!gone && close_ && close_after_ms_ > 0) {
			struct pollfd pfd = {fd, POLLIN, 0};
			(void)::poll(&pfd, 1, close_after_ms_);	// the client may go first
		}
		// Holding: read until the client closes, within a bound.
		for (int waited = 0; !gone && !close_ && waited < 300; waited++) {
			struct pollfd pfd = {fd, POLLIN, 0};
			if (::poll(&pfd, 1, 100) > 0 && ::read(fd, buf, sizeof(buf)) <= 0)
				break;
		}
		if (reset_) {
			struct linger now = {1, 0};
			(void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
		} else {
			// A close is a close on the wire too: the end goes first, for
			// the kernel resets one closed with bytes unread (RFC 2525 2.17).
			(void)::shutdown(fd, SHUT_WR);
		}
		::close(fd);
	}
}
