// SPDX-License-Identifier: ISC
// Failures to reach a server, each named by its cause on libldap's
// "additional info" line: what libldap found on its own session (the TLS
// handshake, the chain the TLS library verified, the name, the client certificate,
// how the connection ended), and for a host it could not connect to, the
// resolver's words and each address's error.  Certificates are made at
// test time by scripts/test-certs.sh; slapd serves them, openssl s_server
// plays an old server, TlsHangup a TLS server that hangs up after the
// handshake and RawPeer one that sends what no real server sends.
//
// Most cases are rows of a table, one table for each kind of server: the
// row says how the binary is run and what it must write, with the ports
// and files it needs named in braces (see Reach::value_of), so that each
// row starts only the servers it names.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "hangup.h"
#include "peer.h"
#include "rawpeer.h"
#include "run.h"
#include "sserver.h"

namespace {

const std::string contact = "ldap_simple_bind_s: Can't contact LDAP server (-1)\n";
const std::string invalid = "ldap_simple_bind_s: Invalid credentials (49)\n";

// TLS 1.2 at most, and at least, in each library's settings.
const std::string tls12_only = on_stack("LDAPTLS_CIPHER_SUITE=NORMAL:-VERS-TLS1.3", "LDAPTLS_PROTOCOL_MAX=3.3");
const std::string tls12_at_least = on_stack("LDAPTLS_CIPHER_SUITE=NORMAL:-VERS-TLS1.0:-VERS-TLS1.1",
    "LDAPTLS_PROTOCOL_MIN=3.3");
const std::string connect_error = "ldap_start_tls_s: Connect error (-11)\n";

// libldap's report, its additional info where there is one, and the last line.
std::string report_of(const std::string &report, const std::string &info, const std::string &host_text)
{
	return report + (info.empty() ? "" : "\tadditional info: " + info + "\n") + "Unable to get rootdse for : " +
	       host_text + "\n";
}

// The same, where a race on the wire decides which true account libldap
// meets (an alert read, or the end that followed it; the end before the
// request went, or after it): the cause, or one of the others.
void expect_cause_either(const Outcome &o, const std::string &report, const std::string &cause,
    const std::vector<std::string> &others, const std::string &host_text)
{
	EXPECT_EQ(o.status, 1) << host_text;
	for (const std::string &other : others)
		if (o.err == report_of(report, other, host_text))
			return;
	EXPECT_EQ(o.err, report_of(report, cause, host_text));
}

std::string contents(const std::string &path)
{
	std::ifstream in(path);
	std::string text;
	std::getline(in, text);
	return text;
}

// A listing of the example tree's root DSE.
void expect_listing(const Outcome &o, const std::string &what)
{
	EXPECT_EQ(o.err, "") << what;
	EXPECT_EQ(o.status, 0) << what;
	EXPECT_NE(o.out.find("namingContexts\n\tdc=example,dc=com\n"), std::string::npos) << what;
}

// A listener whose queue is full: the kernel drops each new SYN, as a
// firewall does, so a connection is never answered.
class SilentListener {
public:
	SilentListener()
	{
		struct sockaddr_in addr = {};
		socklen_t alen = sizeof(addr);
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (bind(listen_fd_, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(listen_fd_, 0) != 0 ||
		    getsockname(listen_fd_, (struct sockaddr *)&addr, &alen) != 0)
			throw std::runtime_error("cannot listen");
		port_ = ntohs(addr.sin_port);
		filler_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (connect(filler_fd_, (struct sockaddr *)&addr, sizeof(addr)) != 0)
			throw std::runtime_error("cannot fill the queue");
	}
	~SilentListener()
	{
		close(filler_fd_);
		close(listen_fd_);
	}
	SilentListener(const SilentListener &) = delete;
	SilentListener &operator=(const SilentListener &) = delete;
	int port() const { return port_; }

private:
	int listen_fd_ = -1, filler_fd_ = -1, port_ = 0;
};

// A port on 127.0.0.1 that refuses until its opener, a port of its own,
// is connected to: then it listens, and the opener hangs up after the
// first bytes it reads.  A list of the late port, then the opener, is
// refused by the one and kept on the other by libldap, and the look after
// it connects to the late port.
class LateListener {
public:
	LateListener() : port_(unused_port())
	{
		opener_fd_ = listen_on_loopback(4, &opener_port_);
		thread_ = std::thread([this] { open_when_reached(); });
	}
	~LateListener()
	{
		shutdown(opener_fd_, SHUT_RDWR);	// ends an accept that still waits
		thread_.join();
		close(opener_fd_);
		if (late_fd_ != -1)
			close(late_fd_);
	}
	LateListener(const LateListener &) = delete;
	LateListener &operator=(const LateListener &) = delete;
	int port() const { return port_; }
	int opener_port() const { return opener_port_; }

private:
	void open_when_reached()
	{
		int fd = accept(opener_fd_, nullptr, nullptr);
		if (fd == -1)
			return;
		struct sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = htons(port_);
		late_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (bind(late_fd_, (struct sockaddr *)&addr, sizeof(addr)) != 0 || listen(late_fd_, 4) != 0)
			fprintf(stderr, "the late port %d cannot listen\n", port_);
		char request[512];
		(void)!read(fd, request, sizeof(request));
		close(fd);
	}

	int port_, opener_port_ = 0, opener_fd_ = -1, late_fd_ = -1;
	std::thread thread_;
};

// The late listener {late} made last, whose opener {opener} names.
std::weak_ptr<LateListener> last_late;

// The resolver's words for a name under .invalid, as this machine has them.
std::string resolver_words(const char *name)
{
	struct addrinfo hints = {}, *list = nullptr;
	hints.ai_socktype = SOCK_STREAM;
	int rc = getaddrinfo(name, "389", &hints, &list);
	if (rc == 0)
		freeaddrinfo(list);
	return rc == 0 ? "resolved" : gai_strerror(rc);
}

// What one row runs and what the run must write.  Its texts may name in
// braces the ports and files of value_of.
struct Invocation {
	std::vector<std::string> args;
	std::vector<std::string> env;
	std::string info;	// the additional info of libldap's report; empty: none
	int status = 1;	// 0: a listing of the example tree instead
	std::string report = contact;	// libldap's own line
	std::vector<std::string> wrapper = {};
	int within_ms = 0;	// how long the run may take; 0: no bound
};

// A handshake record begun and never finished.
const std::string begun_record("\x16\x03\x03\x00\x40hello", 10);

using Kept = std::vector<std::shared_ptr<void>>;

template <typename Server>
std::string port_of(Kept *kept, std::shared_ptr<Server> server)
{
	kept->push_back(server);
	return std::to_string(server->port());
}

// Servers kept for the test that named them, and the texts each brace
// name stands for.  The same name stands for the same port in one test.
const struct {
	const char *name;
	std::string (*make)(Kept *kept);
} values[] = {
    {"certs", [](Kept *) { return certs(); }},
    {"closed", [](Kept *) { return std::to_string(unused_port()); }},
    {"silent", [](Kept *kept) { return port_of(kept, std::make_shared<SilentListener>()); }},
    {"silent2", [](Kept *kept) { return port_of(kept, std::make_shared<SilentListener>()); }},
    // An LDAP server that hangs up on the bind request.
    {"hangup", [](Kept *kept) {
	    auto peer = std::make_shared<Peer>();
	    peer->script({}, BindMode::close);
	    return port_of(kept, peer);
    }},
    // One that never answers the bind.
    {"mute", [](Kept *kept) {
	    auto peer = std::make_shared<Peer>();
	    peer->script({}, BindMode::silent);
	    return port_of(kept, peer);
    }},
    // One that refuses the bind in words of its own.
    {"refuser", [](Kept *kept) {
	    auto peer = std::make_shared<Peer>();
	    peer->script({}, BindMode::answer, LDAP_INVALID_CREDENTIALS);
	    peer->bind_words("wrong password for cn=reader", "");
	    return port_of(kept, peer);
    }},
    // A TLS server with a good chain that hangs up after the handshake.
    {"tls-hangup", [](Kept *kept) {
	    return port_of(kept, std::make_shared<TlsHangup>(cert("chain.pem"), cert("chain.key")));
    }},
    {"stalled", [](Kept *kept) {
	    return port_of(kept, std::make_shared<RawPeer>(std::vector<std::string>{begun_record}, false));
    }},
    {"late", [](Kept *kept) {
	    auto late = std::make_shared<LateListener>();
	    last_late = late;
	    return port_of(kept, late);
    }},
    {"opener", [](Kept *) { return std::to_string(last_late.lock()->opener_port()); }},
    {"pin", [](Kept *) { return contents(cert("pin.txt")); }},
    {"good-pin", [](Kept *) { return contents(cert("pin-good.txt")); }},
    {"invalid-words", [](Kept *) { return resolver_words("quorvel-test.invalid"); }},
};

// The servers a test names, started when it first names them and kept
// until it ends; one slapd per configuration, kept for the suite.
class Reach : public testing::Test {
protected:
	static void TearDownTestSuite() { stop_shared_slapds(); }
	static Slapd *serving(const std::string &name, const std::string &more = "")
	{
		return shared_slapd("cert=" + cert(name) + more);
	}

	// Each {name} in text replaced by what it stands for.
	std::string expand(const std::string &text)
	{
		std::string out;
		size_t at = 0;
		for (size_t brace; (brace = text.find('{', at)) != std::string::npos;) {
			size_t end = text.find('}', brace);
			if (end == std::string::npos)
				throw std::invalid_argument("no } in " + text);
			out += text.substr(at, brace - at) + value_of(text.substr(brace + 1, end - brace - 1));
			at = end + 1;
		}
		return out + text.substr(at);
	}
	std::vector<std::string> expand(const std::vector<std::string> &texts)
	{
		std::vector<std::string> out;
		for (const std::string &text : texts)
			out.push_back(expand(text));
		return out;
	}

	// The row's own server, which {port} names.
	void serve_at(int port) { made_["port"] = std::to_string(port); }

	// Runs the binary as the row says and compares all it wrote; the text
	// after -h is what the last line names.
	void check(const Invocation &run)
	{
		const std::vector<std::string> args = expand(run.args), env = expand(run.env);
		std::string host_text;
		for (size_t i = 0; i + 1 < args.size(); i++)
			if (args[i] == "-h")
				host_text = args[i + 1];
		const auto started = std::chrono::steady_clock::now();
		Outcome o = run_quorvel(args, env, run.wrapper);
		const long long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
		    std::chrono::steady_clock::now() - started).count();
#ifndef QUORVEL_SANITIZED
		// A sanitized build takes a good part of a second just to start.
		if (run.within_ms > 0) {
			EXPECT_LT(took_ms, run.within_ms) << host_text;
		}
#else
		(void)took_ms;
#endif
		if (run.status == 0) {
			expect_listing(o, host_text);
			return;
		}
		EXPECT_EQ(o.status, run.status) << host_text;
		EXPECT_EQ(o.out, "") << host_text;
		EXPECT_EQ(o.err, report_of(run.report, expand(run.info), host_text));
	}

private:
	// {ldap KINDS} and {ldaps KINDS}: the two ports of the slapd of
	// scripts/slapd.sh started with KINDS, whose cert= and ca= name files
	// of the certificates' folder.  Any other name is one of values.
	std::string value_of(const std::string &name)
	{
		auto found = made_.find(name);
		if (found != made_.end())
			return found->second;
		std::string value;
		const struct {
			const char *scheme;
			int above;	// how far above slapd's first port
		} ports[] = {{"ldap ", 0}, {"ldaps ", 1}};
		for (const auto &p : ports) {
			if (name.compare(0, strlen(p.scheme), p.scheme) != 0)
				continue;
			std::string kinds, word;
			for (std::istringstream words(name.substr(strlen(p.scheme))); words >> word;) {
				for (const char *file : {"cert=", "ca="})
					if (word.compare(0, strlen(file), file) == 0)
						word = file + cert(word.substr(strlen(file)));
				kinds += (kinds.empty() ? "" : " ") + word;
			}
			value = std::to_string(shared_slapd(kinds)->port() + p.above);
		}
		for (const auto &v : values)
			if (name == v.name)
				value = v.make(&kept_);
		if (value.empty())
			throw std::invalid_argument("no value for {" + name + "}");
		return made_[name] = value;
	}

	std::map<std::string, std::string> made_;
	Kept kept_;
};

template <typename Case>
std::string row_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

struct TlsCase {
	const char *name;
	std::string served;	// the certificate slapd serves, and its other settings
	std::string host;	// the name the URI reaches 127.0.0.1 by
	std::vector<std::string> env;
	std::string cause;	// the whole cause after "host:port : "
	bool starttls_fails_in_the_bind = false;	// TLS 1.3 refuses a client after its side is done
	std::vector<std::string> also = {};	// other true accounts a race on the wire can give
};

void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.name; }

class TlsCauses : public Reach, public testing::WithParamInterface<TlsCase> {};

// The same cause over ldaps:// and over StartTLS.
TEST_P(TlsCauses, NameTheWholeChainsFault)
{
	const TlsCase &c = GetParam();
	Slapd *slapd = serving(c.served);
	const std::vector<std::string> env = expand(c.env);
	const std::string cause = expand(c.cause);
	const auto at_each = [&](const std::string &at) {
		std::vector<std::string> also;
		for (const std::string &other : expand(c.also))
			if (!other.empty())
				also.push_back(at + other);
		return also;
	};

	std::string ldaps_port = std::to_string(slapd->port() + 1);
	std::string uri = "ldaps://" + c.host + ":" + ldaps_port, at = c.host + ":" + ldaps_port + " : ";
	expect_cause_either(run_quorvel({"-h", uri}, env), contact, at + cause, at_each(at), uri);

	uri = "ldap://" + c.host + ":" + slapd->port_text() + "/????x-starttls";
	at = c.host + ":" + slapd->port_text() + " : ";
	expect_cause_either(run_quorvel({"-h", uri}, env),
	    c.starttls_fails_in_the_bind ? contact : connect_error, at + cause, at_each(at), uri);
}

const std::string failed = "TLS handshake failed : ";
const std::string issued = failed + "issuer \"CN=Quorvel test issuing CA\" is neither sent by the server nor trusted";
const std::string rooted = failed + "issuer \"CN=Quorvel test root CA\" is neither sent by the server nor trusted";
const std::string none = "none is configured (LDAPTLS_CERT, LDAPTLS_KEY)";
const std::string trusted_root = "LDAPTLS_CACERT={certs}/root.pem";
const std::string from_root = " (the server takes certificates from \"CN=Quorvel test root CA\")";

INSTANTIATE_TEST_SUITE_P(Table, TlsCauses, testing::Values(
    // The chain is trusted; only the name is wrong, and libldap checked it
    // as the machine's own name.
    TlsCase{"ChainSentNameWrong", "chain", "localhost", {trusted_root},
        failed + "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost},
    TlsCase{"ChainSentAnotherCaTrusted", "chain", "127.0.0.1", {"LDAPTLS_CACERT={certs}/other-ca.pem"},
        rooted + " (trusted CAs : {certs}/other-ca.pem)"},
    TlsCase{"IssuingCaNotSent", "leaf", "127.0.0.1", {trusted_root},
        issued + " (trusted CAs : {certs}/root.pem)"},
    TlsCase{"SelfSigned", "self", "127.0.0.1", {trusted_root},
        failed + "certificate \"CN=127.0.0.1\" is self-signed and not trusted (trusted CAs : {certs}/root.pem)"},
    TlsCase{"Expired", "expired", "127.0.0.1", {trusted_root},
        failed + "certificate expired on 2020-12-31 23:59:59 UTC"},
    TlsCase{"IssuingCaExpired", "stale", "127.0.0.1", {trusted_root},
        failed + "CA certificate \"CN=Quorvel expired issuing CA\" expired on 2020-12-31 23:59:59 UTC"},
    TlsCase{"NotYetValid", "future", "127.0.0.1", {trusted_root},
        failed + "certificate not valid before 2099-01-01 00:00:00 UTC"},
    // libldap compares an address with the IP names, then with the last CN.
    TlsCase{"ForAnotherName", "other", "127.0.0.1", {trusted_root},
        failed + "certificate is for DNS:ldap.example.test, not IP:127.0.0.1"},
    // slapd sends the root that issued the leaf along with it.  libldap
    // stops at the chain: the name is never checked, and no claim is made.
    // GnuTLS tells every fault of the path; OpenSSL stops at the first,
    // for libldap's verify callback refuses it there.
    TlsCase{"SeveralProblemsAtOnce", "expired", "localhost", {"LDAPTLS_CACERT={certs}/other-ca.pem"},
        failed + "the chain ends in the CA \"CN=Quorvel test root CA\", which is not trusted "
        "(trusted CAs : {certs}/other-ca.pem)" + on_stack(", certificate expired on 2020-12-31 23:59:59 UTC", "")},
    // The chain a public CA served for years: the root cross-signed by an
    // older root whose signature expired, the root itself trusted.  The
    // expired copy is off the path the TLS library verifies: only the name is wrong.
    TlsCase{"CrossSignedRootExpiredOffThePath", "xsign", "localhost", {"LDAPTLS_CACERT={certs}/xroot.pem"},
        failed + "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost},
    // An old copy of the issuing CA still sent; the renewed one trusted.
    TlsCase{"RenewedIssuingCaBesideItsExpiredCopy", "renewed", "localhost",
        {"LDAPTLS_CACERT={certs}/renewed-ca.pem"},
        failed + "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost},
    TlsCase{"TrustedRootExpired", "oldroot-leaf", "127.0.0.1", {"LDAPTLS_CACERT={certs}/expired-root.pem"},
        failed + "the trusted CA \"CN=Quorvel expired root\" expired on 2020-12-31 23:59:59 UTC"},
    // Its issuer's name is its own, but another key signed it: it is not
    // self-signed, its issuer was not found.
    TlsCase{"IssuerNamedLikeItButAnotherKey", "twin", "127.0.0.1", {trusted_root},
        failed + "issuer \"CN=127.0.0.1\" is neither sent by the server nor trusted (trusted CAs : {certs}/root.pem)"},
    // The server sends a CA of the issuer's name and another key: neither
    // library takes it for the issuer, which was not sent.
    TlsCase{"SentCaOfTheIssuersNameButAnotherKey", "impostor-chain", "127.0.0.1", {trusted_root},
        issued + " (trusted CAs : {certs}/root.pem)"},
    // The issuer named in another case than the sent CA that signed it
    // names itself.  OpenSSL compares names with case set aside and takes
    // that CA for the issuer; GnuTLS compares their bytes, or their text
    // where the bytes differ, and does not.
    TlsCase{"SentCaNamedInAnotherCase", "case", "127.0.0.1", {trusted_root},
        failed + on_stack("issuer \"CN=quorvel case ca\" is neither sent by the server nor trusted",
            "the chain ends in the CA \"CN=Quorvel Case CA\", which is not trusted") +
        " (trusted CAs : {certs}/root.pem)"},
    // Both libraries take a CA named alike but for the string type for the issuer.
    TlsCase{"SentCaNamedInAnotherStringType", "types", "127.0.0.1", {trusted_root},
        failed + "the chain ends in the CA \"CN=Quorvel Types CA\", which is not trusted (trusted CAs : "
        "{certs}/root.pem)"},
    // A date before 1970 is told as it is.
    TlsCase{"ExpiredBefore1970", "1969", "127.0.0.1", {trusted_root},
        failed + "certificate expired on 1969-06-30 00:00:00 UTC"},
    // A zero byte inside a name is shown, not taken for its end.
    TlsCase{"ZeroByteInAName", "zero-san", "127.0.0.1", {trusted_root},
        failed + "certificate is for DNS:a\\x00.example.test or CN:127.0.0.2, not IP:127.0.0.1"},
    // No subjectAltName: libldap compares the CN.
    TlsCase{"CnOnlyForAnotherName", "cn-only", "localhost", {trusted_root},
        failed + "certificate is for CN:127.0.0.1, not DNS:" + machine_name() + by_localhost},
    TlsCase{"WildcardForAnotherDomain", "wildcard", "127.0.0.1", {trusted_root},
        failed + "certificate is for DNS:*.example.test, not IP:127.0.0.1"},
    TlsCase{"SignedWithSha1", "sha1", "127.0.0.1", {trusted_root},
        failed + "certificate is signed with " + on_stack("ECDSA-SHA1", "ecdsa-with-SHA1") +
        ", which is not secure"},
    // GnuTLS takes a CA file without certificates, OpenSSL refuses it.
    TlsCase{"CaFileHoldsNoCertificate", "chain", "127.0.0.1", {"LDAPTLS_CACERT={certs}/empty-ca.pem"},
        on_stack(rooted + " (trusted CAs : {certs}/empty-ca.pem, in which libldap found no certificate)",
            "TLS: could not load verify locations (file:`{certs}/empty-ca.pem',dir:`')")},
    // What a trust file holds, read as libldap reads it, where that is why
    // it trusted nothing there.  libldap reads PEM only: GnuTLS takes a DER
    // file as one without certificates, OpenSSL refuses it.
    TlsCase{"CaFileInDer", "chain", "127.0.0.1", {"LDAPTLS_CACERT={certs}/root.der"},
        on_stack(rooted + " (trusted CAs : {certs}/root.der, which holds a certificate in DER, where libldap "
            "reads PEM only)", "TLS: could not load verify locations (file:`{certs}/root.der',dir:`') : "
            "{certs}/root.der, which holds a certificate in DER, where libldap reads PEM only")},
    // libldap reads PEM only, GnuTLS's words say nothing of the file.
    TlsCase{"CaFileInPkcs7", "chain", "127.0.0.1", {"LDAPTLS_CACERT={certs}/root.p7"},
        on_stack(rooted + " (trusted CAs : {certs}/root.p7, which is PKCS#7, where libldap reads certificates in PEM "
            "only)", "TLS: could not load verify locations (file:`{certs}/root.p7',dir:`') : {certs}/root.p7, which is "
            "PKCS#7, where libldap reads certificates in PEM only")},
    TlsCase{"CaFileInPkcs7Der", "chain", "127.0.0.1", {"LDAPTLS_CACERT={certs}/root-p7.der"},
        on_stack(rooted + " (trusted CAs : {certs}/root-p7.der, which is PKCS#7, where libldap reads certificates in "
            "PEM only)", "TLS: could not load verify locations (file:`{certs}/root-p7.der',dir:`') : "
            "{certs}/root-p7.der, which is PKCS#7, where libldap reads certificates in PEM only")},
    TlsCase{"ClientCertificateInDer", "chain", "127.0.0.1",
        {trusted_root, "LDAPTLS_CERT={certs}/client.der", "LDAPTLS_KEY={certs}/client.key"},
        on_stack("TLS: could not use certificate: No certificate was found. (-49)",
            "TLS: could not use certificate file `{certs}/client.der'") +
        " : {certs}/client.der, which holds a certificate in DER, where libldap reads PEM only"},
    TlsCase{"ClientKeyInDer", "chain", "127.0.0.1",
        {trusted_root, "LDAPTLS_CERT={certs}/client.pem", "LDAPTLS_KEY={certs}/client-key.der"},
        on_stack("TLS: could not use private key: The requested data were not available. (-56)",
            "TLS: could not use key file `{certs}/client-key.der'") +
        " : {certs}/client-key.der, which holds a private key in DER, where libldap reads PEM only"},
    // Each library reads another of the two first.
    TlsCase{"ClientCertificateAndKeySwapped", "chain", "127.0.0.1",
        {trusted_root, "LDAPTLS_CERT={certs}/client.key", "LDAPTLS_KEY={certs}/client.pem"},
        on_stack("TLS: could not use private key: The requested data were not available. (-56) : {certs}/client.pem, "
            "which holds a certificate, not a private key", "TLS: could not use certificate file `{certs}/client.key' : "
            "{certs}/client.key, which holds a private key, not a certificate")},
    TlsCase{"CaFileIsADirectory", "chain", "127.0.0.1", {"LDAPTLS_CACERT={certs}"},
        on_stack("TLS: could not use CA certificate file `{certs}': Error while reading file. (-64)",
            "TLS: could not load verify locations (file:`{certs}',dir:`')") +
        " : {certs}, which is a directory (LDAPTLS_CACERTDIR names a directory of CAs)"},
    // libldap over OpenSSL says nothing of a CA directory it cannot open.
    TlsCase{"CaDirectoryMissing", "chain", "127.0.0.1",
        {"LDAPTLS_CACERT={certs}/other-ca.pem", "LDAPTLS_CACERTDIR={certs}/missing"},
        rooted + " (trusted CAs : {certs}/other-ca.pem and {certs}/missing, which does not exist)"},
    TlsCase{"CaDirectoryIsAFile", "chain", "127.0.0.1",
        {"LDAPTLS_CACERT={certs}/other-ca.pem", "LDAPTLS_CACERTDIR={certs}/root.pem"},
        rooted + " (trusted CAs : {certs}/other-ca.pem and {certs}/root.pem, which is not a directory)"},
    // A trusted CA of the issuer's name and another key.  With key
    // identifiers, both libraries find no issuer; without them, both find
    // this one and its key fails the signature: the same fact either way.
    TlsCase{"TrustedCaOfTheIssuersNameButAnotherKey", "chain", "127.0.0.1",
        {"LDAPTLS_CACERT={certs}/impostor-ca.pem"},
        failed + "CA certificate \"CN=Quorvel test issuing CA\" is not signed by the key of the trusted CA "
        "\"CN=Quorvel test root CA\", which bears its issuer's name (trusted CAs : {certs}/impostor-ca.pem)"},
    TlsCase{"TrustedCaOfTheIssuersNameButAnotherKeyNoKeyIds", "nokid", "127.0.0.1",
        {"LDAPTLS_CACERT={certs}/impostor-ca.pem"},
        failed + "certificate is not signed by the key of the trusted CA \"CN=Quorvel test root CA\", which "
        "bears its issuer's name (trusted CAs : {certs}/impostor-ca.pem)"},
    // A trusted copy of the issuer's name and key that is no CA: its key did
    // sign, so the fault is not another key's, and the library's words stand.
    TlsCase{"TrustedCopyOfTheIssuerIsNoCa", "chain", "127.0.0.1", {"LDAPTLS_CACERT={certs}/root-not-ca.pem"},
        failed + on_stack("the trusted CA \"CN=Quorvel test root CA\", the issuer of CA certificate \"CN=Quorvel "
            "test issuing CA\" : The certificate is NOT trusted. The certificate issuer is not a CA",
            "the trusted CA \"CN=Quorvel test root CA\" : invalid CA certificate")},
    // An issuing CA at fault itself: GnuTLS tells it on the certificate
    // below, and the cause names the CA that holds it.
    TlsCase{"IssuingCaIsNoCa", "not-ca", "127.0.0.1", {trusted_root},
        failed + on_stack("CA certificate \"CN=Quorvel no CA\", the issuer of certificate : The certificate is NOT "
            "trusted. The certificate issuer is not a CA", "CA certificate \"CN=Quorvel no CA\" : invalid CA certificate")},
    TlsCase{"IssuingCaMayNotSignCertificates", "no-cert-sign", "127.0.0.1", {trusted_root},
        failed + on_stack("CA certificate \"CN=Quorvel no cert sign CA\", the issuer of certificate : The "
            "certificate is NOT trusted. The certificate chain violates the signer's constraints",
            "CA certificate \"CN=Quorvel no cert sign CA\" : invalid CA certificate")},
    TlsCase{"IssuingCaHasAnUnknownCriticalExtension", "odd-critical", "127.0.0.1", {trusted_root},
        failed + on_stack("CA certificate \"CN=Quorvel odd critical CA\", the issuer of certificate : The "
            "certificate is NOT trusted. The certificate contains an unknown critical extension",
            "CA certificate \"CN=Quorvel odd critical CA\" : unhandled critical extension")},
    // A spoilt signature of a CA whose key identifier names the trusted
    // root's key: no other key, the library's words.
    TlsCase{"CaSignatureSpoilt", "spoilt", "127.0.0.1", {trusted_root},
        failed + "CA certificate \"CN=Quorvel test issuing CA\" : " + on_stack("The certificate is NOT trusted. "
            "The signature in the certificate is invalid", "certificate signature failure")},
    // Dates the wrong way round: both libraries stop at the first.
    TlsCase{"DatesInverted", "inverted", "127.0.0.1", {trusted_root},
        failed + "certificate not valid before 2099-01-01 00:00:00 UTC"},
    // Names whose match failed for a reason that is not plain.
    TlsCase{"Ipv4MappedAddress", "chain", "[::ffff:127.0.0.1]", {trusted_root},
        failed + "certificate is for IP:127.0.0.1, not IP:::ffff:127.0.0.1 (an IPv4-mapped IPv6 address, "
        "which libldap compares with IPv6 addresses only, not with IP:127.0.0.1)"},
    TlsCase{"CnWouldMatchButSubjectAltNamesDemanded", "cn-not-san", "127.0.0.1",
        {trusted_root, "LDAPTLS_REQSAN=demand"},
        failed + "certificate is for DNS:ldap.example.test, not IP:127.0.0.1 (its CN:127.0.0.1 would match, "
        "but with LDAPTLS_REQSAN=demand libldap compares the subjectAltNames only)"},
    TlsCase{"CnWouldMatchButSubjectAltNamesTried", "cn-not-san", "127.0.0.1",
        {trusted_root, "LDAPTLS_REQSAN=try"},
        failed + "certificate is for DNS:ldap.example.test, not IP:127.0.0.1 (its CN:127.0.0.1 would match, "
        "but with LDAPTLS_REQSAN=try libldap compares the subjectAltNames only)"},
    // A subject that would forge a line in a log is quoted in the visible
    // form, on a pipe too: the cause is the tool's own text.
    TlsCase{"ControlsInTheSubject", "cr-subject", "127.0.0.1", {trusted_root},
        failed + "certificate \"CN=evil\\x0d\\x0aforged line\" is self-signed and not trusted "
        "(trusted CAs : {certs}/root.pem)"},
    // TLS 1.3: the server judges the client after the client's side of the
    // handshake is done; its alert, or the close that followed it, after
    // the bind request went or before (libldap's write met the close).
    TlsCase{"ClientCertificateDemanded", "chain verifyclient", "127.0.0.1", {trusted_root},
        "the server asked for a client certificate, " + none + ", then it closed the connection "
        "after the bind request", true,
        {"the server demands a client certificate and " + none + " right after the TLS handshake",
            "the server asked for a client certificate, " + none + ", then it closed the connection "
            "right after the TLS handshake"}},
    // The server asks for certificates from its own CA: GnuTLS sends none
    // of another, OpenSSL sends it all the same, and the server refuses it.
    TlsCase{"ClientCertificateOfAnotherCa", "chain verifyclient", "127.0.0.1",
        {trusted_root, "LDAPTLS_CERT={certs}/stranger.pem", "LDAPTLS_KEY={certs}/stranger.key"},
        on_stack("the server asked for a client certificate, none was sent, though {certs}/stranger.pem is "
            "configured" + from_root + ", then it closed the connection after the bind request",
            "the server asked for a client certificate, was sent {certs}/stranger.pem, then it closed the "
            "connection after the bind request"), true,
        {on_stack("the server demands a client certificate and none was sent, though {certs}/stranger.pem is "
            "configured" + from_root + " right after the TLS handshake",
            "the server refused the client certificate {certs}/stranger.pem with the alert \"unknown CA\" "
            "right after the TLS handshake"),
            on_stack("the server asked for a client certificate, none was sent, though {certs}/stranger.pem is "
            "configured" + from_root + ", then it closed the connection right after the TLS handshake",
            "the server asked for a client certificate, was sent {certs}/stranger.pem, then it closed the "
            "connection right after the TLS handshake")}},
    // A client certificate that has expired is said so.  slapd over GnuTLS
    // hangs up without a word; over OpenSSL it sends an alert.
    TlsCase{"ClientCertificateExpiredOverTls12", "chain verifyclient", "127.0.0.1",
        {trusted_root, tls12_only, "LDAPTLS_CERT={certs}/expired-client.pem",
            "LDAPTLS_KEY={certs}/expired-client.key"},
        on_stack("the server asked for a client certificate, was sent {certs}/expired-client.pem, which expired "
            "on 2020-12-31 23:59:59 UTC, then it closed the connection after the bind request",
            failed + "the server refused the client certificate {certs}/expired-client.pem, which expired on "
            "2020-12-31 23:59:59 UTC with the alert \"certificate expired\""), !openssl,
        {on_stack("the server asked for a client certificate, was sent {certs}/expired-client.pem, which expired "
            "on 2020-12-31 23:59:59 UTC, then it closed the connection right after the TLS handshake", "")}},
    TlsCase{"ClientCertificateDemandedOverTls12", "chain verifyclient", "127.0.0.1",
        {trusted_root, tls12_only},
        failed + on_stack("the server asked for a client certificate, " + none + ", then it closed the connection",
            "the server demands a client certificate and " + none)}),
    row_name<TlsCase>);

// GnuTLS takes an issuing CA's key of 768 bits for an insecure algorithm
// and tells it on the certificate below; slapd over OpenSSL will not serve it.
TEST_F(Reach, IssuingCaKeyTooSmall)
{
	if (openssl)
		GTEST_SKIP() << "slapd over OpenSSL does not serve a CA key of 768 bits";
	Slapd *slapd = serving("weak-key");
	std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	expect_cause_either(run_quorvel({"-h", uri}, expand(std::vector<std::string>{trusted_root})), contact,
	    "127.0.0.1:" + port + " : " + failed + "CA certificate \"CN=Quorvel weak key CA\" has a key the TLS "
	    "library takes for an insecure algorithm : RSA of 768 bits", {}, uri);
}

// Hosts whose servers are named in the row's own texts: plain TCP, lists
// of hosts, slapd.
struct HostCase {
	const char *name;
	Invocation run;
};

void PrintTo(const HostCase &c, std::ostream *os) { *os << c.name; }

class HostCauses : public Reach, public testing::WithParamInterface<HostCase> {};

TEST_P(HostCauses, Told) { check(GetParam().run); }

// In a network namespace of its own with lo down, no address is reachable;
// with lo up and an unreachable route, 192.0.2.1 has no route.  Nothing
// leaves the machine.
// Root needs no user namespace for it, and may be in a chroot, where none
// can be made.
std::vector<std::string> isolated(const std::vector<std::string> &then = {})
{
	std::vector<std::string> wrapper = {"unshare", getuid() == 0 ? "-n" : "-rn"};
	wrapper.insert(wrapper.end(), then.begin(), then.end());
	return wrapper;
}
const std::vector<std::string> no_network = isolated();
const std::vector<std::string> no_route = isolated({"/bin/sh", "-c",
    "ip link set lo up && ip route add unreachable 192.0.2.1/32 && exec \"$0\" \"$@\""});
// The machine's own name servers made silent: in a namespace of its own,
// each is routed into a link whose other end drops what it gets (one on
// loopback is unreachable there, lo being down).  No query leaves.
const std::vector<std::string> silent_dns = isolated({"/bin/sh", "-c",
    "ip link add v0 type veth peer name v1 && ip addr add 198.51.100.1/24 dev v0 && "
    "ip link set v0 up && ip link set v1 up && "
    "for ns in $(sed -n 's/^nameserver[[:blank:]]*\\([0-9.]*\\)[[:blank:]]*$/\\1/p' /etc/resolv.conf); do "
    "case $ns in 127.*) ;; *) ip route add $ns/32 dev v0 && "
    "ip neigh add $ns lladdr 02:00:00:00:00:02 dev v0 nud permanent || exit 1 ;; esac; done && "
    "exec \"$0\" \"$@\""});
const std::string temporary = "quorvel-test.example:389 : Temporary failure in name resolution";

INSTANTIATE_TEST_SUITE_P(Tcp, HostCauses, testing::Values(
    // A URI without a host is libldap's localhost, named so.
    HostCase{"UriWithoutAHostIsLocalhost", {{"-h", "ldap:///", "-P", "{hangup}"}, {},
        "localhost:{hangup} : the server closed the connection after the bind request"}},
    HostCase{"UriWithoutAHostIsLocalhostRefused", {{"-h", "ldap:///", "-P", "{closed}"}, {},
        "localhost:{closed} : Connection refused"}},
    // Each connection failure has its own words.
    HostCase{"ConnectionRefused", {{"-h", "127.0.0.1", "-P", "{closed}"}, {},
        "127.0.0.1:{closed} : Connection refused"}},
    // Under a bound libldap's connect waits, and its error is what it reads next.
    HostCase{"ConnectionRefusedUnderTheNetworkBound", {{"-h", "127.0.0.1", "-P", "{closed}"}, {"LDAPNETWORK_TIMEOUT=1"},
        "127.0.0.1:{closed} : Connection refused"}},
    HostCase{"NameNotFound", {{"-h", "quorvel-test.invalid"}, {}, "quorvel-test.invalid:389 : {invalid-words}"}},
    HostCase{"NetworkUnreachable", {{"-h", "127.0.0.1"}, {}, "127.0.0.1:389 : Network is unreachable", 1,
        contact, no_network}},
    HostCase{"NoRouteToHost", {{"-h", "ldap://192.0.2.1"}, {}, "192.0.2.1:389 : No route to host", 1, contact,
        no_route}},
    HostCase{"LocalSocketMissing", {{"-h", "ldapi://%2Fnonexistent%2Fldapi"}, {},
        "/nonexistent/ldapi : No such file or directory"}},
    // A path that is no socket refuses a connect: the look says what the path is.
    HostCase{"LocalSocketIsARegularFile", {{"-h", "ldapi://%2Fetc%2Fpasswd"}, {},
        "/etc/passwd : Connection refused (a later try : a regular file, not a socket)"}},
    HostCase{"LocalSocketIsADirectory", {{"-h", "ldapi://%2Fetc"}, {},
        "/etc : Connection refused (a later try : a directory, not a socket)"}},
    HostCase{"SilentNameServerInTheResolversWords", {{"-h", "quorvel-test.example"},
        {"RES_OPTIONS=timeout:1 attempts:1"}, temporary, 1, contact, silent_dns}},
    // libldap waits for its resolver without its network bound: the words
    // are of its own lookup, however long after the bound they came.
    HostCase{"SilentNameServerPastTheNetworkBound", {{"-h", "quorvel-test.example"},
        {"RES_OPTIONS=timeout:2 attempts:1", "LDAPNETWORK_TIMEOUT=1"}, temporary, 1, contact, silent_dns}},
    // libldap bounds its own wait by LDAPNETWORK_TIMEOUT: a host silent then
    // and silent to the look after it is named with libldap's bound, and the
    // look adds less than half a second to libldap's k waits of N seconds (the
    // machine's own name, which libldap looks up as it starts, resolving at once).
    HostCase{"SilentHostIsNamedWithABoundOfOneSecond", {{"-h", "127.0.0.1:{silent}"}, {"LDAPNETWORK_TIMEOUT=1"},
        "127.0.0.1:{silent} : no answer within 1 s (LDAPNETWORK_TIMEOUT)", 1, contact, {}, 1 * 1000 + 500}},
    HostCase{"SilentHostIsNamedWithABoundOfTwoSeconds", {{"-h", "127.0.0.1:{silent}"}, {"LDAPNETWORK_TIMEOUT=2"},
        "127.0.0.1:{silent} : no answer within 2 s (LDAPNETWORK_TIMEOUT)", 1, contact, {}, 2 * 1000 + 500}},
    HostCase{"TwoSilentHostsAreNamedWithTheBound", {{"-h", "127.0.0.1:{silent} 127.0.0.1:{silent2}"},
        {"LDAPNETWORK_TIMEOUT=1"}, "127.0.0.1:{silent} : no answer within 1 s (LDAPNETWORK_TIMEOUT); "
        "127.0.0.1:{silent2} : no answer within 1 s (LDAPNETWORK_TIMEOUT)", 1, contact, {}, 2 * 1000 + 500}},
    // libldap connects from LDAPSOCKET_BIND_ADDRESSES; so does the look.
    HostCase{"SourceAddressLibldapCannotBindTo", {{"-h", "127.0.0.1", "-P", "{closed}"},
        {"LDAPSOCKET_BIND_ADDRESSES=192.0.2.9"},
        "127.0.0.1:{closed} : Cannot assign requested address (source address 192.0.2.9)"}},
    HostCase{"SourceAddressLibldapBindsTo", {{"-h", "127.0.0.1", "-P", "{closed}"},
        {"LDAPSOCKET_BIND_ADDRESSES=127.0.0.1"}, "127.0.0.1:{closed} : Connection refused"}}),
    row_name<HostCase>);

std::vector<std::string> bind_wrongly(const std::string &hosts)
{
	return {"-h", hosts, "-b", "cn=admin,dc=example,dc=com", "-p", "wrong"};
}

const std::string self_signed = failed + "certificate \"CN=127.0.0.1\" is self-signed and not trusted "
    "(trusted CAs : {certs}/root.pem)";

// count times text, each after separator but the first.
std::string repeated(const std::string &text, int count, const std::string &separator)
{
	std::string out;
	for (int i = 0; i < count; i++)
		out += (i > 0 ? separator : "") + text;
	return out;
}

INSTANTIATE_TEST_SUITE_P(Lists, HostCauses, testing::Values(
    // A refused bind is no failure to reach a server, though a host before it
    // in the list was never reached: libldap's report stands as it gave it,
    // the server's own words in it, and no cause takes their place.
    HostCase{"RefusedBindAfterARefusedHostIsLibldapsOwn",
        {bind_wrongly("ldap://127.0.0.1:{closed} ldap://127.0.0.1:{refuser}"), {}, "wrong password for cn=reader",
            1, invalid}},
    HostCase{"RefusedBindAfterASilentHostIsLibldapsOwn",
        {bind_wrongly("ldap://127.0.0.1:{silent} ldap://127.0.0.1:{refuser}"), {"LDAPNETWORK_TIMEOUT=1"},
            "wrong password for cn=reader", 1, invalid}},
    HostCase{"RefusedBindBySlapdAfterARefusedHostIsLibldapsOwn",
        {bind_wrongly("ldap://127.0.0.1:{closed} ldap://127.0.0.1:{ldap open}"), {}, "", 1, invalid}},
    HostCase{"RefusedBindBySlapdAfterASilentHostIsLibldapsOwn",
        {bind_wrongly("ldap://127.0.0.1:{silent} ldap://127.0.0.1:{ldap open}"), {"LDAPNETWORK_TIMEOUT=1"}, "", 1,
            invalid}},
    // libldap tries a list in turn and keeps the first host it connects to:
    // the host that hung up is the one named, the hosts after it never, for
    // libldap never tried them.
    HostCase{"ListEndsAtTheFirstHostConnectedToBeforeAHealthyOne",
        {{"-h", "ldap://127.0.0.1:{hangup} ldap://127.0.0.1:{ldap open}"}, {},
            "127.0.0.1:{hangup} : the server closed the connection after the bind request"}},
    HostCase{"ListEndsAtTheFirstHostConnectedToBeforeAClosedPort",
        {{"-h", "ldap://127.0.0.1:{hangup} ldap://127.0.0.1:{closed}"}, {},
            "127.0.0.1:{hangup} : the server closed the connection after the bind request"}},
    // The host refused libldap and listens by the look after it: the cause
    // is libldap's, the look's connection marked as later.
    HostCase{"HostThatListensAfterLibldapsTryIsLibldapsRefusal",
        {{"-h", "ldap://127.0.0.1:{late} ldap://127.0.0.1:{opener}"}, {},
            "127.0.0.1:{late} : Connection refused (a later try connects); "
            "127.0.0.1:{opener} : the server closed the connection after the bind request"}},
    // Sixteen hosts are named, and how many more libldap tried.
    HostCase{"HostsPastTheSixteenthAreCounted",
        {{"-h", repeated("ldap://127.0.0.1:{closed}", 18, " ")}, {},
            repeated("127.0.0.1:{closed} : Connection refused", 16, "; ") + "; 2 more hosts...(cut)"}},
    // A socket after the kept host is never tried, so never named.
    HostCase{"ListEndsAtTheKeptHostBeforeAMissingSocket",
        {{"-h", "ldap://127.0.0.1:{hangup} ldapi://%2Fnonexistent%2Fldapi"}, {},
            "127.0.0.1:{hangup} : the server closed the connection after the bind request"}},
    // LDAPTIMEOUT ended the wait on the host libldap kept: an earlier host's
    // cause says nothing of it.
    HostCase{"WaitOnALaterHostIsItsAlone",
        {{"-h", "ldaps://127.0.0.1:{ldaps cert=self} ldap://127.0.0.1:{mute}"}, {trusted_root, "LDAPTIMEOUT=1"},
            "127.0.0.1:{ldaps cert=self} : " + self_signed + "; 127.0.0.1:{mute} : the server accepted the "
            "connection and did not answer the bind request within 1 s (LDAPTIMEOUT)", 1,
            "ldap_simple_bind_s: Timed out (-5)\n"}},
    // With ldaps://, libldap keeps the first host whose TLS starts.
    HostCase{"ListEndsAtTheFirstHostWhoseTlsStarts",
        {{"-h", "ldaps://127.0.0.1:{tls-hangup} ldaps://127.0.0.1:{closed}"}, {trusted_root},
            "127.0.0.1:{tls-hangup} : the server closed the connection after the bind request"}},
    // Every host tried is named with its cause.
    HostCase{"ListNamesEachHostTried", {{"-h", "ldap://127.0.0.1:{closed} ldaps://127.0.0.1:{ldaps cert=self}"},
        {trusted_root}, "127.0.0.1:{closed} : Connection refused; 127.0.0.1:{ldaps cert=self} : " + self_signed}},
    // libldap goes on after a failed TLS start, to every host of the list.
    HostCase{"ListGoesOnAfterAFailedTlsStart",
        {{"-h", "ldaps://127.0.0.1:{ldaps cert=self} ldaps://127.0.0.1:{closed}"}, {trusted_root},
            "127.0.0.1:{ldaps cert=self} : " + self_signed + "; 127.0.0.1:{closed} : Connection refused"}},
    // Each ldaps:// host fails its TLS in its own way, the last one on a
    // plain LDAP port: libldap tried all four, and each is named.
    HostCase{"ListNamesEachHostsTlsFault", {{"-h", "ldap://127.0.0.1:{closed} ldaps://localhost:{ldaps cert=chain} "
        "ldaps://127.0.0.1:{ldaps cert=self} ldaps://127.0.0.1:{ldap cert=chain}"}, {trusted_root},
        "127.0.0.1:{closed} : Connection refused; localhost:{ldaps cert=chain} : " + failed +
        "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost +
        "; 127.0.0.1:{ldaps cert=self} : " + self_signed + "; 127.0.0.1:{ldap cert=chain} : the server closed "
        "the connection during the TLS handshake"}},
    HostCase{"ListNamesAHostNotFound", {{"-h", "127.0.0.1:{closed} quorvel-test.invalid"}, {},
        "127.0.0.1:{closed} : Connection refused; quorvel-test.invalid:389 : {invalid-words}"}},
    // libldap tries the next ldaps:// host on the same socket buffer: each host
    // keeps its own account, and the next one is read as if it came first.
    HostCase{"FailoverKeepsEachHostsOwnAccount",
        {{"-h", "ldaps://localhost:{ldaps cert=chain} ldaps://127.0.0.1:{tls-hangup}"}, {trusted_root},
            "localhost:{ldaps cert=chain} : " + failed + "certificate is for IP:127.0.0.1, not DNS:" +
            machine_name() + by_localhost +
            "; 127.0.0.1:{tls-hangup} : the server closed the connection after the bind request"}},
    // A handshake ended at its bound leaves no bound behind for the next host.
    HostCase{"FailoverAfterAHandshakeEndedAtItsBoundLists",
        {{"-h", "ldaps://127.0.0.1:{stalled} ldaps://127.0.0.1:{ldaps cert=chain}"},
            {trusted_root, "LDAPNETWORK_TIMEOUT=1"}, "", 0}}),
    row_name<HostCase>);

// libldap over OpenSSL never reads LDAPTLS_CRLFILE: there the run lists.
Invocation where_libldap_reads_the_crl_file(const Invocation &run)
{
	return openssl ? Invocation{run.args, run.env, "", 0} : run;
}

// A bind slapd refused, with a hint after its words where the facts name
// the fix (the one for a server that wants TLS is in tls_test.cpp).
const std::string no_dn = "no bind DN was given (-b) : the password went with an empty DN";

INSTANTIATE_TEST_SUITE_P(Hints, HostCauses, testing::Values(
    HostCase{"PasswordWithoutADnSaysSo", {{"-h", "127.0.0.1:{ldap open}", "-p", "secret"}, {}, no_dn, 1, invalid}},
    HostCase{"PasswordWithoutADnOverTlsSaysSo", {{"-h", "ldaps://127.0.0.1:{ldaps tls}", "-p", "secret"},
        {"LDAPTLS_REQCERT=never"}, no_dn, 1, invalid}}),
    row_name<HostCase>);

const std::string at_chain = "127.0.0.1:{ldaps cert=chain} : ";
const std::vector<std::string> to_chain = {"-h", "ldaps://127.0.0.1:{ldaps cert=chain}"};
const std::string crl_unused = at_chain + "libldap could not use the CRL file ";

INSTANTIATE_TEST_SUITE_P(Slapd, HostCauses, testing::Values(
    // What the TLS library verifies is a path, not every certificate sent; libldap
    // compares the last CN where no subjectAltName is there.
    HostCase{"CrossSignedRootLists", {{"-h", "ldaps://127.0.0.1:{ldaps cert=xsign}"},
        {"LDAPTLS_CACERT={certs}/xroot.pem"}, "", 0}},
    HostCase{"RenewedIssuingCaLists", {{"-h", "ldaps://127.0.0.1:{ldaps cert=renewed}"},
        {"LDAPTLS_CACERT={certs}/renewed-ca.pem"}, "", 0}},
    HostCase{"CnOnlyLists", {{"-h", "ldaps://127.0.0.1:{ldaps cert=cn-only}"}, {trusted_root}, "", 0}},
    HostCase{"LastOfTwoCnsLists", {{"-h", "ldaps://127.0.0.1:{ldaps cert=two-cn}"}, {trusted_root}, "", 0}},
    // LDAPTLS_REQSAN=allow, libldap's default: a CN that matches will do.
    HostCase{"CnBesideSubjectAltNamesLists", {{"-h", "ldaps://127.0.0.1:{ldaps cert=cn-not-san}"}, {trusted_root},
        "", 0}},
    // A client certificate under an issuing CA: libldap sends it with its
    // issuers from the CA file, and slapd takes it.
    HostCase{"ClientCertificateUnderAnIssuingCaLists",
        {{"-h", "ldaps://127.0.0.1:{ldaps ca=issuing-ca.pem cert=chain verifyclient}"},
            {"LDAPTLS_CACERT={certs}/issuing-ca.pem", "LDAPTLS_CERT={certs}/issued-client.pem",
                "LDAPTLS_KEY={certs}/issued-client.key"}, "", 0}},
    HostCase{"ClientCertificateTheServerTrustsLists", {{"-h", "ldaps://127.0.0.1:{ldaps cert=chain verifyclient}"},
        {trusted_root, "LDAPTLS_CERT={certs}/client.pem", "LDAPTLS_KEY={certs}/client.key"}, "", 0}},
    HostCase{"ClientCertificateTheServerTrustsListsOverStartTls",
        {{"-h", "ldap://127.0.0.1:{ldap cert=chain verifyclient}/????x-starttls"},
            {trusted_root, "LDAPTLS_CERT={certs}/client.pem", "LDAPTLS_KEY={certs}/client.key"}, "", 0}},
    HostCase{"PinnedKeyThatDoesNotMatch", {to_chain, {trusted_root, "LDAPTLS_PEERKEY_HASH={pin}"},
        at_chain + failed + "the server's public key does not match LDAPTLS_PEERKEY_HASH"}},
    HostCase{"PinnedKeyThatMatchesLists", {to_chain, {trusted_root, "LDAPTLS_PEERKEY_HASH={good-pin}"}, "", 0}},
    // With TLS_REQCERT allow, libldap takes any chain: what refused the server
    // is its next check, never the chain.
    HostCase{"AllowedChainIsNoCause", {{"-h", "ldaps://127.0.0.1:{ldaps cert=self}"},
        {trusted_root, "LDAPTLS_REQCERT=allow", "LDAPTLS_PEERKEY_HASH={pin}"},
        "127.0.0.1:{ldaps cert=self} : " + failed + "the server's public key does not match LDAPTLS_PEERKEY_HASH"}},
    // libldap reads LDAPTLS_CRLFILE over GnuTLS only, and gives up on a file
    // it cannot use without a word.
    HostCase{"CrlFileLibldapUsesLists", {to_chain, {trusted_root, "LDAPTLS_CRLFILE={certs}/root.crl"}, "", 0}},
    HostCase{"CrlFileInDer", where_libldap_reads_the_crl_file({to_chain,
        {trusted_root, "LDAPTLS_CRLFILE={certs}/root-crl.der"}, crl_unused + "{certs}/root-crl.der "
        "(LDAPTLS_CRLFILE), which is in DER, where libldap reads PEM only"})},
    HostCase{"CrlFileMissing", where_libldap_reads_the_crl_file({to_chain,
        {trusted_root, "LDAPTLS_CRLFILE={certs}/missing.crl"}, crl_unused + "{certs}/missing.crl "
        "(LDAPTLS_CRLFILE), which does not exist"})},
    HostCase{"CrlFileThatIsNoCrl", where_libldap_reads_the_crl_file({to_chain,
        {trusted_root, "LDAPTLS_CRLFILE={certs}/root.pem"}, crl_unused + "{certs}/root.pem "
        "(LDAPTLS_CRLFILE) : Base64 decoding error"})},
    // A certificate revoked by LDAPTLS_CRLFILE: GnuTLS's words, once, and no
    // stapled OCSP answer said to be wanting.
    HostCase{"RevokedByTheCrlFileIsNoStapleDemand", where_libldap_reads_the_crl_file({to_chain,
        {trusted_root, "LDAPTLS_CRLFILE={certs}/issuing.crl"}, at_chain + failed + "certificate : The "
        "certificate is NOT trusted. The certificate chain is revoked"})},
    // slapd drops a connection that does not speak LDAP without a word: the
    // close is what was seen.
    HostCase{"PlainLdapPortClosesDuringTheHandshake", {{"-h", "ldaps://127.0.0.1:{ldap cert=chain}"},
        {trusted_root}, "127.0.0.1:{ldap cert=chain} : the server closed the connection during the TLS handshake"}}),
    row_name<HostCase>);

// A notice of disconnection in plain LDAP where the ServerHello belongs.
const std::string notice_of_disconnection = std::string("\x30\x24\x02\x01\x00\x78\x1f\x0a\x01\x02\x04\x00\x04\x00"
    "\x8a\x16", 16) + "1.3.6.1.4.1.1466.20036";

// The first bytes of a bind answer (success), the rest never sent.
const std::string cut_bind_answer("\x30\x0c\x02\x01\x01\x61\x07", 7);

// A StartTLS answer of success.
const std::string started = std::string("\x30\x24\x02\x01\x01\x78\x1f\x0a\x01\x00\x04\x00\x04\x00"
    "\x8a\x16", 16) + "1.3.6.1.4.1.1466.20037";

// The URIs of the row's own server, and what its cause begins with.
const std::vector<std::string> to_ldaps = {"-h", "ldaps://127.0.0.1:{port}"};
const std::vector<std::string> to_ldap = {"-h", "ldap://127.0.0.1:{port}"};
const std::vector<std::string> to_starttls = {"-h", "ldap://127.0.0.1:{port}/????x-starttls"};
const std::string at_port = "127.0.0.1:{port} : ";

// What a server sent, or how it ended, where libldap met it.
struct RawCase {
	const char *name;
	std::vector<std::string> replies;	// RawPeer's script
	bool close;
	int close_after_ms;
	Invocation run;
};

void PrintTo(const RawCase &c, std::ostream *os) { *os << c.name; }

class RawCauses : public Reach, public testing::WithParamInterface<RawCase> {};

TEST_P(RawCauses, Told)
{
	const RawCase &c = GetParam();
	RawPeer peer(c.replies, c.close, c.close_after_ms);
	serve_at(peer.port());
	check(c.run);
}

const std::string unexpected = failed + on_stack("An unexpected TLS packet was received",
    "error:0A00010B:SSL routines::wrong version number");

INSTANTIATE_TEST_SUITE_P(Raw, RawCauses, testing::Values(
    RawCase{"PlainLdapWhereTlsBelongs", {notice_of_disconnection}, true, 0, {to_ldaps, {trusted_root},
        at_port + "no TLS on that port : the server answered in plain LDAP"}},
    RawCase{"GarbageWhereTheServerHelloBelongs", {"HTTP/1.1 400 Bad Request\r\n\r\n"}, false, 0,
        {to_ldaps, {trusted_root}, at_port + unexpected}},
    RawCase{"AlertWhereTheServerHelloBelongs", {std::string("\x15\x03\x03\x00\x02\x02\x2a", 7)}, true, 0,
        {to_ldaps, {trusted_root}, at_port + failed + "the server sent the alert \"" +
            on_stack("Certificate is bad", "bad certificate") + "\""}},
    RawCase{"CloseInTheMiddleOfARecord", {begun_record}, true, 0,
        {to_ldaps, {trusted_root}, at_port + "the server closed the connection during the TLS handshake"}},
    RawCase{"GarbageAnsweringTheBindTheConnectionKept", {std::string("\x04\x05hello", 7)}, false, 0,
        {to_ldap, {trusted_root}, at_port + "the answer to the bind request is not LDAP"}},
    RawCase{"CloseAnsweringTheBind", {}, true, 0,
        {to_ldap, {trusted_root}, at_port + "the server closed the connection after the bind request"}},
    RawCase{"CloseSecondsAfterTheBind", {""}, true, 2000,
        {to_ldap, {trusted_root}, at_port + "the server closed the connection 2 s after the bind request"}},
    RawCase{"BindAnswerCutByTheClose", {cut_bind_answer}, true, 0, {to_ldap, {trusted_root},
        at_port + "the server closed the connection partway through its answer to the bind request"}},
    // An envelope and an ID, then an OCTET STRING where the operation,
    // of the APPLICATION class, belongs: cut short, but no LDAP.
    RawCase{"CutAnswerWhoseOperationIsOfAnotherClass", {std::string("\x30\x10\x02\x01\x01\x04\x03\x61\x62", 9)},
        true, 0, {to_ldap, {trusted_root},
            at_port + "the answer to the bind request is not LDAP, then the server closed the connection"}},
    // libldap drops the connection itself at a length it does not read.
    RawCase{"BindAnswerWhoseLengthSaysMoreThanLdaps", {std::string("\x30\x85\x01\x02\x03\x04\x05", 7)}, true, 0,
        {to_ldap, {trusted_root}, at_port + "the answer to the bind request is not LDAP"}},
    // libldap spins on a handshake under a network timeout; it ends at
    // the bound, however the bytes come.
    RawCase{"HandshakeThatNeverEnds", {begun_record}, false, 0,
        {to_ldaps, {trusted_root, "LDAPNETWORK_TIMEOUT=1"}, at_port +
            "the TLS handshake did not end within 1 s (LDAPNETWORK_TIMEOUT)"}},
    // StartTLS answered with success: what stands where TLS belongs is judged,
    // not the LDAP that answered the request.
    RawCase{"StartTlsAnsweredThenGarbage", {started, "HTTP/1.1 400 Bad Request\r\n\r\n"}, false, 0,
        {to_starttls, {trusted_root}, at_port + unexpected, 1, connect_error}},
    RawCase{"StartTlsAnsweredThenPlainLdap", {started, notice_of_disconnection}, false, 0, {to_starttls,
        {trusted_root}, at_port + "no TLS on that port : the server answered in plain LDAP", 1, connect_error}},
    // A StartTLS answer cut short is LDAP, and the close is what ended it.
    RawCase{"StartTlsAnswerCutShort", {std::string("\x30\x24\x02\x01\x01\x78\x1f\x0a\x01\x00", 10)}, true, 0,
        {to_starttls, {}, at_port + "the server closed the connection partway through its answer to the "
            "StartTLS request", 1, "ldap_start_tls_s: Can't contact LDAP server (-1)\n"}},
    // libldap reads every length form; a refusal it could read is no reach failure.
    RawCase{"StartTlsRefusalInTheLongLengthFormIsLibldapsOwn", {std::string(
        "\x30\x84\x00\x00\x00\x18\x02\x01\x01\x78\x84\x00\x00\x00\x0f\x0a\x01\x34"
        "\x04\x84\x00\x00\x00\x00\x04\x84\x00\x00\x00\x00", 30)}, false, 0,
        {to_starttls, {}, "", 1, "ldap_start_tls_s: Server is unavailable (52)\n"}}),
    row_name<RawCase>);

// A TLS server that completes the handshake with a certificate of its
// own, then does what the row says.
struct TlsPeerCase {
	const char *name;
	std::string served;	// the certificate and key of scripts/test-certs.sh
	CertificateAsk ask;
	TlsThen then;
	Invocation run;
};

void PrintTo(const TlsPeerCase &c, std::ostream *os) { *os << c.name; }

class TlsPeerCauses : public Reach, public testing::WithParamInterface<TlsPeerCase> {};

TEST_P(TlsPeerCauses, Told)
{
	const TlsPeerCase &c = GetParam();
	TlsHangup server(cert(c.served + ".pem"), cert(c.served + ".key"), c.ask, c.then);
	serve_at(server.port());
	check(c.run);
}

const std::vector<std::string> client_cert = {"LDAPTLS_CERT={certs}/client.pem", "LDAPTLS_KEY={certs}/client.key"};

INSTANTIATE_TEST_SUITE_P(TlsPeer, TlsPeerCauses, testing::Values(
    // After a good handshake, what the server did above TLS is told, and when.
    TlsPeerCase{"CloseSecondsAfterTheBind", "chain", CertificateAsk::none, {true, "", 2000, false},
        {to_ldaps, {trusted_root}, at_port + "the server closed the connection 2 s after the bind request"}},
    TlsPeerCase{"CleanEndOfTheSessionAfterTheBind", "chain", CertificateAsk::none, {true, "", 1100, true},
        {to_ldaps, {trusted_root}, at_port + "the server ended the TLS session 1 s after the bind request"}},
    TlsPeerCase{"CleanEndAtOnce", "chain", CertificateAsk::none, {false, "", 0, true},
        {to_ldaps, {trusted_root}, at_port + "the server ended the TLS session after the bind request"}},
    TlsPeerCase{"HttpServer", "chain", CertificateAsk::none,
        {true, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 0, false}, {to_ldaps, {trusted_root},
            at_port + "the answer to the bind request is not LDAP, then the server closed the connection"}},
    TlsPeerCase{"BindAnswerCutByTheClose", "chain", CertificateAsk::none, {true, cut_bind_answer, 0, false},
        {to_ldaps, {trusted_root},
            at_port + "the server closed the connection partway through its answer to the bind request"}},
    // The alert and the reset come as the handshake ends, before the
    // bind or after it: the alert is told either way.
    TlsPeerCase{"AlertThenAReset", "chain", CertificateAsk::none, {false, "", 0, false, 49, true},
        {to_ldaps, {trusted_root, tls12_only}, at_port + "the server sent the alert \"" +
            on_stack("Access was denied", "access denied") + "\" right after the TLS handshake"}},
    // LDAPNETWORK_TIMEOUT bounds the handshake, not what comes after it: a bind
    // answer whose record trickles in a byte every 60 ms, well past the bound,
    // is read whole.
    TlsPeerCase{"AnswerTricklingPastTheHandshakesBoundIsReadWhole", "chain", CertificateAsk::none,
        {true, encode_result(1, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS, "read whole"), 0, false, -1, false, 60},
        {to_ldaps, {trusted_root, "LDAPNETWORK_TIMEOUT=1"}, "read whole", 1, invalid}},
    // A server that asks for a client certificate and hangs up: the facts,
    // not a demand, and the certificate that went, where one did.  One that
    // requires it ends a TLS 1.2 handshake before its Finished, without a word.
    TlsPeerCase{"AskedForAClientCertificateNoneConfiguredThenHungUp", "chain", CertificateAsk::ask, {},
        {to_ldaps, {trusted_root}, at_port + "the server asked for a client certificate, " + none +
            ", then it closed the connection after the bind request"}},
    TlsPeerCase{"AskedForAClientCertificateOneSentThenHungUp", "chain", CertificateAsk::ask, {},
        {to_ldaps, {client_cert[0], client_cert[1], trusted_root}, at_port + "the server asked for a client "
            "certificate, was sent {certs}/client.pem, then it closed the connection after the bind request"}},
    TlsPeerCase{"RequiredAClientCertificateNoneConfiguredThenHungUp", "chain", CertificateAsk::require, {},
        {to_ldaps, {tls12_only, trusted_root}, at_port + failed + "the server asked for a client certificate, " +
            none + ", then it closed the connection"}},
    // An expiry in a UTCTime without its seconds: GnuTLS reads it, and the date
    // is told whole; OpenSSL 3.5 reads no such certificate.
    TlsPeerCase{"ExpiryInAUtcTimeWithoutSeconds", "utc-minutes", CertificateAsk::none, {},
        {to_ldaps, {trusted_root}, at_port + failed + on_stack("certificate expired on 2020-01-01 12:00:00 UTC",
            "error:068000E9:asn1 encoding routines::utctime is too short")}},
    // A good handshake is no TLS fault: the cause is the hang-up.
    TlsPeerCase{"HangUpAfterAGoodHandshakeMakesNoTlsClaim", "chain", CertificateAsk::none, {},
        {to_ldaps, {trusted_root}, at_port + "the server closed the connection after the bind request"}},
    // With verification turned off, a certificate libldap did not judge is no cause.
    TlsPeerCase{"UnjudgedCertificateIsNoCause", "self", CertificateAsk::none, {},
        {{"-h", "ldaps://localhost:{port}"}, {"LDAPTLS_REQCERT=never"},
            "localhost:{port} : the server closed the connection after the bind request"}}),
    row_name<TlsPeerCase>);

// One failure once the connection is made, told alike over ldap://,
// ldaps:// and StartTLS: the phase it came in (the bind or the search),
// what came of the answer (messages whole, bytes of the next) and how the
// server ended it (a close, a reset, the end of the TLS session).
struct PhaseCase {
	const char *name;
	// The server over ldap://, listening at *port; null where none is (a TLS end).
	std::function<std::shared_ptr<void>(int *port)> plain;
	// What the TLS server does once its handshake is done, where the bind's
	// message ID is bind_id (1 over ldaps://, 2 after StartTLS).
	std::function<TlsThen(int bind_id)> tls;
	std::string report;	// libldap's line
	std::string out;	// the listing printed before the failure
	std::string cause;	// after "host:port : "
};

void PrintTo(const PhaseCase &c, std::ostream *os) { *os << c.name; }

class PhaseCauses : public testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseCauses, ToldAlikeOverEachTransport)
{
	const PhaseCase &c = GetParam();
	const struct {
		const char *scheme, *rest;
		bool starttls;
	} transports[] = {{"ldap", "", false}, {"ldaps", "", false}, {"ldap", "/????x-starttls", true}};
	for (const auto &t : transports) {
		std::shared_ptr<void> server;
		int port = 0;
		if (!t.starttls && strcmp(t.scheme, "ldap") == 0) {
			if (!c.plain)
				continue;
			server = c.plain(&port);
		} else {
			auto tls = std::make_shared<TlsHangup>(cert("chain.pem"), cert("chain.key"), CertificateAsk::none,
			    c.tls(t.starttls ? 2 : 1), t.starttls);
			port = tls->port();
			server = tls;
		}
		const std::string host = "127.0.0.1:" + std::to_string(port);
		const std::string uri = std::string(t.scheme) + "://" + host + t.rest;
		Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem")});
		EXPECT_EQ(o.status, 1) << uri;
		EXPECT_EQ(o.out, c.out) << uri;
		EXPECT_EQ(o.err, report_of(c.report, host + " : " + c.cause, uri));
	}
}

const Attributes root_dse = {{"namingContexts", {"dc=example,dc=com"}}};
const std::string root_dse_listing = "namingContexts\n\tdc=example,dc=com\n";
const std::string search_lost = "ldap_get_lderrno: Can't contact LDAP server (-1)\n";

std::string cut(const std::string &message) { return message.substr(0, message.size() / 2); }

// The scripted LDAP server over ldap://, its search answered as steps say.
std::function<std::shared_ptr<void>(int *)> peer_searching(const std::vector<Step> &steps)
{
	return [steps](int *port) {
		auto peer = std::make_shared<Peer>();
		peer->script(steps);
		*port = peer->port();
		return std::shared_ptr<void>(peer);
	};
}

// A server over ldap:// that reads the bind request, answers it with bytes, and ends.
std::function<std::shared_ptr<void>(int *)> raw_binding(const std::string &answer, bool reset)
{
	return [answer, reset](int *port) {
		auto raw = std::make_shared<RawPeer>(std::vector<std::string>{answer}, true, 0, 0, 0, reset);
		*port = raw->port();
		return std::shared_ptr<void>(raw);
	};
}

// The TLS server: reads the bind request, answers as told; or answers the
// bind at once, reads the search request and answers that as told; then
// ends the TLS session, or resets the connection, or closes it.
enum class Ends { close, close_notify, reset };
std::function<TlsThen(int)> tls_binding(const std::string &answer, Ends end)
{
	return [answer, end](int) {
		return TlsThen(true, answer, 0, end == Ends::close_notify, -1, end == Ends::reset);
	};
}
std::function<TlsThen(int)> tls_searching(std::function<std::string(int search_id)> answer, Ends end)
{
	return [answer, end](int bind_id) {
		return TlsThen(true, answer(bind_id + 1), 0, end == Ends::close_notify, -1, end == Ends::reset, 0,
		    encode_result(bind_id, LDAP_RES_BIND, 0, ""));
	};
}
std::string nothing(int) { return ""; }
std::string one_entry(int id) { return encode_entry(id, "", root_dse); }
std::string entry_cut(int id) { return cut(encode_entry(id, "", root_dse)); }
std::string entry_then_result_cut(int id)
{
	return encode_entry(id, "", root_dse) + cut(encode_result(id, LDAP_RES_SEARCH_RESULT, 0, ""));
}

INSTANTIATE_TEST_SUITE_P(Phases, PhaseCauses, testing::Values(
    // The bind request arrived, and the server ended the connection: over
    // TLS too it is the bind request the end came after, not the handshake.
    PhaseCase{"ClosedOnTheBindRequest", raw_binding("", false), tls_binding("", Ends::close), contact, "",
        "the server closed the connection after the bind request"},
    PhaseCase{"ResetOnTheBindRequest", raw_binding("", true), tls_binding("", Ends::reset), contact, "",
        "the server reset the connection after the bind request"},
    PhaseCase{"TlsEndedOnTheBindRequest", nullptr, tls_binding("", Ends::close_notify), contact, "",
        "the server ended the TLS session after the bind request"},
    PhaseCase{"ResetPartwayThroughTheBindAnswer", raw_binding(cut_bind_answer, true),
        tls_binding(cut_bind_answer, Ends::reset), contact, "",
        "the server reset the connection partway through its answer to the bind request"},
    // The search: what came of its answer, and how it ended.
    PhaseCase{"ClosedOnTheSearchRequest", peer_searching({close_step()}), tls_searching(nothing, Ends::close),
        search_lost, "", "the server closed the connection after the search request"},
    PhaseCase{"ResetOnTheSearchRequest", peer_searching({reset_step()}), tls_searching(nothing, Ends::reset),
        search_lost, "", "the server reset the connection after the search request"},
    PhaseCase{"TlsEndedOnTheSearchRequest", nullptr, tls_searching(nothing, Ends::close_notify), search_lost, "",
        "the server ended the TLS session after the search request"},
    PhaseCase{"ClosedInsideTheEntry", peer_searching({raw_step(cut(encode_entry(2, "", root_dse))), close_step()}),
        tls_searching(entry_cut, Ends::close), search_lost, "",
        "the server closed the connection partway through its answer to the search request"},
    PhaseCase{"TlsEndedInsideTheEntry", nullptr, tls_searching(entry_cut, Ends::close_notify), search_lost, "",
        "the server ended the TLS session partway through its answer to the search request"},
    PhaseCase{"ClosedAfterTheEntry", peer_searching({entry_step("", root_dse), close_step()}),
        tls_searching(one_entry, Ends::close), search_lost, root_dse_listing,
        "the server sent 1 message in answer to the search request, then it closed the connection"},
    PhaseCase{"ResetAfterTheEntry", peer_searching({entry_step("", root_dse), reset_step()}),
        tls_searching(one_entry, Ends::reset), search_lost, root_dse_listing,
        "the server sent 1 message in answer to the search request, then it reset the connection"},
    PhaseCase{"TlsEndedAfterTheEntry", nullptr, tls_searching(one_entry, Ends::close_notify), search_lost,
        root_dse_listing, "the server sent 1 message in answer to the search request, then it ended the TLS session"},
    PhaseCase{"ResetInsideTheResult", peer_searching({entry_step("", root_dse),
            raw_step(cut(encode_result(2, LDAP_RES_SEARCH_RESULT, 0, ""))), reset_step()}),
        tls_searching(entry_then_result_cut, Ends::reset), search_lost, root_dse_listing,
        "the server sent 1 message in answer to the search request and 7 bytes of the next, then it reset the "
        "connection"}),
    row_name<PhaseCase>);

// A server that resets each connection as it takes it.  libldap's own
// connect may meet the reset (under LDAPNETWORK_TIMEOUT it takes the
// socket's error for its own, and keeps no connection): the look, which
// connects again, then meets it too.  Or libldap has the connection, and
// its first write or read meets it.  Whoever meets it, it is told.
TEST(ResetAtOnce, IsToldWhoeverMeetsIt)
{
	const std::vector<std::string> plain = {"the server reset the connection after the bind request",
	    "the server reset the connection before the bind request",
	    "the server accepted the connection and reset it at once"};
	const std::vector<std::string> tls = {"the server reset the connection during the TLS handshake",
	    "the server accepted the connection and reset it at once"};
	RawPeer peer({}, true, 0, 0, 0, true);
	const std::string host = "127.0.0.1:" + std::to_string(peer.port());
	for (const char *scheme : {"ldap", "ldaps"}) {
		const std::string uri = std::string(scheme) + "://" + host;
		const std::vector<std::string> &causes = strcmp(scheme, "ldap") == 0 ? plain : tls;
		for (const char *bound : {"LDAPNETWORK_TIMEOUT=2", "LDAPTIMEOUT=2"}) {
			for (int attempt = 0; attempt < 5; attempt++) {
				Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"), bound});
				bool told = false;
				for (const std::string &cause : causes)
					told = told || o.err == report_of(contact, host + " : " + cause, uri);
				EXPECT_TRUE(told) << bound << ": " << o.err;
			}
		}
	}
}

// openssl s_server, for the TLS servers the suite's own cannot be.
struct SServerCase {
	const char *name;
	std::vector<std::string> options;	// s_server's own
	Invocation run;
};

void PrintTo(const SServerCase &c, std::ostream *os) { *os << c.name; }

class SServerCauses : public Reach, public testing::WithParamInterface<SServerCase> {};

TEST_P(SServerCauses, Told)
{
	const SServerCase &c = GetParam();
	SServer server(expand(c.options));
	serve_at(server.port());
	check(c.run);
}

// A server that requires a client certificate, after the options given.
std::vector<std::string> demanding(std::vector<std::string> options)
{
	for (const char *option : {"-Verify", "1", "-cert", "{certs}/leaf.pem", "-cert_chain", "{certs}/issuing.pem",
	         "-key", "{certs}/leaf.key"})
		options.push_back(option);
	return options;
}

INSTANTIATE_TEST_SUITE_P(SServer, SServerCauses, testing::Values(
    // A server that requires a client certificate says so by its alert: TLS
    // 1.2's handshake_failure after its request, TLS 1.3's certificate_required.
    SServerCase{"DemandForAClientCertificateOverTls12", demanding({"-tls1_2"}),
        {to_ldaps, {tls12_only, trusted_root}, at_port + failed + "the server demands a client certificate and " +
            none}},
    // A configured certificate the TLS library did not send, as for a
    // signature its key cannot make, is told as not sent.
    SServerCase{"DemandForAClientCertificateItsKeyCannotSign",
        demanding({"-tls1_3", "-client_sigalgs", "rsa_pss_rsae_sha256"}),
        {to_ldaps, {client_cert[0], client_cert[1], trusted_root}, at_port + "the server demands a client "
            "certificate and none was sent, though {certs}/client.pem is configured right after the TLS handshake"}},
    // An old server: TLS 1.0 only, where the client asks for 1.2 at least.
    SServerCase{"NoCommonProtocolVersionIsTheServersAlert",
        {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert", "{certs}/chain.pem", "-key", "{certs}/chain.key"},
        {to_ldaps, {trusted_root, tls12_at_least}, at_port + failed + "the server sent the alert \"" +
            on_stack("Error in protocol version", "protocol version") + "\""}},
    // A version 2 CA that holds extensions, which GnuTLS will not read (nor
    // serve, as slapd): its verification fails before any verdict.  OpenSSL
    // takes the chain, and s_server speaks no LDAP (nor sends tickets).
    SServerCase{"CaOfVersion2WithExtensions", {"-cert", "{certs}/leaf.pem", "-cert_chain", "{certs}/v2-issuing.pem",
        "-key", "{certs}/leaf.key", "-num_tickets", "0"},
        {to_ldaps, {trusted_root, "LDAPTIMEOUT=1"}, at_port + on_stack(failed + "the TLS library could not verify "
            "the chain (Error in the certificate) : it cannot read CA certificate \"CN=Quorvel test issuing CA\", "
            "which is of version 2 and holds extensions (only version 3 has them)", "the server accepted the "
            "connection, finished the TLS handshake and did not answer the bind request within 1 s (LDAPTIMEOUT)"),
            1, on_stack(contact, "ldap_simple_bind_s: Timed out (-5)\n")}}),
    row_name<SServerCase>);

// The hand-written cases: each has a shape of its own.
class ReachTcp : public Reach {};
class ReachTls : public Reach {};

// A client key under a passphrase: libldap's words, and what the file is.
// In a session of its own, so that OpenSSL has no terminal to ask on: it
// asks on standard error then, and reads none from /dev/null.
TEST_F(Reach, EncryptedClientKey)
{
	Slapd *slapd = serving("chain");
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	const std::string key = cert("client-encrypted.key");
	Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"), "LDAPTLS_CERT=" + cert("client.pem"),
	    "LDAPTLS_KEY=" + key}, {"setsid", "--wait"});
	const std::string report = report_of(contact, "127.0.0.1:" + port + " : " +
	    on_stack("TLS: could not use private key: The requested data were not available. (-56)",
	        "TLS: could not use key file `" + key + "'") +
	    " : " + key + ", which holds an encrypted key that needs a passphrase", uri);
	EXPECT_EQ(o.status, 1);
	ASSERT_GE(o.err.size(), report.size()) << o.err;
	EXPECT_EQ(o.err.substr(o.err.size() - report.size()), report);
	EXPECT_EQ(o.err.substr(0, o.err.size() - report.size()).find_first_not_of(
	    on_stack("", "Enter PEM pass phrase:\n")), std::string::npos) << o.err;
	std::ifstream in(key);
	std::string body;
	std::getline(in, body);
	std::getline(in, body);	// the first line of the key's own bytes
	ASSERT_GT(body.size(), 16u);
	EXPECT_EQ(o.err.find(body.substr(0, 16)), std::string::npos);
}

// A client key file in PEM, not encrypted, that libldap cannot use (another
// certificate's key; a certificate): libldap's words, and nothing calls the
// file encrypted.
TEST_F(Reach, UnusableClientKeyInPlainPemIsNotCalledEncrypted)
{
	Slapd *slapd = serving("chain");
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	for (const std::string &key : {cert("stranger.key"), cert("root.pem")}) {
		Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"),
		    "LDAPTLS_CERT=" + cert("client.pem"), "LDAPTLS_KEY=" + key}, {"setsid", "--wait"});
		EXPECT_EQ(o.status, 1) << key;
		EXPECT_NE(o.err.find("\tadditional info: 127.0.0.1:" + port + " : TLS: "), std::string::npos) << o.err;
		EXPECT_EQ(o.err.find("encrypted"), std::string::npos) << o.err;
	}
}

// A name with a final dot, which this machine's resolver takes as it is:
// in a mount namespace of its own, /etc/hosts gives both forms 127.0.0.1.
TEST_F(Reach, FinalDotInTheName)
{
	const std::string hosts = scratch_dir() + "/hosts-final-dot";
	std::ofstream(hosts) << "127.0.0.1 localhost ldap.example.test ldap.example.test.\n";
	// A chroot's / is no mount point to make private: there, only where no
	// mount is shared, so that the bind reaches no other namespace.
	const std::vector<std::string> named = {"unshare", "-m", "--propagation", "unchanged", "/bin/sh", "-c",
	    "{ ! grep -q ' shared:' /proc/self/mountinfo || mount --make-rprivate /; } && "
	    "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
	check({{"-h", "ldaps://ldap.example.test.:{ldaps cert=other}"}, {trusted_root}, "ldap.example.test.:{ldaps "
	    "cert=other} : " + failed + "certificate is for DNS:ldap.example.test, not DNS:ldap.example.test. (libldap "
	    "compares the name with its final dot; without it, DNS:ldap.example.test would match)", 1, contact, named});
	check({{"-h", "ldaps://ldap.example.test:{ldaps cert=other}"}, {trusted_root}, "", 0, contact, named});
}

// Names are quoted whole, however long, and marked by kind.
TEST_F(Reach, LongNameIsQuotedWhole)
{
	const std::string name = capture("openssl x509 -noout -ext subjectAltName -in " + cert("long-cn.pem") +
	                                 " | sed -n 's/^ *DNS://p' | tr -d '\\n'");
	ASSERT_GT(name.size(), 255u);
	check({{"-h", "ldaps://127.0.0.1:{ldaps cert=long-cn}"}, {"LDAPTLS_CACERT={certs}/long-cn.pem"},
	    "127.0.0.1:{ldaps cert=long-cn} : " + failed + "certificate is for DNS:" + name + ", not IP:127.0.0.1"});
}


// Whether every escape in text is whole (\xHH) and every byte above
// ASCII is in a valid UTF-8 sequence.
bool visible_and_whole(const std::string &text)
{
	for (size_t at = 0; at < text.size();) {
		unsigned char c = (unsigned char)text[at];
		if (c == '\\' && at + 3 < text.size() && text[at + 1] == 'x' &&
		    isxdigit((unsigned char)text[at + 2]) && isxdigit((unsigned char)text[at + 3])) {
			at += 4;
		} else if (c == '\\' && at + 1 < text.size() && text[at + 1] == 'x' && at + 3 >= text.size()) {
			return false;	// an escape cut short
		} else if (c < 0x80) {
			at++;
		} else {
			size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
			if (n == 0 || at + n > text.size())
				return false;
			for (size_t i = 1; i < n; i++)
				if (((unsigned char)text[at + i] & 0xc0) != 0x80)
					return false;
			at += n;
		}
	}
	return true;
}

// A host longer than the report shows is cut at the edge of an escape or a
// character, and marked; so is a list whose report would not fit.  Local
// socket paths, as libldap decoded them from the URI: nothing is sent.
TEST_F(ReachTcp, LongHostsAreCutAtAnEdgeAndMarked)
{
	std::string path = "/nonexistent/", uri = "ldapi://%2Fnonexistent%2F", shown = path;
	for (int i = 0; i < 200; i++) {	// a control byte, a character of two bytes, a backslash
		path += "\x01\xc3\xa9\\";
		uri += "%01%C3%A9%5C";
		shown += "\\x01\xc3\xa9\\";
	}
	const std::string tail = "...(cut) : " + std::string(strerror(ENAMETOOLONG));
	Outcome o = run_quorvel({"-h", uri});
	const std::string head = contact + "\tadditional info: ", end = "\nUnable to get rootdse for : " + uri + "\n";
	ASSERT_EQ(o.err.compare(0, head.size(), head), 0) << o.err;
	ASSERT_GT(o.err.size(), head.size() + tail.size() + end.size());
	std::string entry = o.err.substr(head.size(), o.err.size() - head.size() - end.size());
	EXPECT_EQ(o.err.substr(o.err.size() - end.size()), end);
	ASSERT_GT(entry.size(), tail.size() + path.size());
	ASSERT_EQ(entry.substr(entry.size() - tail.size()), tail) << entry;
	std::string kept = entry.substr(0, entry.size() - tail.size());
	EXPECT_EQ(shown.compare(0, kept.size(), kept), 0) << kept;
	EXPECT_TRUE(visible_and_whole(kept)) << kept;

	// Twelve of them: the list is cut too, once, and what it keeps is whole.
	std::string list, full;
	for (int i = 0; i < 12; i++) {
		list += (i > 0 ? " " : "") + uri;
		full += (i > 0 ? "; " : "") + entry;
	}
	o = run_quorvel({"-h", list});
	const std::string list_end = "\nUnable to get rootdse for : " + list + "\n";
	ASSERT_GT(o.err.size(), head.size() + list_end.size());
	std::string message = o.err.substr(head.size(), o.err.size() - head.size() - list_end.size());
	EXPECT_EQ(o.err.substr(o.err.size() - list_end.size()), list_end);
	ASSERT_GT(message.size(), 8u);
	ASSERT_EQ(message.substr(message.size() - 8), "...(cut)");
	message.resize(message.size() - 8);
	EXPECT_LT(message.size(), full.size());
	EXPECT_EQ(full.compare(0, message.size(), message), 0);
	EXPECT_TRUE(visible_and_whole(message));
}

// A DN longer than a cause quotes is cut at the edge of an escape or a
// character, and marked; the words after it stay whole.
TEST_F(ReachTls, LongDnIsCutAtAnEdgeAndMarked)
{
	TlsHangup server(cert("long-dn.pem"), cert("long-dn.key"));
	const std::string port = std::to_string(server.port()), uri = "ldaps://127.0.0.1:" + port;
	Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem")});
	const std::string head = contact + "\tadditional info: 127.0.0.1:" + port + " : " + failed + "certificate \"";
	const std::string tail = "...(cut)\" is self-signed and not trusted (trusted CAs : " + cert("root.pem") +
	                         ")\nUnable to get rootdse for : " + uri + "\n";
	ASSERT_GT(o.err.size(), head.size() + tail.size()) << o.err;
	EXPECT_EQ(o.err.substr(0, head.size()), head);
	EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail);
	std::string dn = o.err.substr(head.size(), o.err.size() - head.size() - tail.size());
	EXPECT_TRUE(visible_and_whole(dn)) << dn;
	// The unit, its backslash escaped by the DN's form; the visible form keeps both.
	EXPECT_NE(dn.find("\\x01\xc3\xa9\\\\"), std::string::npos) << dn;
	EXPECT_EQ(o.status, 1);
}

// The account is of libldap's own handshake: the server sees one, and no
// second look connects again.
TEST_F(ReachTls, OneHandshakeOnly)
{
	TlsHangup server(cert("chain.pem"), cert("chain.key"));
	const std::string port = std::to_string(server.port());
	const std::vector<std::string> env = {"LDAPTLS_CACERT=" + cert("root.pem")};
	for (const std::string &host : {std::string("localhost"), std::string("127.0.0.1")}) {
		Outcome o = run_quorvel({"-h", "ldaps://" + host + ":" + port}, env);
		EXPECT_EQ(o.status, 1) << o.err;
		EXPECT_EQ(server.server_names(), (std::vector<std::string>{host == "localhost" ? host : ""})) << o.err;
	}
}

// A local socket whose queue is full: libldap is refused at once, and so is
// the look, which never waits on it.
TEST_F(ReachTcp, FullLocalSocketIsToldAtOnce)
{
	const std::string path = scratch_dir() + "/full.sock";
	int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
	unlink(path.c_str());
	ASSERT_EQ(bind(listener, (struct sockaddr *)&addr, sizeof(addr)), 0);
	ASSERT_EQ(listen(listener, 0), 0);
	ASSERT_EQ(connect(filler, (struct sockaddr *)&addr, sizeof(addr)), 0);
	std::string uri = "ldapi://";
	for (char ch : path)
		uri += ch == '/' ? std::string("%2F") : std::string(1, ch);
	check({{"-h", uri}, {"LDAPNETWORK_TIMEOUT=1"}, path + " : " + strerror(EAGAIN)});
	close(filler);
	close(listener);
	unlink(path.c_str());
}

TEST_F(Reach, NewPathsLeakNothingOfOurOwn)
{
#ifdef QUORVEL_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	Slapd *expired = serving("expired"), *demanding = serving("chain", " verifyclient");
	const std::string closed = std::to_string(unused_port());
	for (const std::string &uri : {"ldaps://localhost:" + std::to_string(expired->port() + 1),
	         "ldaps://127.0.0.1:" + std::to_string(demanding->port() + 1),
	         "ldap://127.0.0.1:" + closed + " ldaps://127.0.0.1:" + std::to_string(expired->port() + 1) +
	             " ldaps://localhost:" + std::to_string(demanding->port() + 1)}) {
		Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("other-ca.pem")}, memcheck());
		EXPECT_EQ(o.status, 1) << o.err;
		EXPECT_EQ(o.err.find("=="), std::string::npos) << o.err;
		EXPECT_NE(o.err.find("\tadditional info: "), std::string::npos) << o.err;
	}
	// The trust files read again, and a name told why it failed.
	Slapd *chain = serving("chain");
	const std::string chain_port = std::to_string(chain->port() + 1);
	const std::vector<std::vector<std::string>> trust_envs = {{"LDAPTLS_CACERT=" + cert("impostor-ca.pem")},
	    {"LDAPTLS_CACERT=" + cert("root.der")}, {"LDAPTLS_CACERT=" + cert("root.pem"),
	    "LDAPTLS_CRLFILE=" + cert("root-crl.der")}};
	for (const auto &env : trust_envs) {
		Outcome o = run_quorvel({"-h", "ldaps://127.0.0.1:" + chain_port}, env, memcheck());
		EXPECT_EQ(o.status, openssl && env.size() == 2 ? 0 : 1) << o.err;	// OpenSSL's libldap reads no CRL file
		EXPECT_EQ(o.err.find("=="), std::string::npos) << o.err;
	}
	Outcome mapped = run_quorvel({"-h", "ldaps://[::ffff:127.0.0.1]:" + chain_port},
	    {"LDAPTLS_CACERT=" + cert("root.pem")}, memcheck());
	EXPECT_EQ(mapped.status, 1) << mapped.err;
	EXPECT_NE(mapped.err.find("IPv4-mapped"), std::string::npos) << mapped.err;
	const std::string two = "ldap://127.0.0.1:" + std::to_string(unused_port()) + " ldap://127.0.0.1:" +
	                        std::to_string(unused_port());
	for (const std::string &text : {"127.0.0.1:" + std::to_string(unused_port()), two}) {
		Outcome o = run_quorvel({"-h", text}, {}, memcheck());
		EXPECT_EQ(o.status, 1) << o.err;
		EXPECT_NE(o.err.find(" : Connection refused\n"), std::string::npos) << o.err;
	}
}

}  // namespace
