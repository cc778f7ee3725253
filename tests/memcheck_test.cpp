// SPDX-License-Identifier: ISC
// The main paths under valgrind memcheck: no leak of the tool's own, and no
// memory error.  libldap's own two leaks are suppressed in libldap.supp.
#include <gtest/gtest.h>

#include <stdlib.h>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "peer.h"
#include "run.h"

namespace {

// namingContexts holds two values, so the success path lists an attribute with more than one
// value.
const Attributes small_dse = {{"objectClass", {"top"}}, {"namingContexts", {"o=x", "o=y"}}};

// One path through the tool: what the peer sends after the bind, how it answers the bind, and the
// exit status the tool must end with.
struct Path {
	const char *name;
	std::vector<Step> steps;
	// Result code of the peer's bind answer; every path that scripts later steps uses 0, a bind
	// that succeeds.
	int bind_code;
	std::vector<std::string> args;	// instead of the peer, when not empty
	int status;
};

// gtest prints a failing parameter through this overload, so a report names the path instead of
// dumping its fields.
void PrintTo(const Path &p, std::ostream *os) { *os << p.name; }

class Memcheck : public testing::TestWithParam<Path> {};

TEST_P(Memcheck, NothingLeaksOrBreaks)
{
#ifdef QUORVEL_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	// A missing valgrind fails the test instead of skipping it, so no path passes unchecked.
	if (system("command -v valgrind >/dev/null") != 0)
		FAIL() << "valgrind is not installed (scripts/deps.sh installs it)";
	const Path &p = GetParam();
	Peer peer;
	peer.script(p.steps, BindMode::answer, p.bind_code);
	// Paths with args of their own still get a peer, but the tool is not pointed at it.
	std::vector<std::string> args = p.args;
	if (args.empty())
		args = {"-h", "127.0.0.1", "-P", std::to_string(peer.port()), "-b", "cn=x", "-p", "pw"};
	Outcome o = run_quorvel(args, {}, memcheck());
	EXPECT_EQ(o.status, p.status) << o.err;
	// valgrind begins each line of its reports with ==pid==, so any such mark in stderr means a
	// leak or memory error was reported.
	EXPECT_EQ(o.err.find("=="), std::string::npos) << o.err;
}

// The lambda names each instance after Path::name, which gtest requires to be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, Memcheck, testing::Values(
    Path{"Success", {entry_step("", small_dse), entry_step("", small_dse), result_step(0)}, 0, {}, 0},
    Path{"RefusedBind", {}, LDAP_INVALID_CREDENTIALS, {}, 1},
    Path{"RefusedSearch", {entry_step("", small_dse), result_step(LDAP_UNWILLING_TO_PERFORM)}, 0, {}, 1},
    Path{"BrokenStream", {entry_step("", small_dse), raw_step("\x30\x84\x7f\xff"), close_step()}, 0, {}, 1},
    Path{"UndecodableEntry",
        {raw_step(std::string("\x30\x0c\x02\x01\x02\x64\x07\x04\x00\x30\x03\x30\x01\x04", 14)),
            result_step(0)}, 0, {}, 1},
    Path{"AttributeListEndsInsideItsLastAttribute",
        {raw_step(std::string("\x30\x18\x02\x01\x02\x64\x13\x04\x00\x30\x0f"
                              "\x30\x08\x04\x01" "a" "\x31\x03\x04\x01" "1"
                              "\x30\x08\x04\x01" "b", 26)),
            result_step(0)}, 0, {}, 1},
    Path{"ZeroByteInsideAName",
        {entry_step("", {{std::string("b\0c", 3), {"2", "3"}}}), result_step(0)}, 0, {}, 1},
    Path{"ClosedAfterBind", {close_step()}, 0, {}, 1},
    Path{"FailedLdapInit", {}, 0, {"-h", "a:b"}, 1},
    Path{"UriLibldapRefuses", {}, 0, {"-h", "ldap://127.0.0.1 ldap://[::1"}, 1},
    Path{"UnknownCriticalUriExtension", {}, 0, {"-h", "ldap://127.0.0.1/????" "!x-frobnicate"}, 1},
    Path{"SocketPathNotEncoded", {}, 0, {"-h", "ldap://127.0.0.1, ldapi:///run/ldapi"}, 1},
    Path{"LineEndsInAValue", {entry_step("", {{"a\nb", {"1\r\n2"}}}), result_step(0)}, 0, {}, 0},
    Path{"Usage", {}, 0, {"-x"}, 1}),
    [](const testing::TestParamInfo<Path> &info) { return std::string(info.param.name); });

}  // namespace
