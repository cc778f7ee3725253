// SPDX-License-Identifier: ISC
// The command line: every way to call the tool wrongly, against the exact
// standard error, empty standard output and exit status.
#include <gtest/gtest.h>

#include "run.h"

namespace {

const std::string prog = QUORVEL_BIN;

std::string usage_text()
{
	return "Quorvel v.1.0 by the Quorvel developers (quorvel-devel@example.org)\n"
	       "Usage : " + prog + " [-h host] options\n"
	       "Options :\n"
	       "\t[-b binddn]\n"
	       "\t[-p password]\n"
	       "\t[-P port]\n";
}

struct CliCase {
	const char *name;
	std::vector<std::string> args;
	std::string err;
};

void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, RefusesWithExactMessages)
{
	const CliCase &c = GetParam();
	Outcome o = run_quorvel(c.args);
	EXPECT_EQ(o.err, c.err);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 1);
}

const std::string need_host = "You need to specify a host\n";
std::string no_session(const std::string &host)
{
	return "Error setting ld for rootdse\nUnable to get rootdse for : " + host + "\n";
}
std::string not_ldap(const std::string &uri)
{
	return "Unsupported scheme in URI : " + uri + " (quorvel reads ldap://, ldaps:// and ldapi://)\n";
}
std::string invalid(const char *n) { return std::string("Invalid port specified : ") + n + "\n"; }
std::string unknown(char letter, bool missing_argument)
{
	std::string parser = missing_argument
	    ? prog + ": option requires an argument -- '" + letter + "'\n"
	    : prog + ": invalid option -- '" + letter + "'\n";
	return parser + "Unknown option specified : -" + letter + "\n" + usage_text();
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::Values(
    CliCase{"NoArguments", {}, usage_text()},
    CliCase{"PortZero", {"-h", "x", "-P", "0"}, invalid("0")},
    CliCase{"PortNegative", {"-h", "x", "-P", "-1"}, invalid("-1")},
    CliCase{"PortWithoutDigits", {"-h", "x", "-P", "abc"}, invalid("0")},
    CliCase{"PortAboveRange", {"-h", "x", "-P", "65536"}, invalid("65536")},
    CliCase{"PortLeadingBlanksAndSign", {"-h", "x", "-P", "  +70000"}, invalid("70000")},
    CliCase{"PortBeyondIntDoesNotWrap", {"-h", "x", "-P", "4294967685"}, invalid("2147483647")},
    CliCase{"PortBelowIntDoesNotWrap", {"-h", "x", "-P", "-4294967296"}, invalid("-2147483648")},
    CliCase{"PortBeyondLong", {"-h", "x", "-P", "99999999999999999999999"}, invalid("2147483647")},
    CliCase{"BadPortWithoutHost", {"-P", "0"}, invalid("0")},
    CliCase{"BadPortBeforeUnknownOption", {"-P", "0", "-x"}, invalid("0")},
    CliCase{"UnknownOptionBeforeBadPort", {"-x", "-P", "0"}, unknown('x', false)},
    CliCase{"HostWithoutArgument", {"-h"}, unknown('h', true)},
    CliCase{"PortWithoutArgument", {"-h", "x", "-P"}, unknown('P', true)},
    CliCase{"OnlyNonOptions", {"one", "two"}, need_host + usage_text()},
    CliCase{"BindDnButNoHost", {"-b", "cn=x", "-p", "pw"}, need_host + usage_text()},
    CliCase{"UriLibldapCannotParse", {"-h", "ldap://[::1"},
        "ldap_initialize: Bad parameter to an ldap routine (-9)\n" + no_session("ldap://[::1")},
    CliCase{"UriListWithABadOne", {"-h", "ldap://127.0.0.1 ldap://[::1"},
        "ldap_initialize: Bad parameter to an ldap routine (-9)\n" +
        no_session("ldap://127.0.0.1 ldap://[::1")},
    // Another scheme is no host text: refused before libldap sees it.
    CliCase{"UnknownScheme", {"-h", "cldap://127.0.0.1"},
        not_ldap("cldap://127.0.0.1") + no_session("cldap://127.0.0.1")},
    // Which text is a URI: its first token, after blanks or commas, names
    // ldap://, ldaps:// or ldapi:// in any case; libldap's parser then
    // refuses these, and ldap_init refuses the host texts.
    CliCase{"UriAfterABlank", {"-h", " ldap://[::1"},
        "ldap_initialize: Bad parameter to an ldap routine (-9)\n" + no_session(" ldap://[::1")},
    CliCase{"UriAfterAComma", {"-h", ",ldap://[::1"},
        "ldap_initialize: Bad parameter to an ldap routine (-9)\n" + no_session(",ldap://[::1")},
    CliCase{"UriInCapitals", {"-h", "LDAPS://[::1"},
        "ldap_initialize: Bad parameter to an ldap routine (-9)\n" + no_session("LDAPS://[::1")},
    CliCase{"OneSlashIsAHostText", {"-h", "ldaps:/127.0.0.1"},
        "ldap_init\n: Bad parameter to an ldap routine (-9)\n" + no_session("ldaps:/127.0.0.1")},
    CliCase{"LongerSchemeIsAnother", {"-h", "ldapx://127.0.0.1"},
        not_ldap("ldapx://127.0.0.1") + no_session("ldapx://127.0.0.1")},
    CliCase{"SchemeInsideIsAnother", {"-h", "xldap://127.0.0.1"},
        not_ldap("xldap://127.0.0.1") + no_session("xldap://127.0.0.1")}),
    [](const testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

// Ports at the edges of the range pass the check and reach the connection.
TEST(CommandLinePort, EdgesOfRangeAreAccepted)
{
	for (const char *port : {"1", "65535"}) {
		Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", port});
		EXPECT_EQ(o.err, std::string("ldap_simple_bind_s: Can't contact LDAP server (-1)\n"
		                             "\tadditional info: 127.0.0.1:") + port +
		                     " : Connection refused\nUnable to get rootdse for : 127.0.0.1\n") << port;
		EXPECT_EQ(o.status, 1);
	}
}

}  // namespace
