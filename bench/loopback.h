// SPDX-License-Identifier: ISC
// A listening socket on 127.0.0.1 at a free port, for the bench helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

// The socket, with its address in *addr; -1 after saying why.
static inline int listen_loopback(int backlog, struct sockaddr_in *addr, const char *who)
{
	socklen_t length = sizeof(*addr);
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	*addr = {};
	addr->sin_family = AF_INET;
	addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd == -1 || bind(fd, (struct sockaddr *)addr, sizeof(*addr)) != 0 || listen(fd, backlog) != 0 ||
	    getsockname(fd, (struct sockaddr *)addr, &length) != 0) {
		fprintf(stderr, "%s: cannot listen on 127.0.0.1\n", who);
		return -1;
	}
	return fd;
}

// The same, its port printed on a line of its own for whoever started us.
static inline int listen_and_tell(int backlog, const char *who)
{
	struct sockaddr_in addr;
	int fd = listen_loopback(backlog, &addr, who);

	if (fd != -1) {
		printf("%d\n", ntohs(addr.sin_port));
		fflush(stdout);
	}
	return fd;
}
