// SPDX-License-Identifier: ISC
// A -h that libldap cannot use, or would use otherwise than its user
// meant, is refused with its reason before anything is sent: listeners at
// each address the text names see no connection.  Each row is also given
// to libldap itself, whose reading must be what the tool says of it, and
// an accepted one reaches the host libldap reads.  An empty -h is
// libldap's own default, as configured.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#define LDAP_DEPRECATED 1	// ldap_init, as the tool calls it
#include <ldap.h>

#include "peer.h"
#include "run.h"

namespace {

// Listeners on 127.0.0.1 and ::1 at one port, and on a local socket: each
// one holds whatever connection was made to it in its queue.
class Witness {
public:
	Witness()
	{
		listeners_.push_back({listen_on_loopback(16, &port_), "127.0.0.1"});
		struct sockaddr_in6 v6 = {};
		v6.sin6_family = AF_INET6;
		v6.sin6_addr = in6addr_loopback;
		v6.sin6_port = htons(port_);
		int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
		if (bind(fd, (struct sockaddr *)&v6, sizeof(v6)) == 0 && listen(fd, 16) == 0)
			listeners_.push_back({fd, "::1"});
		else
			close(fd);
		static int count;
		path_ = scratch_dir() + "/witness" + std::to_string(++count);
		struct sockaddr_un un = {};
		un.sun_family = AF_UNIX;
		path_.copy(un.sun_path, sizeof(un.sun_path) - 1);
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		unlink(path_.c_str());
		if (bind(fd, (struct sockaddr *)&un, sizeof(un)) != 0 || listen(fd, 16) != 0)
			throw std::runtime_error("cannot listen on " + path_);
		listeners_.push_back({fd, "socket"});
	}
	~Witness()
	{
		stop();
		unlink(path_.c_str());
	}
	Witness(const Witness &) = delete;
	Witness &operator=(const Witness &) = delete;

	std::string port() const { return std::to_string(port_); }
	bool has_ipv6() const { return listeners_.size() == 3; }
	// The socket's path as a URI's host: each slash percent-encoded.
	std::string encoded_path() const
	{
		std::string encoded;
		for (char c : path_)
			encoded += c == '/' ? std::string("%2F") : std::string(1, c);
		return encoded;
	}
	bool reached() { return !await(0).empty(); }
	// The listener that a connection reached within timeout_ms ("127.0.0.1",
	// "::1" or "socket"), the connection taken and closed; "" for none.
	std::string await(int timeout_ms)
	{
		std::vector<struct pollfd> fds;
		for (const auto &l : listeners_)
			fds.push_back({l.fd, POLLIN, 0});
		if (poll(fds.data(), fds.size(), timeout_ms) <= 0)
			return "";
		for (size_t i = 0; i < fds.size(); i++) {
			int got = (fds[i].revents & POLLIN) != 0 ? accept(fds[i].fd, nullptr, nullptr) : -1;
			if (got >= 0) {
				close(got);
				return listeners_[i].name;
			}
		}
		return "";
	}
	// Nothing listens any more: a second look at the host is refused at once.
	void stop()
	{
		for (const auto &l : listeners_)
			close(l.fd);
		listeners_.clear();
	}

private:
	struct Listener {
		int fd;
		const char *name;
	};
	std::vector<Listener> listeners_;
	int port_ = 0;
	std::string path_;
};

// Marks in a row's texts, each replaced by what the witness makes of it:
// its port, that port written otherwise, a port where nothing listens,
// and its socket's encoded path.
std::string filled(std::string text, const Witness &w)
{
	static const std::string closed = std::to_string(unused_port());
	const long port = std::stol(w.port());
	std::string escaped;
	for (char digit : w.port())
		escaped += "%3" + std::string(1, digit);
	const std::pair<std::string, std::string> marks[] = {
	    {"WRAPPED", std::to_string(port + 65536)},	// what libldap's connection takes as port
	    {"NEGATIVE", std::to_string(port - 65536)},	// the same
	    {"TRUNCATED", std::to_string(port + 4294967296L)},	// what libldap reads as port
	    {"ESCAPED", escaped},
	    {"CLOSED", closed},
	    {"PORT", w.port()},
	    {"SOCKET", w.encoded_path()}};
	for (const auto &[mark, value] : marks)
		for (size_t at; (at = text.find(mark)) != std::string::npos;)
			text.replace(at, mark.size(), value);
	return text;
}

// libldap's own reading of text, handed over as the tool hands it: to
// ldap_initialize when it begins with a scheme, else with port to
// ldap_init.  The session's URIs as libldap writes them, without the scope
// it adds to a host text's; its host texts where it cannot write a URI
// (a port above 65535); "refused" where it refuses the text.
std::string libldap_reading(const std::string &text, const std::string &port)
{
	const size_t start = text.find_first_not_of(", "), scheme = text.find("://", start);
	const bool uri = scheme != std::string::npos && isalpha((unsigned char)text[start]) &&
	    text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.",
	        start) == scheme;
	LDAP *ld = nullptr;
	if (uri ? ldap_initialize(&ld, text.c_str()) != LDAP_SUCCESS
	        : (ld = ldap_init(text.c_str(), port.empty() ? 0 : std::stoi(port))) == nullptr)
		return "refused";
	std::string reading;
	char *written = nullptr;
	if (ldap_get_option(ld, LDAP_OPT_URI, &written) == LDAP_OPT_SUCCESS && written != nullptr) {
		reading = written;
	} else if (ldap_get_option(ld, LDAP_OPT_HOST_NAME, &written) == LDAP_OPT_SUCCESS &&
	    written != nullptr) {
		reading = "hosts " + std::string(written);
	}
	ldap_memfree(written);
	ldap_unbind_ext(ld, nullptr, nullptr);
	for (size_t at; !uri && (at = reading.find("/??base")) != std::string::npos;)
		reading.erase(at, strlen("/??base"));
	return reading;
}

// What the tool says libldap would contact is what libldap's reading holds:
// no host at all for its default, or the host or port named.
void expect_agrees(const std::string &fault, const std::string &reading)
{
	const std::string contact = " would contact ", instead = " instead";
	const size_t at = fault.find(contact);
	if (at == std::string::npos)
		return;
	const std::string target = fault.substr(at + contact.size(),
	    fault.size() - at - contact.size() - instead.size());
	if (target == "localhost")
		EXPECT_NE(reading.find("ldap://:"), std::string::npos) << reading;
	else if (target == "its default socket")
		EXPECT_EQ(reading, "ldapi://");
	else if (target.rfind("port ", 0) == 0)
		EXPECT_NE(reading.find(":" + target.substr(strlen("port "))), std::string::npos) << reading;
	else
		EXPECT_NE(reading.find("://" + target), std::string::npos) << reading;
}

struct Refused {
	const char *name;
	std::string host;	// with the marks of filled()
	std::string fault;	// the first line; HOST stands for the whole host text
	std::string libldap;	// libldap's reading of host, as libldap_reading() tells it
	std::string port = "";	// -P, where one is given
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

class Refusal : public testing::TestWithParam<Refused> {};

TEST_P(Refusal, IsToldAndNothingIsSent)
{
	const Refused &r = GetParam();
	Witness witness;
	const std::string host = filled(r.host, witness), port = filled(r.port, witness);
	std::string fault = filled(r.fault, witness);
	if (size_t at = fault.find("HOST"); at != std::string::npos)
		fault.replace(at, 4, host);
	std::vector<std::string> args = {"-h", host, "-b", "cn=admin", "-p", "secret"};
	if (!port.empty())
		args.insert(args.end(), {"-P", port});
	Outcome o = run_quorvel(args);
	EXPECT_EQ(o.err, fault + "\nError setting ld for rootdse\nUnable to get rootdse for : " + host + "\n");
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 1);
	EXPECT_FALSE(witness.reached()) << host;
	const std::string reading = libldap_reading(host, port);
	EXPECT_EQ(reading, filled(r.libldap, witness));
	expect_agrees(fault, reading);
}

const std::string search = " (quorvel reads the root DSE alone; name attributes after the options)";
const std::string knows = " (quorvel knows x-starttls and !x-starttls)";
const std::string mixed = " (a blank or a comma ends a URI; write each host of a list as an LDAP URI)";

INSTANTIATE_TEST_SUITE_P(Table, Refusal, testing::Values(
    Refused{"HttpScheme", "http://127.0.0.1:PORT",
        "Unsupported scheme in URI : HOST (quorvel reads ldap://, ldaps:// and ldapi://)", "refused"},
    Refused{"OtherSchemeInAList", "ldap://127.0.0.1:PORT, ldapx://127.0.0.1:PORT",
        "Unsupported scheme in URI : ldapx://127.0.0.1:PORT (quorvel reads ldap://, ldaps:// and ldapi://)",
        "refused"},
    Refused{"OtherSchemeAmongHostTexts", "127.0.0.1:PORT https://127.0.0.1:PORT",
        "Unsupported scheme in URI : https://127.0.0.1:PORT (quorvel reads ldap://, ldaps:// and ldapi://)",
        "ldap://127.0.0.1:PORT ldap://[https://127.0.0.1:PORT]:389"},
    // libldap splits a list at commas, inside a DN too: the URI as written is named.
    Refused{"Dn", "ldap://127.0.0.1:PORT/dc=example,dc=com", "Unsupported search in URI : HOST" + search,
        "refused"},
    Refused{"Attributes", "ldap://127.0.0.1:PORT/?namingContexts", "Unsupported search in URI : HOST" + search,
        "ldap://127.0.0.1:PORT/?namingContexts"},
    Refused{"AttributesWithoutSlash", "ldap://127.0.0.1:PORT?namingContexts",
        "Unsupported search in URI : HOST" + search, "ldap://127.0.0.1:PORT"},
    Refused{"Scope", "ldaps://127.0.0.1:PORT/??base", "Unsupported search in URI : HOST" + search,
        "ldaps://127.0.0.1:PORT/??base"},
    Refused{"Filter", "ldap://127.0.0.1:PORT/??" "?(objectClass=*)", "Unsupported search in URI : HOST" + search,
        "ldap://127.0.0.1:PORT/??" "?(objectClass=*)"},
    Refused{"DnOfALocalSocket", "ldapi://SOCKET/dc=example", "Unsupported search in URI : HOST" + search,
        "ldapi://SOCKET/dc=example"},
    Refused{"Ipv6WithoutBrackets", "ldap://::1:PORT",
        "IPv6 address without brackets in URI : HOST (write the address in brackets, as ldap://[::1]:389)",
        "refused"},
    Refused{"Ipv6WithAZoneWithoutBrackets", "ldap://::1%25lo:PORT",
        "IPv6 address without brackets in URI : HOST (write the address in brackets, as ldap://[::1]:389)",
        "refused"},
    // libldap reads up to the first slash as the socket, the rest as a DN.
    Refused{"SocketPathNotEncoded", "ldapi://SOCKET/more/sock",
        "Socket path not percent-encoded in URI : HOST (write ldapi://SOCKET%2Fmore%2Fsock)",
        "ldapi://SOCKET/more/sock"},
    // libldap ends the URI at the comma; the way to write it keeps the whole path.
    Refused{"SocketPathWithComma", "ldapi:///tmp/a,b",
        "Socket path not percent-encoded in URI : HOST (write ldapi://%2Ftmp%2Fa%2Cb)", "refused"},
    Refused{"SocketPathOfDefaultNotEncoded", "ldapi:///var/run/slapd/ldapi",
        "Socket path not percent-encoded in URI : HOST (write ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi)",
        "ldapi:///var/run/slapd/ldapi"},
    // libldap takes a host text's slash as the start of a DN, and drops its port.
    Refused{"SlashInHost", "127.0.0.1/:PORT",
        "Slash in a host : HOST (write host, host:port or an LDAP URI)", "ldap://127.0.0.1/:PORT"},
    Refused{"SlashesBeforeHost", "//127.0.0.1:PORT",
        "Slash in a host : HOST (write host, host:port or an LDAP URI)", "ldap:////127.0.0.1:PORT"},
    Refused{"UriAmongHostTexts", "127.0.0.1:PORT ldap://127.0.0.1:PORT/????starttls",
        "Host texts and URIs mixed : ldap://127.0.0.1:PORT/????starttls" + mixed,
        "ldap://127.0.0.1:PORT ldap://[ldap://127.0.0.1:PORT/????starttls]:389"},
    Refused{"HostTextAmongUris", "ldap://127.0.0.1:PORT 127.0.0.1:PORT",
        "Host texts and URIs mixed : 127.0.0.1:PORT" + mixed, "refused"},
    Refused{"ExtensionAfterComma", "ldap://127.0.0.1:PORT/????x-starttls,e-bindname=x",
        "Host texts and URIs mixed : e-bindname=x" + mixed, "refused"},
    // Misspelt StartTLS: never a bind in clear instead.
    Refused{"StartTlsWithoutX", "ldap://127.0.0.1:PORT/????starttls",
        "Unsupported extension in URI : starttls" + knows, "ldap://127.0.0.1:PORT/????starttls"},
    Refused{"StartTlsInCapitals", "ldap://127.0.0.1:PORT/????StartTLS",
        "Unsupported extension in URI : StartTLS" + knows, "ldap://127.0.0.1:PORT/????StartTLS"},
    Refused{"StartTlsHyphenated", "ldap://127.0.0.1:PORT/????x-start-tls",
        "Unsupported extension in URI : x-start-tls" + knows, "ldap://127.0.0.1:PORT/????x-start-tls"},
    Refused{"StartTlsByItsOid", "ldap://127.0.0.1:PORT/????1.3.6.1.4.1.1466.20037",
        "Unsupported extension in URI : 1.3.6.1.4.1.1466.20037" + knows,
        "ldap://127.0.0.1:PORT/????1.3.6.1.4.1.1466.20037"},
    Refused{"LongerName", "ldap://127.0.0.1:PORT/????x-starttlsx",
        "Unsupported extension in URI : x-starttlsx" + knows, "ldap://127.0.0.1:PORT/????x-starttlsx"},
    Refused{"UnknownCritical", "ldap://127.0.0.1:PORT/????" "!x-frobnicate",
        "Unsupported extension in URI : !x-frobnicate" + knows, "ldap://127.0.0.1:PORT/????" "!x-frobnicate"},
        // libldap drops a host it cannot read for its default: a % that begins no escape.
    Refused{"ScopeOfAHostText", "::1%lo", "HOST : libldap cannot read '%lo' and would contact localhost instead",
        "ldap://:PORT", "PORT"},
    Refused{"BadEscapeInAHostText", "127.0.0.1%zz:PORT",
        "HOST : libldap cannot read '%zz' and would contact localhost instead", "ldap://:PORT"},
    Refused{"PercentEndingAHostText", "ab%:PORT",
        "HOST : libldap cannot read '%' and would contact localhost instead", "ldap://:PORT"},
    Refused{"ScopeInBracketsOfAHostText", "[::1%lo]:PORT",
        "HOST : libldap cannot read '%lo' and would contact localhost instead", "ldap://:PORT"},
    Refused{"BadEscapeInAUri", "ldap://%zz:PORT",
        "HOST : libldap cannot read '%zz' and would contact localhost instead", "ldap://:PORT"},
    Refused{"BadEscapeInASocketPath", "ldapi://SOCKET%",
        "HOST : libldap cannot read '%' and would contact its default socket instead", "ldapi://"},
    Refused{"BadEscapeInAList", "ldap://127.0.0.1:CLOSED ldap://%zz:PORT",
        "ldap://%zz:PORT : libldap cannot read '%zz' and would contact localhost instead",
        "ldap://127.0.0.1:CLOSED ldap://:PORT"},
    // A host text has no escapes, though libldap reads them; no host holds a zero byte.
    Refused{"EscapeInAHostText", "127.0.0.%31:PORT", "HOST : libldap would contact 127.0.0.1 instead",
        "ldap://127.0.0.1:PORT"},
    Refused{"ZeroByteInAUri", "ldap://127.0.0.1%00.example:PORT", "HOST : libldap would contact 127.0.0.1 instead",
        "ldap://127.0.0.1:PORT"},
    Refused{"EscapedPortOfAHostText", "127.0.0.1:ESCAPED", "HOST : libldap would contact port PORT instead",
        "ldap://127.0.0.1:PORT"},
    Refused{"EscapedPortOfAUri", "ldap://127.0.0.1:ESCAPED", "HOST : libldap would contact port PORT instead",
        "ldap://127.0.0.1:PORT"},
    // libldap takes any number for a port, and the connection the low 16 bits of it.
    Refused{"PortAboveRange", "127.0.0.1:WRAPPED", "Invalid port specified : WRAPPED", "hosts 127.0.0.1:WRAPPED"},
    Refused{"PortAboveRangeInAUri", "ldap://127.0.0.1:WRAPPED", "Invalid port specified : WRAPPED",
        "hosts 127.0.0.1:WRAPPED"},
    Refused{"NegativePort", "127.0.0.1:NEGATIVE", "Invalid port specified : NEGATIVE", "hosts 127.0.0.1:NEGATIVE"},
    // It keeps the low 32 bits of a longer number; -P's reading stops at the int's edge.
    Refused{"PortBeyondInt", "ldap://127.0.0.1:TRUNCATED", "Invalid port specified : 2147483647",
        "ldap://127.0.0.1:PORT"},
    // Port 0 is libldap's default port.
    Refused{"PortZero", "127.0.0.1:0", "Invalid port specified : 0", "ldap://127.0.0.1"},
    Refused{"PortZeroInAUri", "ldaps://127.0.0.1:0", "Invalid port specified : 0", "ldaps://127.0.0.1:636"},
    // A tab separates nothing for libldap: what follows the first host is a DN.
    Refused{"TabBetweenUris", "ldap://127.0.0.1:PORT\tldap://127.0.0.1:PORT",
        "Unsupported search in URI : HOST" + search, "refused"}),
[](const testing::TestParamInfo<Refused> &info) { return std::string(info.param.name); });

struct Accepting {
	const char *name;
	std::string host;	// with the marks of filled()
	std::string port;	// -P, or ""
	std::string libldap;	// libldap's reading of host, as libldap_reading() tells it
	std::string reached;	// the witness's listener; localhost for either address, "" for none
};

void PrintTo(const Accepting &a, std::ostream *os) { *os << a.name; }

class Accepted : public testing::TestWithParam<Accepting> {};

// The host libldap reads is the one reached, -P aside, and the first one
// that answers of a list; a name the resolver refuses reaches none.
TEST_P(Accepted, ReachesTheHostLibldapReads)
{
	const Accepting &a = GetParam();
	Witness witness;
	if (a.reached == "::1" && !witness.has_ipv6())
		GTEST_SKIP() << "no IPv6 on the loopback interface";
	const std::string host = filled(a.host, witness), port = filled(a.port, witness);
	EXPECT_EQ(libldap_reading(host, port), filled(a.libldap, witness));
	std::vector<std::string> args = {"-h", host, "-b", "cn=admin", "-p", "secret"};
	if (!port.empty())
		args.insert(args.end(), {"-P", port});
	Child child = start_quorvel(args);
	const std::string reached = a.reached.empty() ? "" : witness.await(30000);
	witness.stop();
	Outcome o = finish(&child);
	EXPECT_EQ(o.err.find("Error setting ld for rootdse"), std::string::npos) << o.err;
	if (a.reached == "localhost")
		EXPECT_TRUE(reached == "127.0.0.1" || reached == "::1") << reached;
	else
		EXPECT_EQ(reached, a.reached);
}

INSTANTIATE_TEST_SUITE_P(Table, Accepted, testing::Values(
    Accepting{"HostText", "127.0.0.1:PORT", "", "ldap://127.0.0.1:PORT", "127.0.0.1"},
    Accepting{"HostTextAndPort", "127.0.0.1", "PORT", "ldap://127.0.0.1:PORT", "127.0.0.1"},
    Accepting{"Ipv6HostText", "::1", "PORT", "ldap://[::1]:PORT", "::1"},
    Accepting{"BracketedIpv6HostText", "[::1]:PORT", "", "ldap://[::1]:PORT", "::1"},
    Accepting{"HostTexts", "127.0.0.1:CLOSED,127.0.0.1:PORT", "", "ldap://127.0.0.1:CLOSED ldap://127.0.0.1:PORT",
        "127.0.0.1"},
    Accepting{"Uri", "ldap://127.0.0.1:PORT", "", "ldap://127.0.0.1:PORT", "127.0.0.1"},
    // -P is the tool's own, for a URI that names no port.
    Accepting{"UriAndPort", "ldap://127.0.0.1", "PORT", "ldap://127.0.0.1:389", "127.0.0.1"},
    Accepting{"Ipv6Uri", "ldap://[::1]:PORT", "", "ldap://[::1]:PORT", "::1"},
    Accepting{"UriInCapitals", "LDAP://127.0.0.1:PORT", "", "ldap://127.0.0.1:PORT", "127.0.0.1"},
    // A URI's escapes are its own.
    Accepting{"EscapedUri", "ldap://127.0.0.%31:PORT", "", "ldap://127.0.0.1:PORT", "127.0.0.1"},
    Accepting{"UriWithoutAHost", "ldap:///", "PORT", "ldap://:389", "localhost"},
    Accepting{"StartTlsUri", "ldap://127.0.0.1:PORT/????x-starttls", "", "ldap://127.0.0.1:PORT/????x-starttls",
        "127.0.0.1"},
    Accepting{"Uris", "ldap://127.0.0.1:CLOSED ldap://127.0.0.1:PORT", "",
        "ldap://127.0.0.1:CLOSED ldap://127.0.0.1:PORT", "127.0.0.1"},
    Accepting{"Socket", "ldapi://SOCKET", "", "ldapi://SOCKET", "socket"},
    // A zone is written %25 in a URI; libldap keeps one written % alone as
    // it stands.  The resolver takes a zone for a link-local address only.
    Accepting{"ZoneOfAUri", "ldap://[::1%25lo]:PORT", "", "ldap://[::1%lo]:PORT", ""},
    Accepting{"ZoneAsWritten", "ldap://[::1%lo]:PORT", "", "ldap://[::1%lo]:PORT", ""}),
    [](const testing::TestParamInfo<Accepting> &info) { return std::string(info.param.name); });

// An empty -h leaves the host to libldap, which takes its configured URI
// (LDAPURI, or URI in ldap.conf); it names no port, so -P has none to apply to.
TEST(EmptyHost, IsLibldapsConfiguredUri)
{
	Peer peer;
	const std::string uri = "ldap://127.0.0.1:" + std::to_string(peer.port());
	const std::string conf = scratch_dir() + "/empty-host.conf";
	std::ofstream(conf) << "URI " << uri << "\n";
	for (const std::string &setting : {"LDAPURI=" + uri, "LDAPCONF=" + conf}) {
		for (const char *empty : {"", " "}) {
			peer.script({entry_step("", {{"namingContexts", {"dc=example,dc=com"}}}), result_step(0)});
			Outcome o = run_quorvel({"-h", empty}, {setting});
			EXPECT_EQ(o.err, "") << setting;
			EXPECT_EQ(o.out, "namingContexts\n\tdc=example,dc=com\n") << setting;
			EXPECT_EQ(o.status, 0) << setting;
		}
	}

	Witness witness;
	Outcome o = run_quorvel({"-h", "", "-P", witness.port()}, {"LDAPURI=ldap://127.0.0.1:" + witness.port()});
	EXPECT_EQ(o.err, "Port without a host : -P " + witness.port() + ", where an empty -h takes libldap's "
	                 "configured URI and its ports\nError setting ld for rootdse\nUnable to get rootdse for : \n");
	EXPECT_EQ(o.status, 1);
	EXPECT_FALSE(witness.reached());
}

// libldap acts on a StartTLS extension of its configured URI itself, and
// goes on in clear when StartTLS fails: it is read here as one of -h.
TEST(EmptyHost, ConfiguredUriExtensionsAreReadAsForH)
{
	Peer peer;
	const std::string uri = "ldap://127.0.0.1:" + std::to_string(peer.port()) + "/????";
	peer.script({entry_step("", {{"namingContexts", {"dc=example,dc=com"}}}), result_step(0)});
	Outcome o = run_quorvel({"-h", "", "-b", "cn=admin", "-p", "secret"}, {"LDAPURI=" + uri + "x-starttls"});
	EXPECT_EQ(o.err, "ldap_start_tls_s: Protocol error (2)\n\tadditional info: unsupported extended "
	                 "operation\nUnable to get rootdse for : \n");
	EXPECT_EQ(o.status, 1);
	for (const Request &r : peer.requests())
		EXPECT_NE(r.op, LDAP_REQ_BIND);

	Witness witness;
	o = run_quorvel({"-h", "", "-b", "cn=admin", "-p", "secret"},
	    {"LDAPURI=ldap://127.0.0.1:" + witness.port() + "/????starttls"});
	EXPECT_EQ(o.err, "Unsupported extension in URI : starttls" + knows +
	                 "\nError setting ld for rootdse\nUnable to get rootdse for : \n");
	EXPECT_EQ(o.status, 1);
	EXPECT_FALSE(witness.reached());
}

// With nothing configured, libldap's default is ldap://localhost, and the
// cause names it.
TEST(EmptyHost, WithoutConfigurationNamesLibldapsDefault)
{
	Outcome o = run_quorvel({"-h", ""}, {"LDAPNOINIT=1"});
	if (o.status == 0)
		GTEST_SKIP() << "a server listens on localhost:389";
	EXPECT_EQ(o.err.rfind("ldap_simple_bind_s: Can't contact LDAP server (-1)\n"
	                      "\tadditional info: localhost:389 : ", 0), 0u) << o.err;
	EXPECT_EQ(o.status, 1);
}

}  // namespace
