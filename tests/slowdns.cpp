// SPDX-License-Identifier: ISC
// A name server on port 53 of every local address that answers every
// question late, for a command run in a network namespace of its own
// (where port 53 is free, and nothing else hears it):
//
//     quorvel_slowdns DELAY_MS nxdomain|servfail|loopback LOG -- COMMAND...
//
// nxdomain and servfail answer with that code; loopback answers an A
// question with 127.0.0.1 and any other with no data.  Each question is
// written to LOG as "name type".  The server listens before COMMAND starts,
// and ends with it, with its status.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Late {
	long long due_ms;
	std::string reply;
	struct sockaddr_in to;
};

long long now_ms()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The end of the question that starts at 12, or 0 when the query is cut short.
size_t question_end(const std::string &q, std::string *name, int *type)
{
	size_t at = 12;
	name->clear();
	while (at < q.size() && q[at] != 0) {
		size_t n = (unsigned char)q[at];
		if (n > 63 || at + 1 + n > q.size())
			return 0;
		*name += (name->empty() ? "" : ".") + q.substr(at + 1, n);
		at += 1 + n;
	}
	if (at + 5 > q.size())
		return 0;
	*type = (unsigned char)q[at + 1] << 8 | (unsigned char)q[at + 2];
	return at + 5;
}

std::string answer(const std::string &q, const std::string &mode, FILE *log)
{
	std::string name;
	int type = 0;
	size_t end = question_end(q, &name, &type);
	if (end == 0)
		return "";
	fprintf(log, "%s %d\n", name.c_str(), type);
	fflush(log);
	int rcode = mode == "nxdomain" ? 3 : mode == "servfail" ? 2 : 0;
	bool address = mode == "loopback" && type == 1;
	std::string r = q.substr(0, 2);
	r += (char)(0x80 | (q[2] & 0x79));	// QR, the opcode and RD as asked
	r += (char)(0x80 | rcode);		// RA
	r += std::string("\0\1\0", 3) + (char)(address ? 1 : 0) + std::string("\0\0\0\0", 4);
	r += q.substr(12, end - 12);
	if (address)
		r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4\x7f\0\0\1", 16);
	return r;
}

}  // namespace

int main(int argc, char *argv[])
{
	if (argc < 6 || strcmp(argv[4], "--") != 0) {
		fprintf(stderr, "usage: quorvel_slowdns DELAY_MS nxdomain|servfail|loopback LOG -- COMMAND...\n");
		return 2;
	}
	int delay = atoi(argv[1]);
	std::string mode = argv[2];
	FILE *log = fopen(argv[3], "w");
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(53);
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	if (log == nullptr || fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		perror("quorvel_slowdns");
		return 2;
	}
	pid_t child = fork();
	if (child == 0) {
		execvp(argv[5], argv + 5);
		_exit(127);
	}
	// The command's end wakes the loop as a question does.
	int ended = (int)syscall(SYS_pidfd_open, child, 0);
	std::vector<Late> late;
	for (;;) {
		int status;
		if (waitpid(child, &status, WNOHANG) == child)
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		long long wait = ended >= 0 ? -1 : 50;
		for (const Late &l : late) {
			long long left = std::max(0LL, l.due_ms - now_ms());
			if (wait < 0 || left < wait)
				wait = left;
		}
		struct pollfd fds[2] = {{fd, POLLIN, 0}, {ended, POLLIN, 0}};
		if (poll(fds, ended >= 0 ? 2 : 1, (int)wait) < 0 && errno != EINTR)
			return 2;
		if (fds[0].revents & POLLIN) {
			char buf[2048];
			Late l;
			socklen_t len = sizeof(l.to);
			ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&l.to, &len);
			if (n > 12) {
				l.reply = answer(std::string(buf, (size_t)n), mode, log);
				l.due_ms = now_ms() + delay;
				if (!l.reply.empty())
					late.push_back(l);
			}
		}
		for (size_t i = 0; i < late.size();) {
			if (late[i].due_ms > now_ms()) {
				i++;
				continue;
			}
			sendto(fd, late[i].reply.data(), late[i].reply.size(), 0, (struct sockaddr *)&late[i].to,
			    sizeof(late[i].to));
			late.erase(late.begin() + (long)i);
		}
	}
}
