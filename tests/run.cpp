// SPDX-License-Identifier: ISC
#include "run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#ifndef QUORVEL_BIN
#error "QUORVEL_BIN must name the binary under test"
#endif

// A run that outlives this is killed, so that a hang fails a test
// instead of stalling the suite.
static const int guard_seconds = 120;

const std::string &scratch_dir()
{
	// The folder is made by this static's initialiser on the first call, and later calls return
	// the same path. If mkdtemp fails, that first call throws, and the next call tries again.
	static std::string dir = [] {
		char tmpl[] = "/tmp/quorvel-test.XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		// atexit takes a plain function pointer, so the lambda cannot capture tmpl. The path is
		// therefore copied into a static buffer that outlives this frame, and remove_all deletes
		// the folder and everything under it at exit.
		static char made[sizeof(tmpl)];
		memcpy(made, tmpl, sizeof(tmpl));
		atexit([] { std::filesystem::remove_all(made); });
		return std::string(tmpl);
	}();
	return dir;
}

std::string source_path(const std::string &relative)
{
	return std::string(QUORVEL_SOURCE_DIR) + "/" + relative;
}

// A pipe, or a pseudo-terminal in raw mode (so that the bytes arrive as
// written, without the line discipline's CR).
static void open_channel(int fds[2], bool terminal)
{
	if (terminal) {
		struct termios raw;
		// cfmakeraw fills the attributes that openpty gives the new pair. The child's output is
		// then not post-processed, so a "\n" stays "\n".
		cfmakeraw(&raw);
		if (openpty(&fds[0], &fds[1], nullptr, &raw, nullptr) != 0)
			throw std::runtime_error("openpty failed");
		// Close-on-exec keeps these descriptors out of the executed binary. The child's copies
		// that dup2 makes on 1 and 2 do not carry the flag, so only those survive exec.
		fcntl(fds[0], F_SETFD, FD_CLOEXEC);
		fcntl(fds[1], F_SETFD, FD_CLOEXEC);
	} else if (pipe2(fds, O_CLOEXEC) != 0) {
		throw std::runtime_error("pipe failed");
	}
}

// argv is wrapper, then the binary, then args. For example, wrapper {"valgrind", "-q"} and args
// {"-h", "x"} give valgrind -q QUORVEL_BIN -h x, and execvpe looks only the first word up in PATH.
static Child spawn(const std::vector<std::string> &args, const std::vector<std::string> &extra_env,
    const std::vector<std::string> &wrapper, bool out_terminal, bool err_terminal = false)
{
	int out[2], err[2];
	Child child;

	open_channel(out, out_terminal);
	open_channel(err, err_terminal);

	std::vector<std::string> argv = wrapper;
	argv.push_back(QUORVEL_BIN);
	argv.insert(argv.end(), args.begin(), args.end());
	// The child gets no variable of the test's own environment except the sanitizer options.
	// extra_env is appended after the fixed entries.
	std::vector<std::string> env = {
		"PATH=/usr/local/bin:/usr/bin:/bin",
		"HOME=" + scratch_dir(),
		"LC_ALL=C",
	};
	if (const char *asan = getenv("ASAN_OPTIONS"))
		env.push_back(std::string("ASAN_OPTIONS=") + asan);
	if (const char *ubsan = getenv("UBSAN_OPTIONS"))
		env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
	env.insert(env.end(), extra_env.begin(), extra_env.end());

	// These pointers point into argv and env, which stay alive in this frame through fork and
	// exec.
	std::vector<char *> cargv, cenv;
	for (auto &a : argv)
		cargv.push_back(const_cast<char *>(a.c_str()));
	cargv.push_back(nullptr);
	for (auto &e : env)
		cenv.push_back(const_cast<char *>(e.c_str()));
	cenv.push_back(nullptr);

	child.pid = fork();
	if (child.pid == 0) {
		// The write ends become stdout and stderr. Stdin is /dev/null, so anything that reads
		// input sees end of file at once instead of waiting.
		dup2(out[1], 1);
		dup2(err[1], 2);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		// If open returned 0, 1 or 2, that descriptor is now one of the standard ones and must
		// stay open.
		if (null > 2)
			close(null);
		// Relative files the binary touches land in the scratch folder. Status 126 marks a failed
		// chdir and 127 a failed exec; both reach Outcome.status through finish.
		if (chdir(scratch_dir().c_str()) != 0)
			_exit(126);
		execvpe(cargv[0], cargv.data(), cenv.data());
		_exit(127);
	}
	// The parent must drop its write ends, or the read ends would never reach end of file and
	// finish would wait until the guard kills the child.
	close(out[1]);
	close(err[1]);
	child.out_fd = out[0];
	child.err_fd = err[0];
	return child;
}

Child start_quorvel(const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env, const std::vector<std::string> &wrapper)
{
	return spawn(args, extra_env, wrapper, false);
}

Outcome finish(Child *child)
{
	Outcome o;
	// Both streams are read until each ends. poll waits at most 200 ms, so the deadline is checked
	// even while the child is silent.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_seconds);
	struct pollfd fds[2] = {{child->out_fd, POLLIN, 0}, {child->err_fd, POLLIN, 0}};
	std::string *sinks[2] = {&o.out, &o.err};
	int open_fds = 2;
	char buf[65536];

	while (open_fds > 0) {
		if (std::chrono::steady_clock::now() > deadline) {
			kill(child->pid, SIGKILL);
			o.err += "\n[killed: the run did not end in time]\n";
			break;
		}
		if (poll(fds, 2, 200) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			// A result of n <= 0 is end of file or an error. Either way that stream is finished,
			// and its pollfd entry is set to -1 so poll ignores it.
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				sinks[i]->append(buf, (size_t)n);
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	// This only closes streams that were still open when the deadline loop broke off.
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);
	int wstatus = 0;
	waitpid(child->pid, &wstatus, 0);
	// A child killed by SIGKILL gives 128 + 9 = 137. An exit such as valgrind's 99 is kept as it
	// is.
	o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
	return o;
}

Outcome run_quorvel(const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env, const std::vector<std::string> &wrapper)
{
	Child c = start_quorvel(args, extra_env, wrapper);
	return finish(&c);
}

Outcome run_quorvel_on_terminal(const std::vector<std::string> &args)
{
	Child c = spawn(args, {}, {}, true);
	return finish(&c);
}

Outcome run_quorvel_on(bool out_terminal, bool err_terminal, const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env)
{
	Child c = spawn(args, extra_env, {}, out_terminal, err_terminal);
	return finish(&c);
}

std::vector<std::string> memcheck()
{
	// With --error-exitcode=99, any memory error or any leak of the three listed kinds makes the
	// wrapped run's status 99.
	return {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
	    "--show-leak-kinds=definite,indirect,possible",
	    "--errors-for-leak-kinds=definite,indirect,possible",
	    "--suppressions=" + source_path("tests/libldap.supp")};
}

std::string capture(const std::string &command)
{
	std::string out;
	char buf[256];
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		throw std::runtime_error("popen failed: " + command);
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	// pclose is non-zero when the command exits non-zero or dies by a signal, so a failing script
	// throws instead of returning partial output.
	if (pclose(p) != 0)
		throw std::runtime_error("failed: " + command);
	return out;
}

Slapd::Slapd(const std::string &kinds)
{
	static int count = 0;
	// The pid and a per-process counter give each Slapd of this process its own folder under the
	// scratch folder.
	dir_ = scratch_dir() + "/slapd." + std::to_string(getpid()) + "." + std::to_string(count++);
	// The script's output must begin with the port. stoi reads the leading digits, skips the
	// trailing newline, and throws when there is no number.
	port_ = std::stoi(capture(source_path("scripts/slapd.sh") + " start " + dir_ + " " + kinds));
}

Slapd::~Slapd()
{
	std::string cmd = source_path("scripts/slapd.sh") + " stop " + dir_ + " && rm -rf " + dir_;
	// A destructor must not throw, so a failed stop is only reported.
	if (system(cmd.c_str()) != 0)
		fprintf(stderr, "could not stop slapd in %s\n", dir_.c_str());
}

static std::map<std::string, std::unique_ptr<Slapd>> &shared_slapds()
{
	static std::map<std::string, std::unique_ptr<Slapd>> servers;
	return servers;
}

Slapd *shared_slapd(const std::string &kinds)
{
	// operator[] makes an empty slot for a new kinds string. If the Slapd constructor throws, the
	// slot stays empty, and a later call tries again.
	auto &slot = shared_slapds()[kinds];
	if (!slot)
		slot = std::make_unique<Slapd>(kinds);
	return slot.get();
}

void stop_shared_slapds()
{
	// Destroying each Slapd runs its stop script. A later shared_slapd call starts a fresh server.
	shared_slapds().clear();
}

int unused_port()
{
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port 0 lets the kernel pick a free port, and getsockname reads back which one it picked.
	bind(fd, (struct sockaddr *)&addr, sizeof(addr));
	getsockname(fd, (struct sockaddr *)&addr, &len);
	close(fd);	// nothing listens there now
	return ntohs(addr.sin_port);
}

int listen_on_loopback(int backlog, int *port)
{
	struct sockaddr_in addr = {};
	socklen_t len = sizeof(addr);
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Unlike unused_port, the socket is returned still listening, so the port stays taken for as
	// long as the caller holds fd.
	if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, backlog) != 0 ||
	    getsockname(fd, (struct sockaddr *)&addr, &len) != 0)
		throw std::runtime_error("cannot listen on 127.0.0.1");
	*port = ntohs(addr.sin_port);
	return fd;
}

std::string machine_name()
{
	char name[256] = "";
	// Passing one byte less than the buffer keeps the zeroed last byte as a terminator, even if
	// the name is cut short.
	gethostname(name, sizeof(name) - 1);
	struct hostent *h = gethostbyname(name);
	// The resolver's canonical name is preferred. When the lookup fails, the name from gethostname
	// is returned as it is.
	return h != nullptr && h->h_name != nullptr ? h->h_name : name;
}

const std::string by_localhost = " (libldap checks localhost as this machine's own name)";

const bool openssl = std::string(QUORVEL_TLS_PACKAGE) == "OpenSSL";

std::string on_stack(const std::string &gnutls, const std::string &openssl_text)
{
	// openssl is fixed at build time by QUORVEL_TLS_PACKAGE, so each call picks the same argument
	// for the whole run.
	return openssl ? openssl_text : gnutls;
}

const std::string &certs()
{
	// The certificates are generated once per process. If the script fails, capture throws from
	// the first call.
	static const std::string dir = [] {
		std::string d = scratch_dir() + "/certs";
		capture(source_path("scripts/test-certs.sh") + " " + d);
		return d;
	}();
	return dir;
}

std::string cert(const std::string &name) { return certs() + "/" + name; }
