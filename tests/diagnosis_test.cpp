// SPDX-License-Identifier: ISC
// Failures to reach a server, each named by its cause on libldap's
// "additional info" line: what libldap found on its own session (the TLS
// handshake, the chain the TLS library verified, the name, the client certificate,
// how the connection ended), and for a host it could not connect to, the
// resolver's words and each address's error.  Certificates are made at
// test time by scripts/test-certs.sh; slapd serves them, openssl s_server
// plays an old server, TlsHangup a TLS server that hangs up after the
// handshake and RawPeer one that sends what no real server sends.
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "hangup.h"
#include "peer.h"
#include "rawpeer.h"
#include "run.h"
#include "sserver.h"

namespace {

const std::string contact = "ldap_simple_bind_s: Can't contact LDAP server (-1)\n";

// TLS 1.2 at most, and at least, in each library's settings.
const std::string tls12_only = on_stack("LDAPTLS_CIPHER_SUITE=NORMAL:-VERS-TLS1.3", "LDAPTLS_PROTOCOL_MAX=3.3");
const std::string tls12_at_least = on_stack("LDAPTLS_CIPHER_SUITE=NORMAL:-VERS-TLS1.0:-VERS-TLS1.1",
    "LDAPTLS_PROTOCOL_MIN=3.3");
const std::string connect_error = "ldap_start_tls_s: Connect error (-11)\n";

// CERTS in a table's text stands for the certificates' folder.
std::string with_folder(std::string text)
{
	for (size_t at; (at = text.find("CERTS")) != std::string::npos;)
		text.replace(at, 5, certs());
	return text;
}

std::string report_of(const std::string &report, const std::string &cause, const std::string &host_text)
{
	return report + "\tadditional info: " + cause + "\nUnable to get rootdse for : " + host_text + "\n";
}

// Exactly libldap's line, the cause as additional info and the last line.
void expect_cause(const Outcome &o, const std::string &report, const std::string &cause,
    const std::string &host_text)
{
	EXPECT_EQ(o.status, 1) << host_text;
	EXPECT_EQ(o.out, "") << host_text;
	EXPECT_EQ(o.err, report_of(report, cause, host_text));
}

// The same, where a race on the wire decides which of two true accounts
// libldap meets (an alert read, or the reset that followed it).
void expect_cause_either(const Outcome &o, const std::string &report, const std::string &cause,
    const std::string &other, const std::string &host_text)
{
	EXPECT_EQ(o.status, 1) << host_text;
	if (other.empty() || o.err != report_of(report, other, host_text)) {
		EXPECT_EQ(o.err, report_of(report, cause, host_text));
	}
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

// One slapd per certificate, started when a test first needs it.
class Reach : public testing::Test {
protected:
	static void TearDownTestSuite() { stop_shared_slapds(); }
	static Slapd *serving(const std::string &name, const std::string &more = "")
	{
		return shared_slapd("cert=" + cert(name) + more);
	}
};

struct TlsCase {
	const char *name;
	std::string served;	// the certificate slapd serves, and its other settings
	std::string host;	// the name the URI reaches 127.0.0.1 by
	std::vector<std::string> env;
	std::string cause;	// the whole cause after "host:port : "
	bool starttls_fails_in_the_bind = false;	// TLS 1.3 refuses a client after its side is done
	std::string also = "";	// another true account a race on the wire can give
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
	const std::string cause = with_folder(c.cause), also = with_folder(c.also);

	std::string ldaps_port = std::to_string(slapd->port() + 1);
	std::string uri = "ldaps://" + c.host + ":" + ldaps_port, at = c.host + ":" + ldaps_port + " : ";
	expect_cause_either(run_quorvel({"-h", uri}, env), contact, at + cause, also.empty() ? "" : at + also,
	    uri);

	uri = "ldap://" + c.host + ":" + slapd->port_text() + "/????x-starttls";
	at = c.host + ":" + slapd->port_text() + " : ";
	expect_cause_either(run_quorvel({"-h", uri}, env),
	    c.starttls_fails_in_the_bind ? contact : connect_error, at + cause,
	    also.empty() ? "" : at + also, uri);
}

const std::string failed = "TLS handshake failed : ";
const std::string issued = failed + "issuer \"CN=Quorvel test issuing CA\" is neither sent by the server nor trusted";
const std::string rooted = failed + "issuer \"CN=Quorvel test root CA\" is neither sent by the server nor trusted";
const std::string none = "none is configured (LDAPTLS_CERT, LDAPTLS_KEY)";
const std::string trusted_root = "LDAPTLS_CACERT=CERTS/root.pem";
const std::string from_root = " (the server takes certificates from \"CN=Quorvel test root CA\")";

INSTANTIATE_TEST_SUITE_P(Table, TlsCauses, testing::Values(
    // The chain is trusted; only the name is wrong, and libldap checked it
    // as the machine's own name.
    TlsCase{"ChainSentNameWrong", "chain", "localhost", {trusted_root},
        failed + "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost},
    TlsCase{"ChainSentAnotherCaTrusted", "chain", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/other-ca.pem"},
        rooted + " (trusted CAs : CERTS/other-ca.pem)"},
    TlsCase{"IssuingCaNotSent", "leaf", "127.0.0.1", {trusted_root},
        issued + " (trusted CAs : CERTS/root.pem)"},
    TlsCase{"SelfSigned", "self", "127.0.0.1", {trusted_root},
        failed + "certificate \"CN=127.0.0.1\" is self-signed and not trusted (trusted CAs : CERTS/root.pem)"},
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
    TlsCase{"SeveralProblemsAtOnce", "expired", "localhost", {"LDAPTLS_CACERT=CERTS/other-ca.pem"},
        failed + "the chain ends in the CA \"CN=Quorvel test root CA\", which is not trusted "
        "(trusted CAs : CERTS/other-ca.pem)" + on_stack(", certificate expired on 2020-12-31 23:59:59 UTC", "")},
    // The chain a public CA served for years: the root cross-signed by an
    // older root whose signature expired, the root itself trusted.  The
    // expired copy is off the path the TLS library verifies: only the name is wrong.
    TlsCase{"CrossSignedRootExpiredOffThePath", "xsign", "localhost", {"LDAPTLS_CACERT=CERTS/xroot.pem"},
        failed + "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost},
    // An old copy of the issuing CA still sent; the renewed one trusted.
    TlsCase{"RenewedIssuingCaBesideItsExpiredCopy", "renewed", "localhost",
        {"LDAPTLS_CACERT=CERTS/renewed-ca.pem"},
        failed + "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost},
    TlsCase{"TrustedRootExpired", "oldroot-leaf", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/expired-root.pem"},
        failed + "the trusted CA \"CN=Quorvel expired root\" expired on 2020-12-31 23:59:59 UTC"},
    // Its issuer's name is its own, but another key signed it: it is not
    // self-signed, its issuer was not found.
    TlsCase{"IssuerNamedLikeItButAnotherKey", "twin", "127.0.0.1", {trusted_root},
        failed + "issuer \"CN=127.0.0.1\" is neither sent by the server nor trusted (trusted CAs : CERTS/root.pem)"},
    // The server sends a CA of the issuer's name and another key: neither
    // library takes it for the issuer, which was not sent.
    TlsCase{"SentCaOfTheIssuersNameButAnotherKey", "impostor-chain", "127.0.0.1", {trusted_root},
        issued + " (trusted CAs : CERTS/root.pem)"},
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
    TlsCase{"CaFileHoldsNoCertificate", "chain", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/empty-ca.pem"},
        on_stack(rooted + " (trusted CAs : CERTS/empty-ca.pem, in which libldap found no certificate)",
            "TLS: could not load verify locations (file:`CERTS/empty-ca.pem',dir:`')")},
    // What a trust file holds, read as libldap reads it, where that is why
    // it trusted nothing there.  libldap reads PEM only: GnuTLS takes a DER
    // file as one without certificates, OpenSSL refuses it.
    TlsCase{"CaFileInDer", "chain", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/root.der"},
        on_stack(rooted + " (trusted CAs : CERTS/root.der, which holds a certificate in DER, where libldap "
            "reads PEM only)", "TLS: could not load verify locations (file:`CERTS/root.der',dir:`') : "
            "CERTS/root.der, which holds a certificate in DER, where libldap reads PEM only")},
    TlsCase{"CaFileIsADirectory", "chain", "127.0.0.1", {"LDAPTLS_CACERT=CERTS"},
        on_stack("TLS: could not use CA certificate file `CERTS': Error while reading file. (-64)",
            "TLS: could not load verify locations (file:`CERTS',dir:`')") +
        " : CERTS, which is a directory (LDAPTLS_CACERTDIR names a directory of CAs)"},
    // libldap over OpenSSL says nothing of a CA directory it cannot open.
    TlsCase{"CaDirectoryMissing", "chain", "127.0.0.1",
        {"LDAPTLS_CACERT=CERTS/other-ca.pem", "LDAPTLS_CACERTDIR=CERTS/missing"},
        rooted + " (trusted CAs : CERTS/other-ca.pem and CERTS/missing, which does not exist)"},
    TlsCase{"CaDirectoryIsAFile", "chain", "127.0.0.1",
        {"LDAPTLS_CACERT=CERTS/other-ca.pem", "LDAPTLS_CACERTDIR=CERTS/root.pem"},
        rooted + " (trusted CAs : CERTS/other-ca.pem and CERTS/root.pem, which is not a directory)"},
    // A trusted CA of the issuer's name and another key.  With key
    // identifiers, both libraries find no issuer; without them, both find
    // this one and its key fails the signature: the same fact either way.
    TlsCase{"TrustedCaOfTheIssuersNameButAnotherKey", "chain", "127.0.0.1",
        {"LDAPTLS_CACERT=CERTS/impostor-ca.pem"},
        failed + "CA certificate \"CN=Quorvel test issuing CA\" is not signed by the key of the trusted CA "
        "\"CN=Quorvel test root CA\", which bears its issuer's name (trusted CAs : CERTS/impostor-ca.pem)"},
    TlsCase{"TrustedCaOfTheIssuersNameButAnotherKeyNoKeyIds", "nokid", "127.0.0.1",
        {"LDAPTLS_CACERT=CERTS/impostor-ca.pem"},
        failed + "certificate is not signed by the key of the trusted CA \"CN=Quorvel test root CA\", which "
        "bears its issuer's name (trusted CAs : CERTS/impostor-ca.pem)"},
    // A trusted copy of the issuer's name and key that is no CA: its key did
    // sign, so the fault is not another key's, and the library's words stand.
    TlsCase{"TrustedCopyOfTheIssuerIsNoCa", "chain", "127.0.0.1", {"LDAPTLS_CACERT=CERTS/root-not-ca.pem"},
        failed + on_stack("CA certificate \"CN=Quorvel test issuing CA\" : The certificate is NOT trusted. "
            "The certificate issuer is not a CA", "the trusted CA \"CN=Quorvel test root CA\" : invalid CA certificate")},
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
        "(trusted CAs : CERTS/root.pem)"},
    // TLS 1.3: the server judges the client after the client's side of the
    // handshake is done; its alert, or the reset that followed it.
    TlsCase{"ClientCertificateDemanded", "chain verifyclient", "127.0.0.1", {trusted_root},
        "the server asked for a client certificate, " + none + ", then it closed the connection "
        "right after the TLS handshake", true,
        "the server demands a client certificate and " + none + " right after the TLS handshake"},
    // The server asks for certificates from its own CA: GnuTLS sends none
    // of another, OpenSSL sends it all the same, and the server refuses it.
    TlsCase{"ClientCertificateOfAnotherCa", "chain verifyclient", "127.0.0.1",
        {trusted_root, "LDAPTLS_CERT=CERTS/stranger.pem", "LDAPTLS_KEY=CERTS/stranger.key"},
        on_stack("the server asked for a client certificate, none was sent, though CERTS/stranger.pem is "
            "configured" + from_root + ", then it closed the connection right after the TLS handshake",
            "the server asked for a client certificate, was sent CERTS/stranger.pem, then it closed the "
            "connection right after the TLS handshake"), true,
        on_stack("the server demands a client certificate and none was sent, though CERTS/stranger.pem is "
            "configured" + from_root + " right after the TLS handshake",
            "the server refused the client certificate CERTS/stranger.pem with the alert \"unknown CA\" "
            "right after the TLS handshake")},
    // A client certificate that has expired is said so.  slapd over GnuTLS
    // hangs up without a word; over OpenSSL it sends an alert.
    TlsCase{"ClientCertificateExpiredOverTls12", "chain verifyclient", "127.0.0.1",
        {trusted_root, tls12_only, "LDAPTLS_CERT=CERTS/expired-client.pem",
            "LDAPTLS_KEY=CERTS/expired-client.key"},
        on_stack("the server asked for a client certificate, was sent CERTS/expired-client.pem, which expired "
            "on 2020-12-31 23:59:59 UTC, then it closed the connection right after the TLS handshake",
            failed + "the server refused the client certificate CERTS/expired-client.pem, which expired on "
            "2020-12-31 23:59:59 UTC with the alert \"certificate expired\""), !openssl},
    TlsCase{"ClientCertificateDemandedOverTls12", "chain verifyclient", "127.0.0.1",
        {trusted_root, tls12_only},
        failed + on_stack("the server asked for a client certificate, " + none + ", then it closed the connection",
            "the server demands a client certificate and " + none)}),
    [](const testing::TestParamInfo<TlsCase> &info) { return std::string(info.param.name); });

// What the TLS library verifies is a path, not every certificate sent; libldap
// compares the last CN where no subjectAltName is there.
TEST_F(Reach, WhatLibldapAcceptsLists)
{
	const struct {
		const char *served, *ca;
	} cases[] = {
	    {"xsign", "xroot.pem"}, {"renewed", "renewed-ca.pem"}, {"cn-only", "root.pem"}, {"two-cn", "root.pem"},
	    // LDAPTLS_REQSAN=allow, libldap's default: a CN that matches will do.
	    {"cn-not-san", "root.pem"},
	};
	for (const auto &c : cases) {
		Slapd *slapd = serving(c.served);
		expect_listing(run_quorvel({"-h", "ldaps://127.0.0.1:" + std::to_string(slapd->port() + 1)},
		                   {"LDAPTLS_CACERT=" + cert(c.ca)}),
		    c.served);
	}
}

// A client certificate under an issuing CA: libldap sends it with its
// issuers from the CA file, and slapd takes it.
TEST_F(Reach, ClientCertificateUnderAnIssuingCaLists)
{
	Slapd *slapd = shared_slapd("ca=" + cert("issuing-ca.pem") + " cert=" + cert("chain") + " verifyclient");
	expect_listing(run_quorvel({"-h", "ldaps://127.0.0.1:" + std::to_string(slapd->port() + 1)},
	                   {"LDAPTLS_CACERT=" + cert("issuing-ca.pem"), "LDAPTLS_CERT=" + cert("issued-client.pem"),
	                       "LDAPTLS_KEY=" + cert("issued-client.key")}),
	    "issued client");
}

TEST_F(Reach, PinnedKeyThatDoesNotMatch)
{
	Slapd *slapd = serving("chain");
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	const std::vector<std::string> env = {"LDAPTLS_CACERT=" + cert("root.pem")};
	std::vector<std::string> pinned = env;
	pinned.push_back("LDAPTLS_PEERKEY_HASH=" + contents(cert("pin.txt")));
	expect_cause(run_quorvel({"-h", uri}, pinned), contact,
	    "127.0.0.1:" + port + " : " + failed + "the server's public key does not match LDAPTLS_PEERKEY_HASH",
	    uri);
	pinned = env;
	pinned.push_back("LDAPTLS_PEERKEY_HASH=" + contents(cert("pin-good.txt")));
	expect_listing(run_quorvel({"-h", uri}, pinned), "good pin");
}

// libldap reads LDAPTLS_CRLFILE over GnuTLS only, and gives up on a file
// it cannot use without a word; over OpenSSL it never reads it.
TEST_F(Reach, CrlFileLibldapCouldNotUse)
{
	Slapd *slapd = serving("chain");
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	const struct {
		const char *file;
		std::string gnutls_cause;	// empty: libldap took it
	} cases[] = {
	    {"root.crl", ""},
	    {"root-crl.der", "which is in DER, where libldap reads PEM only"},
	    {"missing.crl", "which does not exist"},
	    {"root.pem", ": Base64 decoding error"},
	};
	for (const auto &c : cases) {
		Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"), "LDAPTLS_CRLFILE=" + cert(c.file)});
		if (openssl || c.gnutls_cause.empty()) {
			expect_listing(o, c.file);
			continue;
		}
		expect_cause(o, contact, "127.0.0.1:" + port + " : libldap could not use the CRL file " + cert(c.file) +
		    " (LDAPTLS_CRLFILE)" + (c.gnutls_cause[0] == ':' ? " " : ", ") + c.gnutls_cause, uri);
	}
}

// A certificate revoked by LDAPTLS_CRLFILE: GnuTLS's words, once, and no
// stapled OCSP answer said to be wanting.  libldap over OpenSSL never reads
// the file.
TEST_F(Reach, RevokedByTheCrlFileIsNoStapleDemand)
{
	Slapd *slapd = serving("chain");
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"), "LDAPTLS_CRLFILE=" + cert("issuing.crl")});
	if (openssl)
		expect_listing(o, "issuing.crl");
	else
		expect_cause(o, contact, "127.0.0.1:" + port + " : " + failed + "certificate : The certificate is NOT "
		    "trusted. The certificate chain is revoked", uri);
}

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

// A name with a final dot, which this machine's resolver takes as it is:
// in a mount namespace of its own, /etc/hosts gives both forms 127.0.0.1.
TEST_F(Reach, FinalDotInTheName)
{
	Slapd *slapd = serving("other");
	const std::string hosts = scratch_dir() + "/hosts-final-dot";
	std::ofstream(hosts) << "127.0.0.1 localhost ldap.example.test ldap.example.test.\n";
	// A chroot's / is no mount point to make private: there, only where no
	// mount is shared, so that the bind reaches no other namespace.
	const std::vector<std::string> named = {"unshare", "-m", "--propagation", "unchanged", "/bin/sh", "-c",
	    "{ ! grep -q ' shared:' /proc/self/mountinfo || mount --make-rprivate /; } && "
	    "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://ldap.example.test.:" + port;
	const std::vector<std::string> env = {"LDAPTLS_CACERT=" + cert("root.pem")};
	expect_cause(run_quorvel({"-h", uri}, env, named), contact, "ldap.example.test.:" + port + " : " + failed +
	    "certificate is for DNS:ldap.example.test, not DNS:ldap.example.test. (libldap compares the name "
	    "with its final dot; without it, DNS:ldap.example.test would match)", uri);
	expect_listing(run_quorvel({"-h", "ldaps://ldap.example.test:" + port}, env, named), "without the dot");
}

// Names are quoted whole, however long, and marked by kind.
TEST_F(Reach, LongNameIsQuotedWhole)
{
	Slapd *slapd = serving("long-cn");
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("long-cn.pem")});
	const std::string name = capture("openssl x509 -noout -ext subjectAltName -in " + cert("long-cn.pem") +
	                                 " | sed -n 's/^ *DNS://p' | tr -d '\\n'");
	ASSERT_GT(name.size(), 255u);
	expect_cause(o, contact, "127.0.0.1:" + port + " : " + failed + "certificate is for DNS:" + name +
	    ", not IP:127.0.0.1", uri);
}

TEST_F(Reach, ClientCertificateTheServerTrustsLists)
{
	Slapd *slapd = serving("chain", " verifyclient");
	const std::vector<std::string> env = {"LDAPTLS_CACERT=" + cert("root.pem"),
	    "LDAPTLS_CERT=" + cert("client.pem"), "LDAPTLS_KEY=" + cert("client.key")};
	for (const std::string &uri : {"ldaps://127.0.0.1:" + std::to_string(slapd->port() + 1),
	         "ldap://127.0.0.1:" + slapd->port_text() + "/????x-starttls"})
		expect_listing(run_quorvel({"-h", uri}, env), uri);
}

// slapd drops a connection that does not speak LDAP without a word: the
// close is what was seen.
TEST_F(Reach, PlainLdapPortClosesDuringTheHandshake)
{
	Slapd *slapd = serving("chain");
	const std::string uri = "ldaps://127.0.0.1:" + slapd->port_text();
	expect_cause(run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "127.0.0.1:" + slapd->port_text() + " : the server closed the connection during the TLS handshake",
	    uri);
}

// A notice of disconnection in plain LDAP where the ServerHello belongs.
const std::string notice_of_disconnection = std::string("\x30\x24\x02\x01\x00\x78\x1f\x0a\x01\x02\x04\x00\x04\x00"
    "\x8a\x16", 16) + "1.3.6.1.4.1.1466.20036";

// The first bytes of a bind answer (success), the rest never sent.
const std::string cut_bind_answer("\x30\x0c\x02\x01\x01\x61\x07", 7);

// What a server sent, or how it ended, where libldap met it.
TEST(ReachRaw, WhatTheServerSentIsTold)
{
	const struct {
		const char *name, *scheme;
		std::vector<std::string> replies;
		bool close;
		std::string cause;
		std::string env = "";
		int close_after_ms = 0;
	} cases[] = {
	    {"plain LDAP where TLS belongs", "ldaps", {notice_of_disconnection}, true,
	        "no TLS on that port : the server answered in plain LDAP"},
	    {"garbage where the ServerHello belongs", "ldaps", {"HTTP/1.1 400 Bad Request\r\n\r\n"}, false,
	        "TLS handshake failed : " + on_stack("An unexpected TLS packet was received",
	            "error:0A00010B:SSL routines::wrong version number")},
	    {"an alert where the ServerHello belongs", "ldaps", {std::string("\x15\x03\x03\x00\x02\x02\x2a", 7)},
	        true, "TLS handshake failed : the server sent the alert \"" +
	            on_stack("Certificate is bad", "bad certificate") + "\""},
	    {"a close in the middle of a record", "ldaps", {std::string("\x16\x03\x03\x00\x40hello", 10)}, true,
	        "the server closed the connection during the TLS handshake"},
	    {"garbage answering the bind, the connection kept", "ldap", {std::string("\x04\x05hello", 7)}, false,
	        "the answer to the bind request is not LDAP"},
	    {"a close answering the bind", "ldap", {}, true,
	        "the server closed the connection after the bind request"},
	    {"a close seconds after the bind", "ldap", {""}, true,
	        "the server closed the connection 2 s after the bind request", "", 2000},
	    {"a bind answer cut by the close", "ldap", {cut_bind_answer}, true,
	        "the server closed the connection partway through its answer to the bind request"},
	    // An envelope and an ID, then an OCTET STRING where the operation,
	    // of the APPLICATION class, belongs: cut short, but no LDAP.
	    {"a cut answer whose operation is of another class", "ldap",
	        {std::string("\x30\x10\x02\x01\x01\x04\x03\x61\x62", 9)}, true,
	        "the answer to the bind request is not LDAP, then the server closed the connection"},
	    // libldap drops the connection itself at a length it does not read.
	    {"a bind answer whose length says more than LDAP's", "ldap", {std::string("\x30\x85\x01\x02\x03\x04\x05", 7)},
	        true, "the answer to the bind request is not LDAP"},
	    // libldap spins on a handshake under a network timeout; it ends at
	    // the bound, however the bytes come.
	    {"a handshake that never ends", "ldaps", {std::string("\x16\x03\x03\x00\x40hello", 10)}, false,
	        "the TLS handshake did not end within 1 s", "LDAPNETWORK_TIMEOUT=1"},
	};
	for (const auto &c : cases) {
		RawPeer peer(c.replies, c.close, c.close_after_ms);
		const std::string port = std::to_string(peer.port());
		const std::string uri = std::string(c.scheme) + "://127.0.0.1:" + port;
		std::vector<std::string> env = {"LDAPTLS_CACERT=" + cert("root.pem")};
		if (!c.env.empty())
			env.push_back(c.env);
		expect_cause(run_quorvel({"-h", uri}, env), contact, "127.0.0.1:" + port + " : " + c.cause, uri);
	}
}

// StartTLS answered with success: what stands where TLS belongs is judged,
// not the LDAP that answered the request.
TEST(ReachRaw, StartTlsAnsweredThenNoTls)
{
	const std::string started = std::string("\x30\x24\x02\x01\x01\x78\x1f\x0a\x01\x00\x04\x00\x04\x00"
	    "\x8a\x16", 16) + "1.3.6.1.4.1.1466.20037";
	const struct {
		std::string then, cause;
	} cases[] = {
	    {"HTTP/1.1 400 Bad Request\r\n\r\n", "TLS handshake failed : " + on_stack(
	        "An unexpected TLS packet was received", "error:0A00010B:SSL routines::wrong version number")},
	    {notice_of_disconnection, "no TLS on that port : the server answered in plain LDAP"},
	};
	for (const auto &c : cases) {
		RawPeer peer({started, c.then}, false);
		const std::string port = std::to_string(peer.port());
		const std::string uri = "ldap://127.0.0.1:" + port + "/????x-starttls";
		expect_cause(run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem")}), connect_error,
		    "127.0.0.1:" + port + " : " + c.cause, uri);
	}
}

// A StartTLS answer cut short is LDAP, and the close is what ended it.
TEST(ReachRaw, StartTlsAnswerCutShort)
{
	const std::string cut("\x30\x24\x02\x01\x01\x78\x1f\x0a\x01\x00", 10);
	RawPeer peer({cut}, true);
	const std::string port = std::to_string(peer.port());
	const std::string uri = "ldap://127.0.0.1:" + port + "/????x-starttls";
	expect_cause(run_quorvel({"-h", uri}), "ldap_start_tls_s: Can't contact LDAP server (-1)\n",
	    "127.0.0.1:" + port + " : the server closed the connection partway through its answer to the "
	    "StartTLS request", uri);
}

// After a good handshake, what the server did above TLS is told, and when.
TEST(ReachTls, WhatCameAfterTheHandshakeIsTold)
{
	const struct {
		const char *name;
		TlsThen then;
		std::string cause;
		std::string env = "";
	} cases[] = {
	    {"a close seconds after the bind", {true, "", 2000, false},
	        "the server closed the connection 2 s after the bind request"},
	    {"a clean end of the session after the bind", {true, "", 1100, true},
	        "the server ended the TLS session 1 s after the bind request"},
	    {"a clean end at once", {false, "", 0, true},
	        "the server ended the TLS session right after the TLS handshake"},
	    {"an HTTP server", {true, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 0, false},
	        "the answer to the bind request is not LDAP, then the server closed the connection"},
	    {"a bind answer cut by the close", {true, cut_bind_answer, 0, false},
	        "the server closed the connection partway through its answer to the bind request"},
	    // The alert and the reset come as the handshake ends, before the
	    // bind or after it: the alert is told either way.
	    {"an alert, then a reset", {false, "", 0, false, 49, true},
	        "the server sent the alert \"" + on_stack("Access was denied", "access denied") +
	            "\" right after the TLS handshake", tls12_only},
	};
	for (const auto &c : cases) {
		TlsHangup server(cert("chain.pem"), cert("chain.key"), CertificateAsk::none, c.then);
		const std::string port = std::to_string(server.port()), uri = "ldaps://127.0.0.1:" + port;
		std::vector<std::string> env = {"LDAPTLS_CACERT=" + cert("root.pem")};
		if (!c.env.empty())
			env.push_back(c.env);
		SCOPED_TRACE(c.name);
		expect_cause(run_quorvel({"-h", uri}, env), contact, "127.0.0.1:" + port + " : " + c.cause, uri);
	}
}

// LDAPNETWORK_TIMEOUT bounds the handshake, not what comes after it: a bind
// answer whose record trickles in a byte every 60 ms, well past the bound,
// is read whole.
TEST(ReachTls, AnswerTricklingPastTheHandshakesBoundIsReadWhole)
{
	const TlsThen then(true, encode_result(1, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS, "read whole"), 0, false,
	    -1, false, 60);
	TlsHangup server(cert("chain.pem"), cert("chain.key"), CertificateAsk::none, then);
	const std::string uri = "ldaps://127.0.0.1:" + std::to_string(server.port());
	Outcome o = run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"), "LDAPNETWORK_TIMEOUT=1"});
	EXPECT_EQ(o.err, "ldap_simple_bind_s: Invalid credentials (49)\n\tadditional info: read whole\n"
	                 "Unable to get rootdse for : " + uri + "\n");
	EXPECT_EQ(o.status, 1);
}

// libldap reads every length form; a refusal it could read is no reach failure.
TEST(ReachRaw, StartTlsRefusalInTheLongLengthFormIsLibldapsOwn)
{
	const std::string refusal = std::string(
	    "\x30\x84\x00\x00\x00\x18\x02\x01\x01\x78\x84\x00\x00\x00\x0f\x0a\x01\x34"
	    "\x04\x84\x00\x00\x00\x00\x04\x84\x00\x00\x00\x00", 30);
	RawPeer peer({refusal}, false);
	const std::string uri = "ldap://127.0.0.1:" + std::to_string(peer.port()) + "/????x-starttls";
	Outcome o = run_quorvel({"-h", uri});
	EXPECT_EQ(o.status, 1);
	EXPECT_EQ(o.err, "ldap_start_tls_s: Server is unavailable (52)\nUnable to get rootdse for : " + uri + "\n");
}

// libldap tries a list in turn and keeps the first host it connects to:
// the host that hung up is the one named, the hosts after it never, for
// libldap never tried them.
TEST_F(Reach, ListEndsAtTheFirstHostConnectedTo)
{
	Peer hangup;
	hangup.script({}, BindMode::close);
	Slapd *healthy = shared_slapd("open");
	const std::string first = std::to_string(hangup.port());
	for (const std::string &after : {healthy->port_text(), std::to_string(unused_port())}) {
		const std::string text = "ldap://127.0.0.1:" + first + " ldap://127.0.0.1:" + after;
		expect_cause(run_quorvel({"-h", text}), contact,
		    "127.0.0.1:" + first + " : the server closed the connection after the bind request", text);
	}
	// With ldaps://, libldap keeps the first host whose TLS starts.
	TlsHangup tls(cert("chain.pem"), cert("chain.key"));
	const std::string tls_port = std::to_string(tls.port());
	const std::string text = "ldaps://127.0.0.1:" + tls_port + " ldaps://127.0.0.1:" + std::to_string(unused_port());
	expect_cause(run_quorvel({"-h", text}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "127.0.0.1:" + tls_port + " : the server closed the connection right after the TLS handshake", text);
}

// A URI without a host is libldap's localhost, named so.
TEST(ReachTcp, UriWithoutAHostIsLocalhost)
{
	Peer hangup;
	hangup.script({}, BindMode::close);
	const std::string port = std::to_string(hangup.port()), closed = std::to_string(unused_port());
	expect_cause(run_quorvel({"-h", "ldap:///", "-P", port}), contact,
	    "localhost:" + port + " : the server closed the connection after the bind request", "ldap:///");
	expect_cause(run_quorvel({"-h", "ldap:///", "-P", closed}), contact,
	    "localhost:" + closed + " : Connection refused", "ldap:///");
}

// A server that asks for a client certificate and hangs up: the facts,
// not a demand, and the certificate that went, where one did.  One that
// requires it ends a TLS 1.2 handshake before its Finished, without a word.
TEST(ReachTls, AskedForAClientCertificateThenHungUp)
{
	const std::vector<std::string> sent = {"LDAPTLS_CERT=" + cert("client.pem"), "LDAPTLS_KEY=" + cert("client.key")};
	const struct {
		CertificateAsk ask;
		std::vector<std::string> env;
		std::string cause;
	} cases[] = {
	    {CertificateAsk::ask, {}, "the server asked for a client certificate, " + none +
	        ", then it closed the connection right after the TLS handshake"},
	    {CertificateAsk::ask, sent, "the server asked for a client certificate, was sent " + cert("client.pem") +
	        ", then it closed the connection right after the TLS handshake"},
	    {CertificateAsk::require, {tls12_only}, failed + "the server asked for a client certificate, " + none +
	        ", then it closed the connection"},
	};
	for (const auto &c : cases) {
		TlsHangup server(cert("chain.pem"), cert("chain.key"), c.ask);
		const std::string port = std::to_string(server.port()), uri = "ldaps://127.0.0.1:" + port;
		std::vector<std::string> env = c.env;
		env.push_back("LDAPTLS_CACERT=" + cert("root.pem"));
		expect_cause(run_quorvel({"-h", uri}, env), contact, "127.0.0.1:" + port + " : " + c.cause, uri);
	}
}

// A server that requires a client certificate says so by its alert: TLS
// 1.2's handshake_failure after its request, TLS 1.3's certificate_required.
// A configured certificate the TLS library did not send, as for a
// signature its key cannot make, is told as not sent.
TEST(ReachTls, DemandForAClientCertificateIsTheServersAlert)
{
	const std::vector<std::string> served = {"-Verify", "1", "-cert", cert("leaf.pem"), "-cert_chain",
	    cert("issuing.pem"), "-key", cert("leaf.key")};
	const struct {
		std::vector<std::string> options, env;
		std::string cause;
	} cases[] = {
	    {{"-tls1_2"}, {tls12_only}, failed + "the server demands a client certificate and " + none},
	    {{"-tls1_3", "-client_sigalgs", "rsa_pss_rsae_sha256"},
	        {"LDAPTLS_CERT=" + cert("client.pem"), "LDAPTLS_KEY=" + cert("client.key")},
	        "the server demands a client certificate and none was sent, though " + cert("client.pem") +
	        " is configured right after the TLS handshake"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> options = c.options;
		options.insert(options.end(), served.begin(), served.end());
		SServer server(options);
		const std::string port = std::to_string(server.port()), uri = "ldaps://127.0.0.1:" + port;
		std::vector<std::string> env = c.env;
		env.push_back("LDAPTLS_CACERT=" + cert("root.pem"));
		expect_cause(run_quorvel({"-h", uri}, env), contact, "127.0.0.1:" + port + " : " + c.cause, uri);
	}
}

// An expiry in a UTCTime without its seconds: GnuTLS reads it, and the date
// is told whole; OpenSSL 3.5 reads no such certificate.
TEST(ReachTls, ExpiryInAUtcTimeWithoutSeconds)
{
	TlsHangup server(cert("utc-minutes.pem"), cert("utc-minutes.key"));
	const std::string port = std::to_string(server.port()), uri = "ldaps://127.0.0.1:" + port;
	expect_cause(run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "127.0.0.1:" + port + " : " + failed + on_stack("certificate expired on 2020-01-01 12:00:00 UTC",
	        "error:068000E9:asn1 encoding routines::utctime is too short"),
	    uri);
}

// A good handshake is no TLS fault: the cause is the hang-up.
TEST(ReachTls, HangUpAfterAGoodHandshakeMakesNoTlsClaim)
{
	TlsHangup server(cert("chain.pem"), cert("chain.key"));
	const std::string port = std::to_string(server.port()), uri = "ldaps://127.0.0.1:" + port;
	expect_cause(run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "127.0.0.1:" + port + " : the server closed the connection right after the TLS handshake",
	    uri);
}

// The account is of libldap's own handshake: the server sees one, and no
// second look connects again.
TEST(ReachTls, OneHandshakeOnly)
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

// With verification turned off, a certificate libldap did not judge is no cause.
TEST(ReachTls, UnjudgedCertificateIsNoCause)
{
	TlsHangup server(cert("self.pem"), cert("self.key"));
	const std::string port = std::to_string(server.port()), uri = "ldaps://localhost:" + port;
	expect_cause(run_quorvel({"-h", uri}, {"LDAPTLS_REQCERT=never"}), contact,
	    "localhost:" + port + " : the server closed the connection right after the TLS handshake", uri);
}

// An old server: TLS 1.0 only, where the client asks for 1.2 at least.
TEST(ReachTls, NoCommonProtocolVersionIsTheServersAlert)
{
	SServer server({"-tls1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert", cert("chain.pem"), "-key",
	    cert("chain.key")});
	const int port = server.port();
	const std::string uri = "ldaps://127.0.0.1:" + std::to_string(port);
	expect_cause(run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"),
	                 tls12_at_least}),
	    contact, "127.0.0.1:" + std::to_string(port) +
	        " : TLS handshake failed : the server sent the alert \"" +
	        on_stack("Error in protocol version", "protocol version") + "\"", uri);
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
	int port() const { return port_; }

private:
	int listen_fd_ = -1, filler_fd_ = -1, port_ = 0;
};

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

TEST(ReachTcp, EachConnectionFailureHasItsOwnWords)
{
	const std::string closed = std::to_string(unused_port());
	expect_cause(run_quorvel({"-h", "127.0.0.1", "-P", closed}), contact,
	    "127.0.0.1:" + closed + " : Connection refused", "127.0.0.1");
	expect_cause(run_quorvel({"-h", "quorvel-test.invalid"}), contact,
	    "quorvel-test.invalid:389 : " + resolver_words("quorvel-test.invalid"), "quorvel-test.invalid");
	expect_cause(run_quorvel({"-h", "127.0.0.1"}, {}, no_network), contact,
	    "127.0.0.1:389 : Network is unreachable", "127.0.0.1");
	expect_cause(run_quorvel({"-h", "ldap://192.0.2.1"}, {}, no_route), contact,
	    "192.0.2.1:389 : No route to host", "ldap://192.0.2.1");
	expect_cause(run_quorvel({"-h", "ldapi://%2Fnonexistent%2Fldapi"}), contact,
	    "/nonexistent/ldapi : No such file or directory", "ldapi://%2Fnonexistent%2Fldapi");
}

// The machine's own name servers made silent: in a namespace of its own,
// each is routed into a link whose other end drops what it gets (one on
// loopback is unreachable there, lo being down).  No query leaves.
TEST(ReachTcp, SilentNameServerInTheResolversWords)
{
	const std::vector<std::string> silent_dns = isolated({"/bin/sh", "-c",
	    "ip link add v0 type veth peer name v1 && ip addr add 198.51.100.1/24 dev v0 && "
	    "ip link set v0 up && ip link set v1 up && "
	    "for ns in $(sed -n 's/^nameserver[[:blank:]]*\\([0-9.]*\\)[[:blank:]]*$/\\1/p' /etc/resolv.conf); do "
	    "case $ns in 127.*) ;; *) ip route add $ns/32 dev v0 && "
	    "ip neigh add $ns lladdr 02:00:00:00:00:02 dev v0 nud permanent || exit 1 ;; esac; done && "
	    "exec \"$0\" \"$@\""});
	expect_cause(run_quorvel({"-h", "quorvel-test.example"}, {"RES_OPTIONS=timeout:1 attempts:1"},
	                 silent_dns),
	    contact, "quorvel-test.example:389 : Temporary failure in name resolution",
	    "quorvel-test.example");
	// libldap waits for its resolver without its network bound: the words
	// are of its own lookup, however long after the bound they came.
	expect_cause(run_quorvel({"-h", "quorvel-test.example"},
	                 {"RES_OPTIONS=timeout:2 attempts:1", "LDAPNETWORK_TIMEOUT=1"}, silent_dns),
	    contact, "quorvel-test.example:389 : Temporary failure in name resolution", "quorvel-test.example");
}

// libldap bounds its own wait by LDAPNETWORK_TIMEOUT: a host silent then
// and silent to the look after it is named with libldap's bound, and the
// look adds less than half a second to libldap's k waits of N seconds (the
// machine's own name, which libldap looks up as it starts, resolving at once).
TEST(ReachTcp, SilentHostIsNamedWithLibldapsBound)
{
	SilentListener first, second;
	const std::string one = std::to_string(first.port()), two = std::to_string(second.port());
	const struct {
		std::string hosts;
		int bound_s, count;
		std::string cause;
	} cases[] = {
	    {"127.0.0.1:" + one, 1, 1, "127.0.0.1:" + one + " : no answer within 1 s"},
	    {"127.0.0.1:" + one, 2, 1, "127.0.0.1:" + one + " : no answer within 2 s"},
	    {"127.0.0.1:" + one + " 127.0.0.1:" + two, 1, 2,
	        "127.0.0.1:" + one + " : no answer within 1 s; 127.0.0.1:" + two + " : no answer within 1 s"},
	};
	for (const auto &c : cases) {
		const auto started = std::chrono::steady_clock::now();
		Outcome o = run_quorvel({"-h", c.hosts}, {"LDAPNETWORK_TIMEOUT=" + std::to_string(c.bound_s)});
		const long long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
		    std::chrono::steady_clock::now() - started).count();
		expect_cause(o, contact, c.cause, c.hosts);
		EXPECT_LT(took_ms, c.count * c.bound_s * 1000 + 500) << c.hosts;
	}
}

// libldap connects from LDAPSOCKET_BIND_ADDRESSES; so does the look.
TEST(ReachTcp, SourceAddressLibldapBindsTo)
{
	const std::string closed = std::to_string(unused_port());
	expect_cause(run_quorvel({"-h", "127.0.0.1", "-P", closed}, {"LDAPSOCKET_BIND_ADDRESSES=192.0.2.9"}),
	    contact, "127.0.0.1:" + closed + " : Cannot assign requested address (source address 192.0.2.9)",
	    "127.0.0.1");
	expect_cause(run_quorvel({"-h", "127.0.0.1", "-P", closed}, {"LDAPSOCKET_BIND_ADDRESSES=127.0.0.1"}),
	    contact, "127.0.0.1:" + closed + " : Connection refused", "127.0.0.1");
}

// A refused bind is no failure to reach a server, though a host before it
// in the list was never reached: libldap's report stands as it gave it,
// the server's own words in it, and no cause takes their place.
TEST_F(Reach, RefusedBindAfterAnUnreachableHostIsLibldapsOwn)
{
	Peer peer;
	peer.script({}, BindMode::answer, LDAP_INVALID_CREDENTIALS);
	peer.bind_words("wrong password for cn=reader", "");
	SilentListener silent;
	Slapd *slapd = shared_slapd("open");
	const std::string refused = "ldap://127.0.0.1:" + std::to_string(unused_port());
	const std::string unanswered = "ldap://127.0.0.1:" + std::to_string(silent.port());
	const std::string to_peer = " ldap://127.0.0.1:" + std::to_string(peer.port());
	const std::string to_slapd = " ldap://127.0.0.1:" + slapd->port_text();
	const std::string invalid = "ldap_simple_bind_s: Invalid credentials (49)\n";
	const struct {
		std::string text;
		std::vector<std::string> env;
		std::string report;
	} cases[] = {
	    {refused + to_peer, {}, invalid + "\tadditional info: wrong password for cn=reader\n"},
	    {unanswered + to_peer, {"LDAPNETWORK_TIMEOUT=1"}, invalid + "\tadditional info: wrong password for cn=reader\n"},
	    {refused + to_slapd, {}, invalid},
	    {unanswered + to_slapd, {"LDAPNETWORK_TIMEOUT=1"}, invalid},
	};
	for (const auto &c : cases) {
		Outcome o = run_quorvel({"-h", c.text, "-b", "cn=admin,dc=example,dc=com", "-p", "wrong"}, c.env);
		EXPECT_EQ(o.out, "") << c.text;
		EXPECT_EQ(o.err, c.report + "Unable to get rootdse for : " + c.text + "\n");
		EXPECT_EQ(o.status, 1) << c.text;
	}
}

// Whether every escape in text is whole (\\ or \xHH) and every byte above
// ASCII is in a valid UTF-8 sequence.
bool visible_and_whole(const std::string &text)
{
	for (size_t at = 0; at < text.size();) {
		unsigned char c = (unsigned char)text[at];
		if (c == '\\') {
			if (text.compare(at, 2, "\\\\") == 0)
				at += 2;
			else if (at + 3 < text.size() && text[at + 1] == 'x' && isxdigit((unsigned char)text[at + 2]) &&
			         isxdigit((unsigned char)text[at + 3]))
				at += 4;
			else
				return false;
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
TEST(ReachTcp, LongHostsAreCutAtAnEdgeAndMarked)
{
	std::string path = "/nonexistent/", uri = "ldapi://%2Fnonexistent%2F", shown = path;
	for (int i = 0; i < 200; i++) {	// a control byte, a character of two bytes, a backslash
		path += "\x01\xc3\xa9\\";
		uri += "%01%C3%A9%5C";
		shown += "\\x01\xc3\xa9\\\\";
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
TEST(ReachTls, LongDnIsCutAtAnEdgeAndMarked)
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
	// The unit, its backslash escaped by the DN's form and again by the visible form.
	EXPECT_NE(dn.find("\\x01\xc3\xa9\\\\\\\\"), std::string::npos) << dn;
	EXPECT_EQ(o.status, 1);
}

// Every host tried is named with its cause.
TEST_F(Reach, ListNamesEachHostTried)
{
	Slapd *slapd = serving("self");
	const std::string closed = std::to_string(unused_port()), ldaps = std::to_string(slapd->port() + 1);
	const std::string text = "ldap://127.0.0.1:" + closed + " ldaps://127.0.0.1:" + ldaps;
	expect_cause(run_quorvel({"-h", text}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "127.0.0.1:" + closed + " : Connection refused; 127.0.0.1:" + ldaps +
	        " : TLS handshake failed : certificate \"CN=127.0.0.1\" is self-signed and not trusted "
	        "(trusted CAs : " + cert("root.pem") + ")",
	    text);
	// libldap goes on after a failed TLS start, to every host of the list.
	const std::string tls_list = "ldaps://127.0.0.1:" + ldaps + " ldaps://127.0.0.1:" + closed;
	expect_cause(run_quorvel({"-h", tls_list}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "127.0.0.1:" + ldaps + " : TLS handshake failed : certificate \"CN=127.0.0.1\" is self-signed and "
	    "not trusted (trusted CAs : " + cert("root.pem") + "); 127.0.0.1:" + closed + " : Connection refused",
	    tls_list);
	// Each ldaps:// host fails its TLS in its own way, the last one on a
	// plain LDAP port: libldap tried all four, and each is named.
	Slapd *named = serving("chain");
	const std::string wrong_name = std::to_string(named->port() + 1), plain = named->port_text();
	const std::string four = "ldap://127.0.0.1:" + closed + " ldaps://localhost:" + wrong_name +
	                         " ldaps://127.0.0.1:" + ldaps + " ldaps://127.0.0.1:" + plain;
	expect_cause(run_quorvel({"-h", four}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "127.0.0.1:" + closed + " : Connection refused; localhost:" + wrong_name + " : " + failed +
	        "certificate is for IP:127.0.0.1, not DNS:" + machine_name() + by_localhost + "; 127.0.0.1:" + ldaps +
	        " : " + failed + "certificate \"CN=127.0.0.1\" is self-signed and not trusted (trusted CAs : " +
	        cert("root.pem") + "); 127.0.0.1:" + plain + " : the server closed the connection during the TLS "
	        "handshake",
	    four);
	const std::string hosts = "127.0.0.1:" + closed + " quorvel-test.invalid";
	expect_cause(run_quorvel({"-h", hosts}), contact, "127.0.0.1:" + closed +
	    " : Connection refused; quorvel-test.invalid:389 : " + resolver_words("quorvel-test.invalid"), hosts);
}

// libldap tries the next ldaps:// host on the same socket buffer: each host
// keeps its own account, and the next one is read as if it came first.
TEST_F(Reach, FailoverKeepsEachHostsOwnAccount)
{
	Slapd *named = serving("chain");
	TlsHangup hangup(cert("chain.pem"), cert("chain.key"));
	const std::string first = std::to_string(named->port() + 1), second = std::to_string(hangup.port());
	const std::string text = "ldaps://localhost:" + first + " ldaps://127.0.0.1:" + second;
	expect_cause(run_quorvel({"-h", text}, {"LDAPTLS_CACERT=" + cert("root.pem")}), contact,
	    "localhost:" + first + " : " + failed + "certificate is for IP:127.0.0.1, not DNS:" + machine_name() +
	        by_localhost + "; 127.0.0.1:" + second +
	        " : the server closed the connection right after the TLS handshake",
	    text);

	// A handshake ended at its bound leaves no bound behind for the next host.
	RawPeer stalled({std::string("\x16\x03\x03\x00\x40hello", 10)}, false);
	const std::string list = "ldaps://127.0.0.1:" + std::to_string(stalled.port()) + " ldaps://127.0.0.1:" + first;
	expect_listing(run_quorvel({"-h", list}, {"LDAPTLS_CACERT=" + cert("root.pem"), "LDAPNETWORK_TIMEOUT=1"}),
	    list);
}

// With TLS_REQCERT allow, libldap takes any chain: what refused the server
// is its next check, never the chain.
TEST_F(Reach, AllowedChainIsNoCause)
{
	Slapd *slapd = serving("self");
	const std::string port = std::to_string(slapd->port() + 1), uri = "ldaps://127.0.0.1:" + port;
	expect_cause(run_quorvel({"-h", uri}, {"LDAPTLS_CACERT=" + cert("root.pem"), "LDAPTLS_REQCERT=allow",
	                 "LDAPTLS_PEERKEY_HASH=" + contents(cert("pin.txt"))}),
	    contact, "127.0.0.1:" + port + " : " + failed + "the server's public key does not match LDAPTLS_PEERKEY_HASH",
	    uri);
}

// A local socket whose queue is full: libldap is refused at once, and so is
// the look, which never waits on it.
TEST(ReachTcp, FullLocalSocketIsToldAtOnce)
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
	expect_cause(run_quorvel({"-h", uri}, {"LDAPNETWORK_TIMEOUT=1"}), contact,
	    path + " : " + strerror(EAGAIN), uri);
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
