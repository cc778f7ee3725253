// SPDX-License-Identifier: ISC
// A -h that libldap cannot use, or would use otherwise than its user
// meant, is refused with its reason before anything is sent: listeners at
// each address the text names see no connection.  An empty -h is
// libldap's own default, as configured.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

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
		fds_.push_back(listen_on_loopback(16, &port_));
		struct sockaddr_in6 v6 = {};
		v6.sin6_family = AF_INET6;
		v6.sin6_addr = in6addr_loopback;
		v6.sin6_port = htons(port_);
		int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
		if (bind(fd, (struct sockaddr *)&v6, sizeof(v6)) == 0 && listen(fd, 16) == 0)
			fds_.push_back(fd);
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
		fds_.push_back(fd);
	}
	~Witness()
	{
		for (int fd : fds_)
			close(fd);
		unlink(path_.c_str());
	}
	Witness(const Witness &) = delete;
	Witness &operator=(const Witness &) = delete;

	std::string port() const { return std::to_string(port_); }
	// The socket's path as a URI's host: each slash percent-encoded.
	std::string encoded_path() const
	{
		std::string encoded;
		for (char c : path_)
			encoded += c == '/' ? std::string("%2F") : std::string(1, c);
		return encoded;
	}
	bool reached() const
	{
		for (int fd : fds_) {
			fcntl(fd, F_SETFL, O_NONBLOCK);
			int got = accept(fd, nullptr, nullptr);
			if (got >= 0) {
				close(got);
				return true;
			}
		}
		return false;
	}

private:
	std::vector<int> fds_;
	int port_ = 0;
	std::string path_;
};

struct Refused {
	const char *name;
	std::string host;	// PORT stands for the witness's port, SOCKET for its encoded path
	std::string fault;	// the first line; HOST stands for the whole host text
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

std::string filled(std::string text, const Witness &w)
{
	for (const auto &[mark, value] : {std::pair<std::string, std::string>{"PORT", w.port()},
	         {"SOCKET", w.encoded_path()}})
		for (size_t at; (at = text.find(mark)) != std::string::npos;)
			text.replace(at, mark.size(), value);
	return text;
}

class Refusal : public testing::TestWithParam<Refused> {};

TEST_P(Refusal, IsToldAndNothingIsSent)
{
	const Refused &r = GetParam();
	Witness witness;
	const std::string host = filled(r.host, witness);
	std::string fault = filled(r.fault, witness);
	if (size_t at = fault.find("HOST"); at != std::string::npos)
		fault.replace(at, 4, host);
	Outcome o = run_quorvel({"-h", host, "-b", "cn=admin", "-p", "secret"});
	EXPECT_EQ(o.err, fault + "\nError setting ld for rootdse\nUnable to get rootdse for : " + host + "\n");
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.status, 1);
	EXPECT_FALSE(witness.reached()) << host;
}

const std::string search = " (quorvel reads the root DSE alone; name attributes after the options)";
const std::string knows = " (quorvel knows x-starttls and !x-starttls)";
const std::string mixed = " (a blank or a comma ends a URI; write each host of a list as an LDAP URI)";

INSTANTIATE_TEST_SUITE_P(Table, Refusal, testing::Values(
    Refused{"HttpScheme", "http://127.0.0.1:PORT",
        "Unsupported scheme in URI : HOST (quorvel reads ldap://, ldaps:// and ldapi://)"},
    Refused{"OtherSchemeInAList", "ldap://127.0.0.1:PORT, ldapx://127.0.0.1:PORT",
        "Unsupported scheme in URI : ldapx://127.0.0.1:PORT (quorvel reads ldap://, ldaps:// and ldapi://)"},
    Refused{"OtherSchemeAmongHostTexts", "127.0.0.1:PORT https://127.0.0.1:PORT",
        "Unsupported scheme in URI : https://127.0.0.1:PORT (quorvel reads ldap://, ldaps:// and ldapi://)"},
    // libldap splits a list at commas, inside a DN too: the URI as written is named.
    Refused{"Dn", "ldap://127.0.0.1:PORT/dc=example,dc=com", "Unsupported search in URI : HOST" + search},
    Refused{"Attributes", "ldap://127.0.0.1:PORT/?namingContexts", "Unsupported search in URI : HOST" + search},
    Refused{"AttributesWithoutSlash", "ldap://127.0.0.1:PORT?namingContexts",
        "Unsupported search in URI : HOST" + search},
    Refused{"Scope", "ldaps://127.0.0.1:PORT/??base", "Unsupported search in URI : HOST" + search},
    Refused{"Filter", "ldap://127.0.0.1:PORT/??" "?(objectClass=*)", "Unsupported search in URI : HOST" + search},
    Refused{"DnOfALocalSocket", "ldapi://SOCKET/dc=example", "Unsupported search in URI : HOST" + search},
    Refused{"Ipv6WithoutBrackets", "ldap://::1:PORT",
        "IPv6 address without brackets in URI : HOST (write the address in brackets, as ldap://[::1]:389)"},
    // libldap reads up to the first slash as the socket, the rest as a DN.
    Refused{"SocketPathNotEncoded", "ldapi://SOCKET/more/sock",
        "Socket path not percent-encoded in URI : HOST (write ldapi://SOCKET%2Fmore%2Fsock)"},
    // libldap ends the URI at the comma; the way to write it keeps the whole path.
    Refused{"SocketPathWithComma", "ldapi:///tmp/a,b",
        "Socket path not percent-encoded in URI : HOST (write ldapi://%2Ftmp%2Fa%2Cb)"},
    Refused{"SocketPathOfDefaultNotEncoded", "ldapi:///var/run/slapd/ldapi",
        "Socket path not percent-encoded in URI : HOST (write ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi)"},
    // libldap takes a host text's slash as the start of a DN, and drops its port.
    Refused{"SlashInHost", "127.0.0.1/:PORT",
        "Slash in a host : HOST (write host, host:port or an LDAP URI)"},
    Refused{"SlashesBeforeHost", "//127.0.0.1:PORT",
        "Slash in a host : HOST (write host, host:port or an LDAP URI)"},
    Refused{"UriAmongHostTexts", "127.0.0.1:PORT ldap://127.0.0.1:PORT/????starttls",
        "Host texts and URIs mixed : ldap://127.0.0.1:PORT/????starttls" + mixed},
    Refused{"HostTextAmongUris", "ldap://127.0.0.1:PORT 127.0.0.1:PORT",
        "Host texts and URIs mixed : 127.0.0.1:PORT" + mixed},
    Refused{"ExtensionAfterComma", "ldap://127.0.0.1:PORT/????x-starttls,e-bindname=x",
        "Host texts and URIs mixed : e-bindname=x" + mixed},
    // Misspelt StartTLS: never a bind in clear instead.
    Refused{"StartTlsWithoutX", "ldap://127.0.0.1:PORT/????starttls",
        "Unsupported extension in URI : starttls" + knows},
    Refused{"StartTlsInCapitals", "ldap://127.0.0.1:PORT/????StartTLS",
        "Unsupported extension in URI : StartTLS" + knows},
    Refused{"StartTlsHyphenated", "ldap://127.0.0.1:PORT/????x-start-tls",
        "Unsupported extension in URI : x-start-tls" + knows},
    Refused{"StartTlsByItsOid", "ldap://127.0.0.1:PORT/????1.3.6.1.4.1.1466.20037",
        "Unsupported extension in URI : 1.3.6.1.4.1.1466.20037" + knows},
    Refused{"LongerName", "ldap://127.0.0.1:PORT/????x-starttlsx",
        "Unsupported extension in URI : x-starttlsx" + knows},
    Refused{"UnknownCritical", "ldap://127.0.0.1:PORT/????" "!x-frobnicate",
        "Unsupported extension in URI : !x-frobnicate" + knows}),
    [](const testing::TestParamInfo<Refused> &info) { return std::string(info.param.name); });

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
