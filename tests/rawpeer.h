// SPDX-License-Identifier: ISC
// A server on 127.0.0.1 that speaks no protocol at all: to each thing the
// client sends it answers with the next bytes of its script, then closes
// the connection or holds it until the client goes away.  For what no real
// server sends: LDAP where TLS belongs, garbage, a record cut short, any
// of them a byte at a time.  One thread, one connection at a time.
#pragma once

#include <string>
#include <thread>
#include <vector>

class RawPeer {
public:
	// replies[i] answers the client's i-th read; close: hang up after the
	// last, close_after_ms later, with a reset (RST) where reset says so.
	// trickle_ms: each reply from trickle_from on goes a byte at a time,
	// one every trickle_ms, until the client sends anything or goes.
	RawPeer(const std::vector<std::string> &replies, bool close, int close_after_ms = 0,
	    int trickle_ms = 0, size_t trickle_from = 0, bool reset = false);
	~RawPeer();
	RawPeer(const RawPeer &) = delete;
	RawPeer &operator=(const RawPeer &) = delete;

	int port() const { return port_; }

private:
	void serve_loop();

	int listen_fd_ = -1;
	int port_ = 0;
	std::vector<std::string> replies_;
	bool close_;
	int close_after_ms_;
	int trickle_ms_;
	size_t trickle_from_;
	bool reset_;
	std::thread thread_;
};
