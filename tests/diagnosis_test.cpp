// SPDX-License-Identifier: ISC
// Failures to reach a server, each named by its cause on libldap's
// "additional info" line: the name, the connection, the port, the TLS
// handshake, the client certificate and the whole certificate chain.
// Certificates are made at test time by scripts/test-certs.sh; slapd serves
// them, openssl s_server plays an old server, and TlsHangup a TLS server
// that hangs up after the handshake.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "hangup.h"
#include "peer.h"
#include "run.h"

namespace {

const std::string contact = "ldap_simple_bind_s: Can't contact LDAP server (-1)\n";
const std::string connect_error = "ldap_start_tls_s: Connect error (-11)\n";

const std::string &certs()
{
	static const std::string dir = [] {
		std::string d = scratch_dir() + "/certs";
		capture(source_path("scripts/test-certs.sh") + " " + d);
		return d;
	}();
	return dir;
}

std::string cert(const std::string &name) { return certs() + "/" + name; }

// CERTS in a table's text stands for the certificates' folder.
std::string with_folder(std::string text)
{
	for (size_t at; (at = text.find("CERTS")) != std::string::npos;)
		text.replace(at, 5, certs());
	return text;
}

// Exactly libldap's line, the cause as additional info and the last line.
void expect_cause(const Outcome &o, const std::string &report, const std::string &cause,
    const std::string &host_text)
{
	EXPECT_EQ(o.status, 1) << host_text;
	EXPECT_EQ(o.out, "") << host_text;
	EXPECT_EQ(o.err, report + "\tadditional info: " + cause + "\nUnable to get rootdse for : " +
	                     host_text + "\n");
}

// One slapd per certificate, started when a test first needs it.
class Reach : public testing::Test {
protected:
	static void TearDownTestSuite() { running().clear(); }
	static Slapd *server(const std::string &kinds)
	{
		auto &slot = running()[kinds];
		if (!slot)
			slot = std::make_unique<Slapd>(kinds);
		return slot.get();
	}
	static Slapd *serving(const std::string &name, const std::string &more = "")
	{
		return server("cert=" + cert(name) + more);
	}
	static std::map<std::string, std::unique_ptr<Slapd>> &running()
	{
		static std::map<std::string, std::unique_ptr<Slapd>> servers;
		return servers;
	}
};

struct TlsCase {
	const char *name;
	std::string served;	// the certificate slapd serves, and its other settings
	std::string host;	// the name the URI reaches 127.0.0.1 by
	std::vector<std::string> env;
	std::string cause;	// after "TLS handshake failed : "
	bool starttls_fails_in_the_bind = false;	// TLS 1.3 refuses a client after its side is done
};

void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.name; }

class TlsCauses : public Reach, public testing::WithParamInterface<TlsCase> {};

// The same cause over ldaps:// and over StartTLS.
TEST_P(TlsCauses, NameTheWholeChainsFault)
{
	const TlsCase &c = GetParam();
	Slapd *slapd = serving(c.served);
	std::vector<std::string> env;
	for (const std::string &e : c.env)
		env.push_back(with_folder(e));
	const std::string tls = "TLS handshake failed : " + with_folder(c.cause);

	std::string ldaps_port = std::to_string(slapd->port() + 1);
	std::string uri = "ldaps://" + c.host + ":" + ldaps_port;
	expect_cause(run_quorvel({"-h", uri}, env), contact, c.host + ":" + ldaps_port + " : " + tls, uri);

	uri = "ldap://" + c.host + ":" + slapd->port_text() + "/????x-starttls";
	expect_cause(run_quorvel({"-h", uri}, env), c.starttls_fails_in_the_bind ? contact : connect_error,
	    c.host + ":" + slapd->port_text() + " : " + tls, uri);
}

const std::string issued = "issuer \"CN=Quorvel test issuing CA\" is neither sent by the server nor trusted";
const std::string rooted = "issuer \"CN=Quorvel test root CA\" is neither sent by the server nor trusted";

INSTANTIATE_TEST_SUITE_P(Table, TlsCauses, testing::Values(
    // The chain is trusted; only the name is wrong.
    TlsCase{"ChainSentNameWrong", "chain", "localhost", {"LDAPTLS_CACERT=CERTS/root.pem"},
        "certificate is for 127.0.0.1, not localhost"},
    TlsCase{"ChainSentAnotherCaTrusted", "chain", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/other-ca.pem"},
        rooted + " (trusted CAs : CERTS/other-ca.pem)"},
    TlsCase{"IssuingCaNotSent", "leaf", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/root.pem"},
        issued + " (trusted CAs : CERTS/root.pem)"},
    TlsCase{"SelfSigned", "self", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/root.pem"},
        "certificate \"CN=127.0.0.1\" is self-signed and not trusted (trusted CAs : CERTS/root.pem)"},
    TlsCase{"Expired", "expired", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/root.pem"},
        "certificate expired on 2020-12-31 23:59:59 UTC"},
    TlsCase{"NotYetValid", "future", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/root.pem"},
        "certificate not valid before 2099-01-01 00:00:00 UTC"},
    TlsCase{"ForAnotherName", "other", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/root.pem"},
        "certificate is for ldap.example.test, not 127.0.0.1"},
    // slapd sends the root that issued the leaf along with it.
    TlsCase{"SeveralProblemsAtOnce", "expired", "localhost", {"LDAPTLS_CACERT=CERTS/other-ca.pem"},
        "the chain ends in the CA \"CN=Quorvel test root CA\", which is not trusted "
        "(trusted CAs : CERTS/other-ca.pem), certificate expired on "
        "2020-12-31 23:59:59 UTC, certificate is for 127.0.0.1, not localhost"},
    TlsCase{"ClientCertificateDemanded", "chain verifyclient", "127.0.0.1",
        {"LDAPTLS_CACERT=CERTS/root.pem"},
        "the server demands a client certificate and none is configured (LDAPTLS_CERT, LDAPTLS_KEY)",
        true},
    TlsCase{"ClientCertificateRefused", "chain verifyclient", "127.0.0.1",
        {"LDAPTLS_CACERT=CERTS/root.pem", "LDAPTLS_CERT=CERTS/stranger.pem",
            "LDAPTLS_KEY=CERTS/stranger.key"},
        "the server refused the client certificate CERTS/stranger.pem", true},
    TlsCase{"ClientCertificateRefusedOverTls12", "chain verifyclient", "127.0.0.1",
        {"LDAPTLS_CACERT=CERTS/root.pem", "LDAPTLS_CIPHER_SUITE=NORMAL:-VERS-TLS1.3"},
        "the server demands a client certificate and none is configured (LDAPTLS_CERT, LDAPTLS_KEY)"}),
    [](const testing::TestParamInfo<TlsCase> &info) { return std::string(info.param.name); });

}  // namespace
