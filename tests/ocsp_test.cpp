// SPDX-License-Identifier: ISC
// OCSP answers a server staples to its certificate (RFC 6066's
// status_request), made at test time by scripts/test-certs.sh and stapled
// by openssl s_server.  libldap over GnuTLS asks for one and refuses the
// handshake on what GnuTLS finds in it, or on its lack where the
// certificate demands one (RFC 7633); libldap over OpenSSL asks for none,
// so there the handshake stands and nothing is said of a staple.
#include <gtest/gtest.h>

#include <memory>

#include "run.h"
#include "sserver.h"

namespace {

struct StapleCase {
	const char *name;
	std::string served;	// NAME.pem, its key NAME.key; the issuing CA is sent after it
	std::string staple;	// the answer s_server staples, or none
	std::string refused;	// over GnuTLS, the cause after "TLS handshake failed : "; "" where it stands
};

void PrintTo(const StapleCase &c, std::ostream *os) { *os << c.name; }

class Staples : public testing::TestWithParam<StapleCase> {};

SServer *stapling(const StapleCase &c, const std::string &version)
{
	std::vector<std::string> options = {version, "-cert", cert(c.served + ".pem"), "-key",
	    cert(c.served + ".key"), "-cert_chain", cert("issuing.pem")};
	if (!c.staple.empty())
		options.insert(options.end(), {"-status_file", cert(c.staple)});
	return new SServer(options, true);
}

// TLS 1.3 carries the answer in the Certificate message, TLS 1.2 in a message of its own.
TEST_P(Staples, RefusedAnswerIsNamedOverEitherVersion)
{
	const StapleCase &c = GetParam();
	for (const std::string version : {"-tls1_3", "-tls1_2"}) {
		std::unique_ptr<SServer> server(stapling(c, version));
		const std::string port = std::to_string(server->port()), uri = "ldaps://127.0.0.1:" + port;
		const std::string at = "\tadditional info: 127.0.0.1:" + port + " : ";
		// s_server hangs up on the bind request; with the request unread, its close is a reset.
		const std::string stood = at + "the server closed the connection after the bind request\n";
		const std::string reset = at + "the server reset the connection after the bind request\n";
		const std::string refused = at + "TLS handshake failed : " + c.refused + "\n";
		Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem")});
		EXPECT_EQ(o.status, 1) << version;
		EXPECT_EQ(o.out, "") << version;
		const std::string told = c.refused.empty() ? stood : on_stack(refused, stood);
		const std::string report = "ldap_simple_bind_s: Can't contact LDAP server (-1)\n", end = "Unable to get rootdse "
		    "for : " + uri + "\n";
		if (told != stood || o.err != report + reset + end) {
			EXPECT_EQ(o.err, report + told + end) << version;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Table, Staples, testing::Values(
    StapleCase{"good", "chain", "ocsp-good.der", ""},
    StapleCase{"revoked", "chain", "ocsp-revoked.der",
        "certificate was revoked on 2025-06-01 12:00:00 UTC, says the OCSP answer the server stapled"},
    StapleCase{"stale", "chain", "ocsp-stale.der", "the OCSP answer the server stapled is out of date : "
        "its next update was due on 2020-01-02 00:00:00 UTC"},
    // GnuTLS refuses an answer without a next update past an age of its own: its words alone.
    StapleCase{"old_without_next_update", "chain", "ocsp-old.der",
        "certificate : The certificate is NOT trusted. The revocation or OCSP data are old and have been superseded"},
    StapleCase{"another_certificates", "chain", "ocsp-other.der",
        "the OCSP answer the server stapled is for another certificate"},
    StapleCase{"foreign_responder", "chain", "ocsp-foreign.der", "the OCSP answer the server stapled is "
        "signed by \"CN=Quorvel foreign OCSP responder\", a responder the TLS library does not take"},
    StapleCase{"must_staple_without", "must-staple", "", "certificate demands a stapled OCSP answer "
        "(TLS feature status_request), and the server stapled none"},
    StapleCase{"must_staple_with_its_own", "must-staple", "ocsp-other.der", ""}),
    [](const testing::TestParamInfo<StapleCase> &info) { return std::string(info.param.name); });

TEST(StaplesMemcheck, RefusedAnswersLeakNothingOfOurOwn)
{
#ifdef QUORVEL_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	for (const StapleCase &c : {StapleCase{"revoked", "chain", "ocsp-revoked.der", ""},
	         StapleCase{"foreign", "chain", "ocsp-foreign.der", ""}}) {
		std::unique_ptr<SServer> server(stapling(c, "-tls1_3"));
		Outcome o = run_quorvel({"-h", "ldaps://127.0.0.1:" + std::to_string(server->port())},
		    {"LDAPTLS_CACERT=" + cert("root.pem")}, memcheck());
		EXPECT_EQ(o.status, 1) << o.err;
		EXPECT_EQ(o.err.find("=="), std::string::npos) << o.err;
	}
}

}  // namespace
