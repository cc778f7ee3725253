// SPDX-License-Identifier: ISC
// The waits the user bounded end within the bound, whatever the server
// sends meanwhile, at each stage of a read: the TLS handshake
// (LDAPNETWORK_TIMEOUT), the answer to StartTLS, to the bind and to the
// search, an entry cut midway (LDAPTIMEOUT).  Each ends as libldap's own
// ended wait reads, with what was seen; the same server without the
// variables is waited for until it ends by itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "hangup.h"
#include "peer.h"
#include "rawpeer.h"
#include "run.h"

namespace {

// The bound every case sets, and how far past it a run may end.
const int bound_s = 1;
const auto slack = std::chrono::milliseconds(500);
// Every trickle sends a byte this often: no wait of the client's is ever
// that long, and each server takes well over the bound to finish.
const int trickle_ms = 60;

const std::string bind_answer = encode_result(1, LDAP_RES_BIND, 0, "");
// StartTLS's success, with its name.
const std::string started = std::string("\x30\x24\x02\x01\x01\x78\x1f\x0a\x01\x00\x04\x00\x04\x00"
    "\x8a\x16", 16) + "1.3.6.1.4.1.1466.20037";
const Attributes root_dse = {{"namingContexts", {"dc=example,dc=com"}}};

// A server of the case, and the URI that reaches it.
struct Server {
	std::shared_ptr<void> keep;
	std::string uri, host;	// host: as the cause names it
};

struct Stage {
	const char *name;
	std::function<Server()> serve;
	std::vector<std::string> bounds;
	std::string report;	// libldap's line for the ended wait
	std::string cause;	// a regular expression, after "host:port : "
	int server_ms;		// how long the server takes to end by itself
};

void PrintTo(const Stage &s, std::ostream *os) { *os << s.name; }

template <typename T>
Server serving(std::shared_ptr<T> server, const std::string &scheme, const std::string &rest = "")
{
	std::string host = "127.0.0.1:" + std::to_string(server->port());
	return {server, scheme + "://" + host + rest, host};
}

Server raw(const std::vector<std::string> &replies, int close_after_ms, int trickle, const std::string &scheme,
    const std::string &rest = "", size_t trickle_from = 0)
{
	return serving(std::make_shared<RawPeer>(replies, true, close_after_ms, trickle, trickle_from), scheme, rest);
}

Server tls(const TlsThen &then)
{
	return serving(std::make_shared<TlsHangup>(cert("chain.pem"), cert("chain.key"), CertificateAsk::none, then), "ldaps");
}

// A TLS server that answers the bind at once, then the search as told.
TlsThen search_then(const std::string &answer, int pause_ms, int trickle)
{
	return TlsThen(true, answer, pause_ms, false, -1, false, trickle, bind_answer);
}

std::string cut(const std::string &message) { return message.substr(0, message.size() / 2); }

// A TLS 1.2 ServerHello that either library takes (ECDHE-RSA-AES128-GCM-SHA256,
// with the secure renegotiation its client asks for): the client then
// waits for the server's certificate.
const std::string server_hello = std::string("\x16\x03\x03\x00\x35" "\x02\x00\x00\x31" "\x03\x03", 11) +
    std::string(32, 'r') + std::string("\x00" "\xc0\x2f" "\x00" "\x00\x05" "\xff\x01\x00\x01\x00", 11);

const std::string entry = encode_entry(2, "", root_dse);
const std::string search_answer = entry + encode_result(2, LDAP_RES_SEARCH_RESULT, 0, "");
const std::string starttls = "/????x-starttls";
// libldap's lines, as regular expressions.
const std::string contact = "ldap_simple_bind_s: Can't contact LDAP server \\(-1\\)";
const std::string bind_timed_out = "ldap_simple_bind_s: Timed out \\(-5\\)";
const std::string search_timed_out = "ldap_get_lderrno: Timed out \\(-5\\)";
const std::string timeout = "LDAPTIMEOUT=1", network_timeout = "LDAPNETWORK_TIMEOUT=1";
const std::string trickled = " : [0-9]+ bytes arrived a byte at a time";

class BoundedWaits : public testing::TestWithParam<Stage> {};

double seconds(std::chrono::steady_clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

TEST_P(BoundedWaits, EndWithinTheBoundAndSaySo)
{
	const Stage &s = GetParam();
	Server server = s.serve();
	std::vector<std::string> env = {"LDAPTLS_CACERT=" + cert("root.pem")};
	std::vector<std::string> bounded = env;
	bounded.insert(bounded.end(), s.bounds.begin(), s.bounds.end());

	auto start = std::chrono::steady_clock::now();
	Outcome o = run_quorvel({"-h", server.uri}, bounded);
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(o.status, 1);
#ifndef QUORVEL_SANITIZED
	// A sanitized build on a busy machine takes seconds just to start.
	EXPECT_LT(took, std::chrono::seconds(bound_s) + slack) << seconds(took) << " s";
#endif
	EXPECT_GE(took, std::chrono::milliseconds(bound_s * 1000 - 50)) << seconds(took) << " s";
	const std::regex expected(s.report + "\n\tadditional info: " + server.host + " : " + s.cause +
	    "\nUnable to get rootdse for : .*\n");
	EXPECT_TRUE(std::regex_match(o.err, expected)) << o.err;

	// Without a bound the same server is waited for until it ends (some
	// end by sending the whole answer at last).
	start = std::chrono::steady_clock::now();
	o = run_quorvel({"-h", server.uri}, env);
	took = std::chrono::steady_clock::now() - start;
	EXPECT_GE(took, std::chrono::milliseconds(s.server_ms)) << seconds(took) << " s";
	EXPECT_EQ(o.err.find("Timed out"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Table, BoundedWaits, testing::Values(
    Stage{"HandshakeTrickled",
        [] { return raw({std::string("\x16\x03\x03\x40\x00", 5) + std::string(25, 'x')}, 0, trickle_ms, "ldaps"); },
        {network_timeout}, contact, "the TLS handshake did not end within 1 s \\(LDAPNETWORK_TIMEOUT\\)", 29 * trickle_ms},
    Stage{"HandshakeStalled",
        [] { return raw({std::string("\x16\x03\x03\x00\x40hello", 10)}, 2000, 0, "ldaps"); },
        {network_timeout}, contact, "the TLS handshake did not end within 1 s \\(LDAPNETWORK_TIMEOUT\\)", 2000},
    Stage{"ServerHelloThenNothing",
        [] { return raw({server_hello}, 2000, 0, "ldaps"); },
        {network_timeout}, contact, "the TLS handshake did not end within 1 s \\(LDAPNETWORK_TIMEOUT\\)", 2000},
    // After StartTLS's answer, the handshake's bound is the tool's, never
    // told in the TLS library's words for the read the bound refused.
    Stage{"ServerHelloAfterStartTlsThenNothing",
        [] { return raw({started, server_hello}, 2000, 0, "ldap", starttls); },
        {network_timeout}, "ldap_start_tls_s: Connect error \\(-11\\)", "the TLS handshake did not end within 1 s \\(LDAPNETWORK_TIMEOUT\\)",
        2000},
    Stage{"ServerHelloTrickledAfterStartTls",
        [] { return raw({started, server_hello}, 0, trickle_ms, "ldap", starttls, 1); },
        {network_timeout}, "ldap_start_tls_s: Connect error \\(-11\\)", "the TLS handshake did not end within 1 s \\(LDAPNETWORK_TIMEOUT\\)",
        ((int)server_hello.size() - 1) * trickle_ms},
    Stage{"StartTlsAnswerTrickled",
        [] { return raw({started}, 0, trickle_ms, "ldap", starttls); },
        {timeout}, "ldap_start_tls_s: Timed out \\(-5\\)",
        "the answer to the StartTLS request did not come within 1 s \\(LDAPTIMEOUT\\)" + trickled,
        ((int)started.size() - 1) * trickle_ms},
    // liblber reads the rest of a message it has the start of, and that
    // read waits for the socket: the bound holds there too.
    Stage{"BindAnswerCutPlain",
        [] { return raw({cut(bind_answer)}, 2000, 0, "ldap"); },
        {timeout}, bind_timed_out,
        "the answer to the bind request did not come within 1 s \\(LDAPTIMEOUT\\) : " +
            std::to_string(cut(bind_answer).size()) + " bytes arrived", 2000},
    Stage{"StartTlsAnswerStalled",
        [] { return raw({""}, 2000, 0, "ldap", starttls); },
        {timeout}, "ldap_start_tls_s: Timed out \\(-5\\)",
        "the server accepted the connection and did not answer the StartTLS request within 1 s "
        "\\(LDAPTIMEOUT\\)", 2000},
    Stage{"BindAnswerTrickledOverTls",
        [] { return tls(TlsThen(true, bind_answer, 0, false, -1, false, trickle_ms)); },
        {timeout}, bind_timed_out,
        "the answer to the bind request did not come within 1 s \\(LDAPTIMEOUT\\) : [0-9]+ bytes of one "
        "TLS record arrived a byte at a time", 29 * trickle_ms},
    // libldap 2.5 leaves the socket non-blocking after a handshake under
    // LDAPNETWORK_TIMEOUT: the same wait, on the other kind of socket.
    Stage{"BindAnswerTrickledOverTlsUnderBoth",
        [] { return tls(TlsThen(true, bind_answer, 0, false, -1, false, trickle_ms)); },
        {timeout, network_timeout}, bind_timed_out,
        "the answer to the bind request did not come within 1 s \\(LDAPTIMEOUT\\) : [0-9]+ bytes of one "
        "TLS record arrived a byte at a time", 29 * trickle_ms},
    Stage{"BindAnswerStalledOverTls",
        [] { return tls(TlsThen(true, "", 2000)); },
        {timeout}, bind_timed_out,
        "the server accepted the connection, finished the TLS handshake and did not answer the bind "
        "request within 1 s \\(LDAPTIMEOUT\\)( : [0-9]+ bytes arrived in [0-9]+ TLS records?, with nothing of an "
        "answer)?", 2000},
    // Whole records that hold no answer do not hold the wait either.
    Stage{"SessionTicketsInPlaceOfTheBindAnswer",
        [] { return tls(TlsThen(true, "", 0, false, -1, false, trickle_ms, "", 30)); },
        {timeout}, bind_timed_out,
        "the server accepted the connection, finished the TLS handshake and did not answer the bind "
        "request within 1 s \\(LDAPTIMEOUT\\) : [0-9]+ bytes arrived in [0-9]+ TLS records, with nothing of "
        "an answer", 29 * trickle_ms},
    Stage{"SearchAnswerTrickledOverTls",
        [] { return tls(search_then(search_answer, 0, trickle_ms)); },
        {timeout}, search_timed_out,
        "the answer to the search request did not come within 1 s \\(LDAPTIMEOUT\\) : [0-9]+ bytes of one "
        "TLS record arrived a byte at a time", 29 * trickle_ms},
    Stage{"EntryCutOverTls",
        [] { return tls(search_then(cut(entry), 2000, 0)); },
        {timeout}, search_timed_out,
        "the answer to the search request did not come within 1 s \\(LDAPTIMEOUT\\) : [0-9]+ bytes arrived "
        "in 1 TLS record, with " + std::to_string(cut(entry).size()) + " bytes of an answer", 2000},
    Stage{"EntryCutPlain",
        [] {
	        auto peer = std::make_shared<Peer>();
	        peer->script({entry_step("", root_dse), raw_step(cut(entry)), pause_step(2000), close_step()});
	        return serving(peer, "ldap");
        },
        {timeout}, search_timed_out,
        "the next message of the answer to the search request did not come within 1 s \\(LDAPTIMEOUT\\) : " +
            std::to_string(cut(entry).size()) + " bytes arrived", 2000}),
    [](const testing::TestParamInfo<Stage> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The layers the bounds add leave nothing behind, on a wait they ended.
TEST(BoundedWaitsMemory, EndedWaitLeaksNothing)
{
#ifdef QUORVEL_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	Server server = tls(search_then(search_answer, 0, trickle_ms));
	// A handshake under valgrind takes its time: its bound is generous.
	Outcome o = run_quorvel({"-h", server.uri}, {"LDAPTLS_CACERT=" + cert("root.pem"), timeout,
	    "LDAPNETWORK_TIMEOUT=30"}, memcheck());
	EXPECT_EQ(o.status, 1) << o.err;
	EXPECT_EQ(o.err.find("=="), std::string::npos) << o.err;
	EXPECT_NE(o.err.find("(LDAPTIMEOUT) : "), std::string::npos) << o.err;
}

}  // namespace

namespace {

// A bound libldap would not keep as written is refused before anything is
// sent: a listener at the URI sees no connection.
struct Misread {
	const char *name;
	std::vector<std::string> env;	// CONF stands for an ldap.conf that sets TIMEOUT 5
	std::string lines;		// what comes before the reader's own line
};

void PrintTo(const Misread &m, std::ostream *os) { *os << m.name; }

class MisreadBounds : public testing::TestWithParam<Misread> {};

const std::string whole = " : libldap takes whole seconds from 1 up, and would wait ";

TEST_P(MisreadBounds, AreRefusedBeforeAnythingIsSent)
{
	const Misread &m = GetParam();
	int port = 0, listener = listen_on_loopback(16, &port);
	std::string conf = scratch_dir() + "/timeout5.conf";
	std::ofstream(conf) << "TIMEOUT 5\nNETWORK_TIMEOUT 5\n";
	std::vector<std::string> env;
	for (const std::string &e : m.env)
		env.push_back(e == "CONF" ? "LDAPCONF=" + conf : e);
	std::string uri = "ldap://127.0.0.1:" + std::to_string(port);

	Outcome o = run_quorvel({"-h", uri}, env);
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, m.lines + "Error setting ld for rootdse\nUnable to get rootdse for : " + uri + "\n");
	fcntl(listener, F_SETFL, O_NONBLOCK);
	int reached = accept(listener, nullptr, nullptr);
	EXPECT_LT(reached, 0) << "a connection was made";
	if (reached >= 0)
		close(reached);
	close(listener);
}

INSTANTIATE_TEST_SUITE_P(Table, MisreadBounds, testing::Values(
    Misread{"Fraction", {"LDAPTIMEOUT=0.5"}, "LDAPTIMEOUT=\"0.5\"" + whole + "without a bound\n"},
    Misread{"Unit", {"LDAPNETWORK_TIMEOUT=2s"}, "LDAPNETWORK_TIMEOUT=\"2s\"" + whole + "without a bound\n"},
    Misread{"Zero", {"LDAPTIMEOUT=0"}, "LDAPTIMEOUT=\"0\"" + whole + "without a bound\n"},
    Misread{"TrailingBlank", {"LDAPTIMEOUT=2 "}, "LDAPTIMEOUT=\"2 \"" + whole + "without a bound\n"},
    // libldap keeps what ldap.conf said in place of a text it cannot read.
    Misread{"InPlaceOfTheConfigured", {"CONF", "LDAPNETWORK_TIMEOUT=1.5"},
        "LDAPNETWORK_TIMEOUT=\"1.5\"" + whole + "5 s\n"},
    Misread{"TooLarge", {"LDAPTIMEOUT=99999999999999999999"}, "LDAPTIMEOUT=\"99999999999999999999\" : libldap "
        "takes no number that large, and would wait 9223372036854775807 s\n"},
    Misread{"UnderNoInit", {"LDAPNOINIT=1", "LDAPTIMEOUT=2"}, "LDAPTIMEOUT=\"2\" : libldap reads no LDAP* "
        "variable under LDAPNOINIT, and would wait without a bound\n"},
    Misread{"ControlBytes", {"LDAPTIMEOUT=1\x1b[2J"}, "LDAPTIMEOUT=\"1\\x1b[2J\"" + whole + "without a bound\n"},
    Misread{"Both", {"LDAPTIMEOUT=1m", "LDAPNETWORK_TIMEOUT=-1"},
        "LDAPTIMEOUT=\"1m\"" + whole + "without a bound\nLDAPNETWORK_TIMEOUT=\"-1\"" + whole + "without a bound\n"}),
    [](const testing::TestParamInfo<Misread> &info) { return std::string(info.param.name); });

// What libldap reads as written is kept: a blank before the number, a sign,
// leading zeros, the largest libldap holds; the read succeeds.
TEST(WrittenBounds, AreKept)
{
	Slapd *slapd = shared_slapd("open rootdse");
	for (const char *text : {" 2", "+2", "007", "9223372036854775807"}) {
		Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", slapd->port_text()},
		    {std::string("LDAPTIMEOUT=") + text, std::string("LDAPNETWORK_TIMEOUT=") + text});
		EXPECT_EQ(o.status, 0) << text << ": " << o.err;
		EXPECT_NE(o.out.find("namingContexts"), std::string::npos) << text;
	}
}

}  // namespace
