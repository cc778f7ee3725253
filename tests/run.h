// SPDX-License-Identifier: ISC
// Runs the built quorvel binary as a process, the way a user would: with
// HOME and the working directory in a throwaway folder, so that no
// ldaprc or LDAP* variable of the machine or a user changes a result.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Outcome {
	int status = -1;	// exit status, or 128 + signal
	std::string out, err;
};

struct Child {
	pid_t pid = -1;
	int out_fd = -1, err_fd = -1;
};

// extra_env: "NAME=value" entries added to the clean environment.
// wrapper: a command put in front of the binary (valgrind, say).
Child start_quorvel(const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env = {},
    const std::vector<std::string> &wrapper = {});
Outcome finish(Child *child);

Outcome run_quorvel(const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env = {},
    const std::vector<std::string> &wrapper = {});

// The same with standard output on a pseudo-terminal.
Outcome run_quorvel_on_terminal(const std::vector<std::string> &args);

// Standard output and standard error each on a pseudo-terminal or a pipe.
Outcome run_quorvel_on(bool out_terminal, bool err_terminal, const std::vector<std::string> &args,
    const std::vector<std::string> &extra_env = {});

// valgrind memcheck as a wrapper for run_quorvel: any leak or memory error
// makes the run exit 99.  libldap's own leaks are suppressed.
std::vector<std::string> memcheck();

// A throwaway folder that lives as long as the test binary.
const std::string &scratch_dir();

// The certificates of scripts/test-certs.sh, made once in the scratch
// folder, and one of them by its file name.
const std::string &certs();
std::string cert(const std::string &name);

// The standard output of a shell command; throws when it fails.
std::string capture(const std::string &command);

// The source tree, for scripts and fixtures.
std::string source_path(const std::string &relative);

// A throwaway slapd of scripts/slapd.sh, stopped when destroyed.
class Slapd {
public:
	explicit Slapd(const std::string &kinds);
	~Slapd();
	int port() const { return port_; }
	std::string port_text() const { return std::to_string(port_); }
	const std::string &dir() const { return dir_; }	// ca.pem and ldapi of a tls one

private:
	std::string dir_;
	int port_ = 0;
};

// One slapd per configuration, started when a test first asks for it and
// kept for the others; stop_shared_slapds() stops them all, from a
// suite's TearDownTestSuite.
Slapd *shared_slapd(const std::string &kinds);
void stop_shared_slapds();

// The name libldap checks a certificate against when the URI says
// localhost: the machine's own, as libldap finds it.
std::string machine_name();
// What the failure report adds after that name.
extern const std::string by_localhost;

// Where the two TLS libraries libldap may be built with differ in their
// facts, each one's truth: what they accept, and their own words.
extern const bool openssl;
std::string on_stack(const std::string &gnutls, const std::string &openssl_text);

// A listening socket on 127.0.0.1 at a free port; throws when none can be had.
int listen_on_loopback(int backlog, int *port);

// A port on 127.0.0.1 where nothing listens.
int unused_port();
