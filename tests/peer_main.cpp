// SPDX-License-Identifier: ISC
// The scripted peer as a program: serves a root DSE search with ENTRIES
// entries of ATTRIBUTES attributes each (ten unless given) to every client,
// until killed.  Prints its port on standard output once it listens.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "peer.h"

int main(int argc, char *argv[])
{
	if (argc < 2 || argc > 3 || atoi(argv[1]) < 0 || (argc == 3 && atoi(argv[2]) < 1)) {
		fprintf(stderr, "usage: quorvel_peer ENTRIES [ATTRIBUTES]\n");
		return 2;
	}
	int entries = atoi(argv[1]), attributes = argc == 3 ? atoi(argv[2]) : 10;
	Attributes attrs;
	for (int a = 0; a < attributes; a++)
		attrs.push_back({"attribute" + std::to_string(a),
		    {"value of attribute " + std::to_string(a) + " in the streaming benchmark"}});
	std::vector<Step> steps = {entry_step("", attrs, entries), result_step(0)};

	Peer peer;
	peer.script(steps);
	printf("%d\n", peer.port());
	fflush(stdout);
	for (;;)
		pause();
}
