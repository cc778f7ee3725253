// SPDX-License-Identifier: ISC
// LDAP URIs in -h: ldaps://, StartTLS (x-starttls) and ldapi:// against a
// slapd with a throwaway CA, handshakes that fail and the line that names
// why, and StartTLS refused by the scripted peer.
#include <gtest/gtest.h>

#include <stdlib.h>


#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "peer.h"
#include "run.h"

namespace {

const std::string admin = "cn=admin,dc=example,dc=com";
const std::string password = "secret";	// scripts/slapd.sh's default test password

// slapd offers more SASL mechanisms over a protected connection (PLAIN,
// LOGIN) and over ldapi (EXTERNAL): the listing without that attribute.
std::string without_sasl_mechanisms(const std::string &listing)
{
	std::string kept;
	bool skipping = false;
	size_t start = 0;
	while (start < listing.size()) {
		size_t end = listing.find('\n', start) + 1;
		std::string line = listing.substr(start, end - start);
		if (line[0] != '\t')
			skipping = line == "supportedSASLMechanisms\n";
		if (!skipping)
			kept += line;
		start = end;
	}
	return kept;
}

class Tls : public testing::Test {
protected:
	static void TearDownTestSuite() { stop_shared_slapds(); }
	static Slapd *server() { return shared_slapd("open tls"); }
	static int ldap_port() { return server()->port(); }
	static int ldaps_port() { return server()->port() + 1; }
	static std::string ldap() { return "ldap://127.0.0.1:" + std::to_string(ldap_port()); }
	static std::string ldaps() { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port()); }
	static std::string ldapi()
	{
		std::string uri = "ldapi://";
		for (char c : server()->dir() + "/ldapi")
			uri += c == '/' ? std::string("%2F") : std::string(1, c);
		return uri;
	}
	static std::vector<std::string> trusting() { return {"LDAPTLS_CACERT=" + server()->dir() + "/ca.pem"}; }
	static std::string plain_listing()
	{
		Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", std::to_string(ldap_port())});
		EXPECT_EQ(o.status, 0) << o.err;
		return without_sasl_mechanisms(o.out);
	}
};

// Every way in lists the same root DSE as plain LDAP does.
TEST_F(Tls, EveryTransportListsTheSameRootDse)
{
	const std::string expected = plain_listing();
	ASSERT_NE(expected.find("namingContexts\n"), std::string::npos);
	const std::string p = std::to_string(ldap_port()), s = std::to_string(ldaps_port());
	const std::vector<std::vector<std::string>> cases = {
		{"-h", ldaps()},
		{"-h", ldap() + "/????x-starttls"},
		{"-h", ldap() + "/????" "!x-starttls"},
		{"-h", ldapi()},
		{"-h", "LDAPS://127.0.0.1:" + s},
		{"-h", "ldaps://127.0.0.1", "-P", s},		// -P for a URI without a port
		{"-h", ldaps(), "-P", "1"},			// the URI's own port wins
		{"-h", "ldap://127.0.0.1:1, " + ldaps()},	// a list, tried in turn
		{"-h", "ldap://127.0.0.1", "-P", p},
	};
	for (const auto &args : cases) {
		Outcome o = run_quorvel(args, trusting());
		EXPECT_EQ(o.err, "") << args[1];
		EXPECT_EQ(o.status, 0) << args[1];
		EXPECT_EQ(without_sasl_mechanisms(o.out), expected) << args[1];
	}
}

TEST_F(Tls, ProtectedBindSucceedsWhereThePlainOneIsRefused)
{
	const std::string expected = plain_listing();
	Outcome o = run_quorvel({"-h", ldap(), "-b", admin, "-p", password}, trusting());
	EXPECT_EQ(o.err, "ldap_simple_bind_s: Confidentiality required (13)\n"
	                 "\tadditional info: confidentiality required; the server requires TLS : use ldaps:// or "
	                 "the x-starttls extension (ldap://host/????x-starttls)\n"
	                 "Unable to get rootdse for : " + ldap() + "\n");
	EXPECT_EQ(o.status, 1);

	for (const std::string &uri : {ldaps(), ldap() + "/????x-starttls", ldapi()}) {
		o = run_quorvel({"-h", uri, "-b", admin, "-p", password}, trusting());
		EXPECT_EQ(o.err, "") << uri;
		EXPECT_EQ(o.status, 0) << uri;
		EXPECT_EQ(without_sasl_mechanisms(o.out), expected) << uri;
	}
}

// The certificate is for 127.0.0.1 alone; libldap checks the name
// localhost as the machine's own host name.  Each cause stands on the
// additional info line, with the host and port it is of.
TEST_F(Tls, FailedHandshakesNameTheirCause)
{
	const std::string p = std::to_string(ldap_port()), s = std::to_string(ldaps_port());
	const std::string contact = "ldap_simple_bind_s: Can't contact LDAP server (-1)\n";
	struct {
		std::string uri;
		bool trusted;
		std::string report, cause;
	} cases[] = {
		{ldaps(), false, contact, "127.0.0.1:" + s + " : TLS handshake failed : the chain ends in "
		    "the CA \"CN=Quorvel test CA\", which is not trusted (" +
		    on_stack("no trusted CA is configured : LDAPTLS_CACERT",
		        "trusted CAs : OpenSSL's defaults, /usr/lib/ssl/cert.pem and /usr/lib/ssl/certs") + ")"},
		{"ldaps://localhost:" + s, true, contact, "localhost:" + s + " : TLS handshake failed : "
		    "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost},
		{"ldaps://127.0.0.1:" + p, true, contact,
		    "127.0.0.1:" + p + " : the server closed the connection during the TLS handshake"},
		{"ldap://localhost:" + p + "/????x-starttls", true, "ldap_start_tls_s: Connect error (-11)\n",
		    "localhost:" + p + " : TLS handshake failed : certificate is for IP:127.0.0.1, not DNS:" +
		    machine_name() + by_localhost},
	};
	for (const auto &c : cases) {
		// Untrusted: no CA at all, whatever the machine's ldap.conf says.
		Outcome o = run_quorvel({"-h", c.uri, "-b", admin, "-p", password},
		    c.trusted ? trusting() : std::vector<std::string>{"LDAPNOINIT=1"});
		EXPECT_EQ(o.status, 1) << c.uri;
		EXPECT_EQ(o.out, "") << c.uri;
		EXPECT_EQ(o.err, c.report + "\tadditional info: " + c.cause + "\nUnable to get rootdse for : " +
		                     c.uri + "\n");
	}
}

TEST_F(Tls, NothingOfOursLeaksOnSuccessOrFailedHandshake)
{
#ifdef QUORVEL_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	Outcome o = run_quorvel({"-h", ldaps(), "-b", admin, "-p", password}, trusting(), memcheck());
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.err, "");
	o = run_quorvel({"-h", "ldaps://localhost:" + std::to_string(ldaps_port())}, trusting(),
	    memcheck());
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_EQ(o.err.find("=="), std::string::npos) << o.err;
	EXPECT_NE(o.err.find("\tadditional info: localhost:" + std::to_string(ldaps_port()) +
	              " : TLS handshake failed : "), std::string::npos) << o.err;
}

// Both forms demand TLS: a refusal ends the read before any bind is sent.
TEST(StartTls, RefusedByTheServerFailsBeforeTheBind)
{
	Peer peer;
	for (const char *form : {"x-starttls", "!x-starttls"}) {
		peer.script({entry_step("", {{"a", {"1"}}}), result_step(0)});
		const std::string uri = "ldap://127.0.0.1:" + std::to_string(peer.port()) + "/????" + form;
		Outcome o = run_quorvel({"-h", uri, "-b", "cn=x", "-p", "pw"});
		EXPECT_EQ(o.out, "");
		EXPECT_EQ(o.err, "ldap_start_tls_s: Protocol error (2)\n"
		                 "\tadditional info: unsupported extended operation\n"
		                 "Unable to get rootdse for : " + uri + "\n");
		EXPECT_EQ(o.status, 1);
		std::vector<Request> reqs = peer.requests();
		ASSERT_EQ(reqs.size(), 2u) << form;
		EXPECT_EQ(reqs[0].op, LDAP_REQ_EXTENDED);
		EXPECT_EQ(reqs[1].op, LDAP_REQ_UNBIND);
	}
}

}  // namespace
