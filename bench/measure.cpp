// SPDX-License-Identifier: ISC
// Runs commands in turn, RUNS times each, with standard output and error
// thrown away, and prints for each command one line:
//
//   INDEX MEDIAN_US P10_US P90_US MAX_RSS_KIB
//
// usage: measure RUNS -- COMMAND... [-- COMMAND...]...
// A run that does not exit 0 ends the measurement with status 1.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <vector>

extern char **environ;

static double now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int main(int argc, char *argv[])
{
	if (argc < 4 || strcmp(argv[2], "--") != 0) {
		fprintf(stderr, "usage: measure RUNS -- COMMAND... [-- COMMAND...]...\n");
		return 2;
	}
	int runs = atoi(argv[1]);
	std::vector<std::vector<char *>> commands;
	for (int i = 2; i < argc; i++) {
		if (strcmp(argv[i], "--") == 0)
			commands.emplace_back();
		else
			commands.back().push_back(argv[i]);
	}
	for (auto &c : commands)
		c.push_back(nullptr);

	posix_spawn_file_actions_t quiet;
	posix_spawn_file_actions_init(&quiet);
	posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

	std::vector<std::vector<double>> times(commands.size());
	std::vector<long> max_rss(commands.size(), 0);
	for (int r = 0; r < runs; r++) {
		for (size_t c = 0; c < commands.size(); c++) {
			pid_t pid;
			int status;
			struct rusage usage;
			double start = now_us();
			if (posix_spawnp(&pid, commands[c][0], &quiet, nullptr, commands[c].data(),
			        environ) != 0 ||
			    wait4(pid, &status, 0, &usage) != pid) {
				fprintf(stderr, "measure: cannot run %s\n", commands[c][0]);
				return 1;
			}
			times[c].push_back(now_us() - start);
			if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
				fprintf(stderr, "measure: %s failed\n", commands[c][0]);
				return 1;
			}
			max_rss[c] = std::max(max_rss[c], usage.ru_maxrss);
		}
	}
	for (size_t c = 0; c < commands.size(); c++) {
		std::vector<double> &t = times[c];
		std::sort(t.begin(), t.end());
		auto at = [&](double q) { return t[(size_t)(q * (double)(t.size() - 1) + 0.5)]; };
		printf("%zu %.0f %.0f %.0f %ld\n", c, at(0.5), at(0.1), at(0.9), max_rss[c]);
	}
	return 0;
}
