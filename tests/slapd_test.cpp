// SPDX-License-Identifier: ISC
// Against a real slapd: listings, refusals and the chain of reports.
#include <gtest/gtest.h>

#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>


#include "run.h"

namespace {

const std::string admin = "cn=admin,dc=example,dc=com";
const std::string password = "secret";	// scripts/slapd.sh's default test password

// One slapd of each configuration, started when a test first needs it and
// stopped at the end of the suite.
class Servers : public testing::Test {
protected:
	// TearDownTestSuite runs after each suite that uses this fixture. Refusals is a suite of its
	// own, so the servers are stopped after one suite and started again for the next.
	static void TearDownTestSuite() { stop_shared_slapds(); }
	// Each distinct kinds string is passed to scripts/slapd.sh and gets one server, which is
	// shared by every test that asks for it.
	static Slapd *open_server() { return shared_slapd("open rootdse"); }
	static Slapd *authc_server() { return shared_slapd("authc"); }
	static Slapd *noanon_server() { return shared_slapd("noanon"); }
};

// Every line is an attribute name or a tab and a value, and a name line
// comes first.
void expect_listing_shape(const std::string &out)
{
	// An ASSERT in a void helper returns only from the helper. The calling test still goes on.
	ASSERT_FALSE(out.empty());
	ASSERT_EQ(out.back(), '\n');
	ASSERT_NE(out[0], '\t');
	size_t start = 0;
	while (start < out.size()) {
		// out is asserted to end in '\n', so find always finds a newline before the end and the
		// loop stops exactly at out.size().
		size_t end = out.find('\n', start);
		std::string line = out.substr(start, end - start);
		if (line.empty() || line[0] != '\t') {
			// Attribute-name lines may hold no space or tab. Value lines start with a tab and may
			// hold anything.
			EXPECT_EQ(line.find_first_of(" \t"), std::string::npos) << line;
		}
		start = end + 1;
	}
}

TEST_F(Servers, AnonymousListingHoldsTheOperationalAttributes)
{
	Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", open_server()->port_text()});
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);
	expect_listing_shape(o.out);
	// rfind with position 0 can match only at the start, so comparing to 0 checks that the listing
	// begins with this objectClass block.
	EXPECT_EQ(o.out.rfind("objectClass\n\ttop\n\tOpenLDAProotDSE\n\textensibleObject\n", 0), 0u)
	    << o.out;
	// Each block begins with "\n", so it matches a whole attribute line rather than the tail of a
	// value with the same text.
	for (const char *block : {
		 "\nnamingContexts\n\tdc=example,dc=com\n",
		 "\nsupportedLDAPVersion\n\t3\n",
		 "\ndescription\n\tfirst description\n\tsecond description\n",
		 "\nsupportedExtension\n\t1.3.6.1.4.1.4203.1.11.1\n",
		 "\nsupportedControl\n",
		 "\nsupportedSASLMechanisms\n",
		 "\nsubschemaSubentry\n\tcn=Subschema\n",
	     })
		EXPECT_NE(o.out.find(block), std::string::npos) << block;
}

TEST_F(Servers, AuthenticatedListingMatchesAnonymousOne)
{
	Outcome anonymous = run_quorvel({"-h", "127.0.0.1", "-P", open_server()->port_text()});
	Outcome bound = run_quorvel(
	    {"-h", "127.0.0.1", "-P", open_server()->port_text(), "-b", admin, "-p", password});
	EXPECT_EQ(bound.err, "");
	EXPECT_EQ(bound.status, 0);
	EXPECT_EQ(bound.out, anonymous.out);
}

TEST_F(Servers, TrailingCharactersAfterThePortAreIgnored)
{
	// The port text gets a trailing "x", and the run must still list the server.
	Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", open_server()->port_text() + "x"});
	EXPECT_EQ(o.status, 0);
	EXPECT_NE(o.out.find("namingContexts\n"), std::string::npos);
}

TEST_F(Servers, LastHostWins)
{
	Outcome o = run_quorvel({"-h", "a:b", "-h", "127.0.0.1", "-P", open_server()->port_text()});
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	// The second -h replaces the first, so the unparsable "[::1" is the host that gets reported.
	o = run_quorvel({"-h", "127.0.0.1", "-h", "[::1", "-P", open_server()->port_text()});
	EXPECT_EQ(o.err, "ldap_init\n: Bad parameter to an ldap routine (-9)\n"
	                 "Error setting ld for rootdse\n"
	                 "Unable to get rootdse for : [::1\n");
	EXPECT_EQ(o.status, 1);
}

struct Refusal {
	const char *name;
	std::string config;	// which server: open, authc, noanon, none
	std::vector<std::string> args;
	std::string err;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class Refusals : public Servers, public testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, ReportTheChainAndPrintNothing)
{
	const Refusal &r = GetParam();
	// With "none", a port where nothing listens is used, so the connection is refused.
	std::string port = r.config == "open" ? open_server()->port_text()
	    : r.config == "authc"             ? authc_server()->port_text()
	    : r.config == "noanon"            ? noanon_server()->port_text()
	                                      : std::to_string(unused_port());
	std::vector<std::string> args = {"-P", port};
	args.insert(args.end(), r.args.begin(), r.args.end());
	Outcome o = run_quorvel(args);
	std::string err = r.err;
	// Only the first "PORT" is replaced. The one table entry that uses it holds a single
	// occurrence.
	if (size_t at = err.find("PORT"); at != std::string::npos)
		err.replace(at, 4, port);
	EXPECT_EQ(o.err, err);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 1);
}

const std::string unable = "Unable to get rootdse for : 127.0.0.1\n";

// The naming lambda gives test names such as Table/Refusals.WrongPassword. PrintTo prints the same
// name in failure messages.
INSTANTIATE_TEST_SUITE_P(Table, Refusals, testing::Values(
    Refusal{"WrongPassword", "open", {"-h", "127.0.0.1", "-b", admin, "-p", "wrong"},
        "ldap_simple_bind_s: Invalid credentials (49)\n" + unable},
    Refusal{"DnWithoutPassword", "open", {"-h", "127.0.0.1", "-b", admin},
        "ldap_simple_bind_s: Server is unwilling to perform (53)\n"
        "\tadditional info: unauthenticated bind (DN with no password) disallowed\n" + unable},
    Refusal{"AnonymousBindRefused", "noanon", {"-h", "127.0.0.1"},
        "ldap_simple_bind_s: Inappropriate authentication (48)\n"
        "\tadditional info: anonymous bind disallowed\n" + unable},
    Refusal{"SearchRefused", "authc", {"-h", "127.0.0.1"},
        "ldap_get_lderrno: Server is unwilling to perform (53)\n"
        "\tadditional info: authentication required\n" + unable},
    Refusal{"NoServerOnThePort", "none", {"-h", "127.0.0.1"},
        "ldap_simple_bind_s: Can't contact LDAP server (-1)\n"
        "\tadditional info: 127.0.0.1:PORT : Connection refused\n" + unable},	// PORT: the -P
    Refusal{"HostLibldapCannotParse", "none", {"-h", "a:b"},
        "ldap_init\n: Bad parameter to an ldap routine (-9)\n"
        "Error setting ld for rootdse\nUnable to get rootdse for : a:b\n"}),
    [](const testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

TEST_F(Servers, RequireAuthcStillListsForABoundClient)
{
	Outcome o = run_quorvel(
	    {"-h", "127.0.0.1", "-P", authc_server()->port_text(), "-b", admin, "-p", password});
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);
	EXPECT_NE(o.out.find("namingContexts\n\tdc=example,dc=com\n"), std::string::npos);
}

// Only simple binds are made: no SASL mechanism plugin is loaded, neither
// from the machine's plugin directory nor from one that SASL_PATH names.
TEST_F(Servers, LoadsNoSaslPlugin)
{
	std::string plugins = scratch_dir() + "/plugins";
	glob_t found;
	// The glob covers the per-architecture library folders. The test fails, rather than passing
	// vacuously, when no plugin exists to be loaded.
	ASSERT_EQ(glob("/usr/lib/*/sasl2/libplain.so.2", 0, nullptr, &found), 0)
	    << "no SASL plugin on this machine to be loaded";
	mkdir(plugins.c_str(), 0700);
	// The symlink gives SASL_PATH a folder that holds a loadable plugin.
	symlink(found.gl_pathv[0], (plugins + "/libplain.so").c_str());
	globfree(&found);

	const std::string sasl_paths[] = {"", "SASL_PATH=" + plugins};
	for (const std::string &sasl_path : sasl_paths) {
		// LD_DEBUG=files makes the dynamic loader report on stderr each library it opens. Finding
		// "libldap" there proves the report was made, so an absent "libplain" means no plugin was
		// loaded.
		std::vector<std::string> env(1, "LD_DEBUG=files");
		if (!sasl_path.empty())
			env.push_back(sasl_path);
		Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", open_server()->port_text()}, env);
		EXPECT_EQ(o.status, 0);
		EXPECT_NE(o.err.find("libldap"), std::string::npos) << "the loader said nothing";
		EXPECT_EQ(o.err.find("libplain"), std::string::npos) << sasl_path << "\n" << o.err;
	}
}

// The listing is the whole point: a listing that could not be written fails.
TEST_F(Servers, UnwritableStandardOutputFails)
{
	// The wrapper is sh -c SCRIPT, followed by the binary and its args. The shell takes the binary
	// as $0 and the args as $@, so each script execs the binary with its stdout redirected.
	struct { const char *script, *err; } cases[] = {
		{"exec \"$0\" \"$@\" >/dev/full",
		    "Error writing to standard output : No space left on device\n"},
		{"exec \"$0\" \"$@\" >&-",
		    "Error writing to standard output : Bad file descriptor\n"},
		// A pipe nobody reads any more: a FIFO whose only reader has gone.
		// Like any filter, the tool then ends quietly by SIGPIPE.
		{"d=$(mktemp -d) && mkfifo \"$d/p\" && exec 3<>\"$d/p\" 4>\"$d/p\" 3<&- && "
		 "rm -r \"$d\" && exec \"$0\" \"$@\" >&4 4>&-", ""},
	};
	for (const auto &c : cases) {
		Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", open_server()->port_text()}, {},
		    {"/bin/sh", "-c", c.script});
		EXPECT_EQ(o.err, c.err) << c.script;
		// An empty expected error marks the SIGPIPE case. There the status is 128 + SIGPIPE, which
		// is 141 on Linux.
		EXPECT_EQ(o.status, *c.err ? 1 : 128 + SIGPIPE) << c.script;
	}
}

}  // namespace
