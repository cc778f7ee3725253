// SPDX-License-Identifier: ISC
// Opens COUNT silent hosts on 127.0.0.1, prints their ports on one line,
// and holds them until standard input closes or it is killed.
//
// usage: silent COUNT
//
// A silent host is a listening socket with a backlog of 0 whose queue is
// filled by one connection of our own, never accepted: the kernel then
// drops every further SYN, and a client's connect waits as it would for a
// host that is down.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "loopback.h"

int main(int argc, char *argv[])
{
	int count = argc == 2 ? atoi(argv[1]) : 0;
	if (count < 1) {
		fprintf(stderr, "usage: silent COUNT\n");
		return 2;
	}
	for (int i = 0; i < count; i++) {
		struct sockaddr_in addr;
		if (listen_loopback(0, &addr, "silent") == -1)
			return 1;
		int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (filler == -1 || connect(filler, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
			perror("silent: filling the queue");
			return 1;
		}
		printf("%s%d", i > 0 ? " " : "", ntohs(addr.sin_port));
	}
	printf("\n");
	fflush(stdout);
	// The sockets live as long as we do.
	char buffer[256];
	while (read(0, buffer, sizeof(buffer)) > 0)
		;
	return 0;
}
