// SPDX-License-Identifier: ISC
// A name server that answers late.  libldap waits for its resolver as long
// as the resolver takes, whatever LDAPNETWORK_TIMEOUT says, and the account
// of the host is of that lookup: the resolver's words, or the addresses it
// gave, however late they came.  Each run is in a network namespace of its
// own, where the addresses of the machine's name servers are put on the
// loopback and quorvel_slowdns answers on them: no question leaves it, and
// /etc is left as it is (nothing the resolver reads from the environment
// can point it elsewhere, and a mount namespace cannot be made in a chroot).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "run.h"

namespace {

#ifndef QUORVEL_SLOWDNS
#error "QUORVEL_SLOWDNS must name the late name server"
#endif

// The wrapper that runs the tool beside a name server answering after
// delay_ms, in mode; its questions go to log.
std::vector<std::string> late_name_server(int delay_ms, const std::string &mode, const std::string &log)
{
	return {"unshare", getuid() == 0 ? "-n" : "-rn", "/bin/sh", "-c",
	    "ip link set lo up && "
	    "for ns in $(sed -n 's/^nameserver[[:blank:]]*\\([0-9.]*\\)[[:blank:]]*$/\\1/p' /etc/resolv.conf); do "
	    "case $ns in 127.*) ;; *) ip addr add $ns/32 dev lo || exit 1 ;; esac; done && "
	    "exec " QUORVEL_SLOWDNS " " + std::to_string(delay_ms) + " " + mode + " " + log + " -- \"$0\" \"$@\""};
}

// One try of each name server, long enough for any delay here.
const std::vector<std::string> resolver_settings = {"RES_OPTIONS=timeout:5 attempts:1"};

struct Late {
	const char *name;
	int delay_ms;
	std::string mode;
	std::vector<std::string> env;
	std::string cause;	// after "host:port : "
};

void PrintTo(const Late &l, std::ostream *os) { *os << l.name; }

class LateResolver : public testing::TestWithParam<Late> {};

// Each delay is longer than the look's own deadline (0.3 s under
// LDAPNETWORK_TIMEOUT, 3 s without): a second lookup of the look's would
// end after it, and tell nothing.
TEST_P(LateResolver, HostIsToldWhatLibldapsOwnLookupMet)
{
	const Late &l = GetParam();
	const std::string port = std::to_string(unused_port());
	// A name with its final dot: no search domain of the machine's is tried after it.
	const std::string host = "ldap.quorvel-test.example.", log = scratch_dir() + "/questions." + l.name;
	std::vector<std::string> env = resolver_settings;
	env.insert(env.end(), l.env.begin(), l.env.end());
	Outcome o = run_quorvel({"-h", host, "-P", port}, env, late_name_server(l.delay_ms, l.mode, log));
	EXPECT_EQ(o.err, "ldap_simple_bind_s: Can't contact LDAP server (-1)\n\tadditional info: " + host + ":" +
	                     port + " : " + l.cause + "\nUnable to get rootdse for : " + host + "\n");
	EXPECT_EQ(o.status, 1);

	// libldap's lookup alone: no question was asked twice.
	std::ifstream in(log);
	std::map<std::string, int> asked;
	for (std::string line; std::getline(in, line);)
		asked[line]++;
	EXPECT_FALSE(asked.empty());
	for (const auto &[question, times] : asked)
		EXPECT_EQ(times, 1) << question;
}

INSTANTIATE_TEST_SUITE_P(Table, LateResolver, testing::Values(
    Late{"NoSuchNameUnderANetworkBound", 1500, "nxdomain", {"LDAPNETWORK_TIMEOUT=1"}, "Name or service not known"},
    Late{"ServerFailureUnderANetworkBound", 1500, "servfail", {"LDAPNETWORK_TIMEOUT=1"},
        "Temporary failure in name resolution"},
    Late{"NoSuchNameWithoutABound", 3300, "nxdomain", {}, "Name or service not known"},
    // The address came late too: the look tries the one libldap tried.
    Late{"LateAddressRefused", 1500, "loopback", {"LDAPNETWORK_TIMEOUT=1"}, "Connection refused"}),
    [](const testing::TestParamInfo<Late> &info) { return std::string(info.param.name); });

// The addresses of a host are tried again from the source address libldap
// binds to, read from LDAPSOCKET_BIND_ADDRESSES as libldap reads it: an
// IPv4 address in any form inet_aton takes, the first of each family, and
// none at all when a word is left over.  A closed port on 127.0.0.1: where
// libldap binds to an address this machine lacks, the bind is what it met;
// where it binds to none, the refusal.
struct Source {
	const char *name;
	const char *setting;
	const char *cause;	// after "127.0.0.1:port : "
};

void PrintTo(const Source &s, std::ostream *os) { *os << s.name; }

class SourceAddress : public testing::TestWithParam<Source> {};

TEST_P(SourceAddress, IsTheOneLibldapBindsTo)
{
	const Source &s = GetParam();
	const std::string port = std::to_string(unused_port());
	Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", port}, {std::string("LDAPSOCKET_BIND_ADDRESSES=") + s.setting});
	EXPECT_EQ(o.err, "ldap_simple_bind_s: Can't contact LDAP server (-1)\n\tadditional info: 127.0.0.1:" + port +
	                     " : " + s.cause + "\nUnable to get rootdse for : 127.0.0.1\n");
	EXPECT_EQ(o.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SourceAddress, testing::Values(
    Source{"OneNumber", "3221226249", "Cannot assign requested address (source address 3221226249)"},
    Source{"IPv6First", "::1 192.0.2.9", "Cannot assign requested address (source address 192.0.2.9)"},
    Source{"TwoOfOneFamily", "192.0.2.9 192.0.2.10", "Connection refused"},
    Source{"AWordLeftOver", "192.0.2.9 bogus", "Connection refused"}),
    [](const testing::TestParamInfo<Source> &info) { return std::string(info.param.name); });

}  // namespace
