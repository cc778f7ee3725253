// SPDX-License-Identifier: ISC
#include "sserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "run.h"

SServer::SServer(const std::vector<std::string> &options, bool hang_up)
{
	int in[2], out[2];
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
		throw std::runtime_error("no pipe for s_server");
	port_ = unused_port();
	std::vector<std::string> words = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_)};
	words.insert(words.end(), options.begin(), options.end());
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(&w[0]);
	argv.push_back(nullptr);
	pid_ = fork();
	if (pid_ == 0) {
		dup2(in[0], 0);	// held open: s_server ends its connection at the end of input
		dup2(out[1], 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);	// its account of each refused handshake
		execvp("openssl", argv.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	input_ = in[1];
	output_ = out[0];
	std::string said;	// s_server says ACCEPT once it listens
	char buf[256];
	for (ssize_t n; said.find("ACCEPT\n") == std::string::npos && (n = read(output_, buf, sizeof(buf))) > 0;)
		said.append(buf, (size_t)n);
	if (said.find("ACCEPT\n") == std::string::npos) {
		stop();
		throw std::runtime_error("s_server did not start: " + said);
	}
	if (!hang_up)
		return;
	// s_server names the cipher once a handshake is done; the end of its
	// input then ends the connection.
	watcher_ = std::thread([this, said]() mutable {
		char more[256];
		for (ssize_t n; said.find("CIPHER is") == std::string::npos &&
		     (n = read(output_, more, sizeof(more))) > 0;)
			said.append(more, (size_t)n);
		close(input_);
		input_ = -1;
	});
}

SServer::~SServer() { stop(); }

void SServer::stop()
{
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}
	if (watcher_.joinable())
		watcher_.join();
	if (input_ >= 0)
		close(input_);
	if (output_ >= 0)
		close(output_);
	input_ = output_ = -1;
}
