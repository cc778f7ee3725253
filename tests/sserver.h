// SPDX-License-Identifier: ISC
// openssl s_server on 127.0.0.1 at a free port, for the TLS servers the
// suite's slapd cannot be: an old protocol version, stapled OCSP answers.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

class SServer {
public:
	// options: s_server's own, after -accept.  Returns once it accepts;
	// throws when it does not start.  With hang_up, s_server ends the first
	// connection as soon as its handshake is done: it speaks no LDAP.
	explicit SServer(const std::vector<std::string> &options, bool hang_up = false);
	~SServer();
	SServer(const SServer &) = delete;
	SServer &operator=(const SServer &) = delete;
	int port() const { return port_; }

private:
	void stop();
	std::thread watcher_;
	pid_t pid_ = -1;
	int input_ = -1, output_ = -1, port_ = 0;
};
