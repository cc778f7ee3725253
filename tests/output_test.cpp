// SPDX-License-Identifier: ISC
// What the tool writes: a server's bytes in one visible form on every
// stream, a reader that stops early, a closed standard output, and the
// manual's account of the messages.
#include <gtest/gtest.h>

#define LDAP_DEPRECATED 1
#include <ldap.h>
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>

#include "peer.h"
#include "run.h"

namespace {

struct Shown {
	const char *name;
	std::string value;	// as the server sends it
	std::string visible;	// as every stream shows it
};

void PrintTo(const Shown &s, std::ostream *os) { *os << s.name; }

class OnEveryStream : public testing::TestWithParam<Shown> {};

// What reaches a pipe reaches a terminal too (| grep, | less -R): one
// form for both.
TEST_P(OnEveryStream, ValuesShowTheSameOnATerminalAndOnAPipe)
{
	const Shown &s = GetParam();
	Peer peer;
	peer.script({entry_step("", {{"vendorName", {s.value, "plain"}}}), result_step(0)});

	Outcome tty = run_quorvel_on_terminal(to_peer(peer));
	EXPECT_EQ(tty.status, 0) << tty.err;
	EXPECT_EQ(tty.out, "vendorName\n\t" + s.visible + "\n\tplain\n");

	Outcome pipe = run_quorvel(to_peer(peer));
	EXPECT_EQ(pipe.status, 0) << pipe.err;
	EXPECT_EQ(pipe.out, tty.out);
}

INSTANTIATE_TEST_SUITE_P(Table, OnEveryStream, testing::Values(
    Shown{"CsiSequence", "\x1b[2J\x1b[1;31mred", "\\x1b[2J\\x1b[1;31mred"},
    Shown{"OscTitleEndedByBel", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    Shown{"ClipboardWrite", "\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
    Shown{"ForgedLines", "a\r\nnamingContexts\n\tdc=evil", "a\\x0d\\x0anamingContexts\\x0a\tdc=evil"},
    Shown{"Delete", "x\x7fy", "x\\x7fy"},
    Shown{"RawC1", "\x9b" "31m", "\\x9b31m"},
    Shown{"Utf8C1", "\xc2\x9b" "31m\xc2\x85", "\\xc2\\x9b31m\\xc2\\x85"},
    Shown{"InvalidUtf8", "\xff\xc3(\xe2\x82\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80",
        "\\xff\\xc3(\\xe2\\x82\\xed\\xa0\\x80\\xc0\\xaf\\xf4\\x90\\x80\\x80"},
    Shown{"TruncatedAtTheEnd", "ok\xe2\x98", "ok\\xe2\\x98"},
    // A backslash is escaped only where it could start an escape.
    Shown{"Backslash", "C:\\new\\x41", "C:\\new\\x5cx41"},
    Shown{"DnCopiesAsItIs", "OU=Smith\\, John,DC=example,DC=com", "OU=Smith\\, John,DC=example,DC=com"},
    Shown{"BackslashBeforeAnEscapedByte", "a\\\x1b", "a\\\\x1b"},
    Shown{"ValidUtf8PassesAsItIs", "Ex\xc3\xa4mple \xe2\x98\x83 \xf0\x9f\x94\x92 \xc2\xa0",
        "Ex\xc3\xa4mple \xe2\x98\x83 \xf0\x9f\x94\x92 \xc2\xa0"},
    Shown{"CutAtZeroByteStays", std::string("shown\0\x1b[2J", 9), "shown"}),
    [](const testing::TestParamInfo<Shown> &info) { return std::string(info.param.name); });

// On a terminal, a known OID of the lists of controls, extensions,
// features and capabilities is followed by what it is; a pipe gets the
// values alone.
TEST(OnATerminalOids, AreNamedWherePipesGetTheValuesAlone)
{
	Peer peer;
	peer.script({entry_step("", {
	    // A value that is the start of a known OID, or a known OID and more, is not it.
	    {"supportedControl", {"1.2.840.113556.1.4.319", "1.2.3.4", "1.2.840.113556.1.4.319 ",
	        "2.16.840.1.113730.3.4.1"}},
	    {"SUPPORTEDEXTENSION", {"1.3.6.1.4.1.1466.20037"}},
	    {"supportedFeatures", {"1.3.6.1.4.1.4203.1.5.1"}},
	    {"supportedCapabilities", {"1.2.840.113556.1.4.800"}},
	    {"vendorName", {"1.2.840.113556.1.4.319"}},
	}), result_step(0)});
	Outcome tty = run_quorvel_on_terminal(to_peer(peer));
	EXPECT_EQ(tty.status, 0) << tty.err;
	EXPECT_EQ(tty.out,
	    "supportedControl\n\t1.2.840.113556.1.4.319  paged results (RFC 2696)\n\t1.2.3.4\n"
	    "\t1.2.840.113556.1.4.319 \n\t2.16.840.1.113730.3.4.1\n"
	    "SUPPORTEDEXTENSION\n\t1.3.6.1.4.1.1466.20037  StartTLS (RFC 4511)\n"
	    "supportedFeatures\n\t1.3.6.1.4.1.4203.1.5.1  all operational attributes (RFC 3673)\n"
	    "supportedCapabilities\n\t1.2.840.113556.1.4.800  Active Directory (MS-ADTS)\n"
	    "vendorName\n\t1.2.840.113556.1.4.319\n");
	Outcome pipe = run_quorvel(to_peer(peer));
	EXPECT_EQ(pipe.out,
	    "supportedControl\n\t1.2.840.113556.1.4.319\n\t1.2.3.4\n\t1.2.840.113556.1.4.319 \n"
	    "\t2.16.840.1.113730.3.4.1\n"
	    "SUPPORTEDEXTENSION\n\t1.3.6.1.4.1.1466.20037\n"
	    "supportedFeatures\n\t1.3.6.1.4.1.4203.1.5.1\n"
	    "supportedCapabilities\n\t1.2.840.113556.1.4.800\n"
	    "vendorName\n\t1.2.840.113556.1.4.319\n");
}

// The table of names: each OID well formed and named once, with where it
// is defined.
TEST(OidNames, EachRowIsWholeAndEachOidNamedOnce)
{
	std::ifstream in(source_path("src/oid_names.def"));
	std::set<std::string> seen;
	std::regex row("OID\\(\"([0-9]+(\\.[0-9]+)+)\", +\"([^\"]+)\", "
	    "\"(RFC [0-9]+|draft-[a-z0-9-]+|MS-ADTS|389 Directory Server)\"\\)");
	int rows = 0;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("OID(", 0) != 0)
			continue;
		std::smatch m;
		EXPECT_TRUE(std::regex_match(line, m, row)) << line;
		EXPECT_TRUE(seen.insert(m[1]).second) << "named twice: " << line;
		rows++;
	}
	EXPECT_GT(rows, 0);
}

TEST(OnEveryStreamNames, AreVisibleToo)
{
	Peer peer;
	peer.script({entry_step("", {{"evil\x1b[8m", {"v"}}}), result_step(0)});
	for (bool terminal : {false, true}) {
		Outcome o = run_quorvel_on(terminal, false, to_peer(peer));
		EXPECT_EQ(o.status, 0) << o.err;
		EXPECT_EQ(o.out, "evil\\x1b[8m\n\tv\n") << terminal;
	}
}

// A server's words on standard error: its diagnostic message, matched DN
// and referrals, in a refused bind and in a refused search.
const std::string hostile_words =
    "\x1b]0;pwned\x07\x1b[2Jfake\r\nUnable to get rootdse for : nothing "
    "\x9b" "31m \xc2\x9b\xc2\x85 \x7f \xff\xc3( \xe2\x98\x83";
const std::string hostile_words_shown =
    "\\x1b]0;pwned\\x07\\x1b[2Jfake\\x0d\\x0aUnable to get rootdse for : nothing "
    "\\x9b31m \\xc2\\x9b\\xc2\\x85 \\x7f \\xff\\xc3( \xe2\x98\x83";
const std::string hostile_dn = "cn=\x1b[8mhidden\x9d,o=a\\,b";
const std::string hostile_dn_shown = "cn=\\x1b[8mhidden\\x9d,o=a\\,b";
const std::string hostile_referral = "ldap://evil/\x1b[1A";
const std::string hostile_referral_shown = "ldap://evil/\\x1b[1A";

// The bytes of what ber holds, which is freed.
std::string flattened(BerElement *ber)
{
	struct berval *bv = nullptr;
	ber_flatten(ber, &bv);
	std::string bytes(bv->bv_val, bv->bv_len);
	ber_bvfree(bv);
	ber_free(ber, 1);
	return bytes;
}

// A final search result with referrals, which the peer's own steps lack.
std::string referral_result(int msgid, const std::string &diagnostic, const std::string &url)
{
	BerElement *ber = ber_alloc_t(LBER_USE_DER);
	ber_printf(ber, "{it{eoot{o}}N}", msgid, (ber_tag_t)LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "",
	    (ber_len_t)0, diagnostic.data(), (ber_len_t)diagnostic.size(), (ber_tag_t)LDAP_TAG_REFERRAL,
	    url.data(), (ber_len_t)url.size());
	return flattened(ber);
}

// A notice of disconnection (RFC 4511 4.4.1) with the server's words.
std::string notice(int code, const std::string &diagnostic)
{
	BerElement *ber = ber_alloc_t(LBER_USE_DER);
	ber_printf(ber, "{it{eoots}N}", 0, (ber_tag_t)LDAP_RES_EXTENDED, code, "", (ber_len_t)0,
	    diagnostic.data(), (ber_len_t)diagnostic.size(), (ber_tag_t)LDAP_TAG_EXOP_RES_OID,
	    LDAP_NOTICE_OF_DISCONNECTION);
	return flattened(ber);
}

struct Streams {
	const char *name;
	bool out_terminal, err_terminal;
};

void PrintTo(const Streams &s, std::ostream *os) { *os << s.name; }

class ServerWordsOnStandardError : public testing::TestWithParam<Streams> {};

// Whatever each stream is, a log file above all: no server text makes a
// line of its own or drives a terminal.
TEST_P(ServerWordsOnStandardError, AreVisibleOnEveryStream)
{
	const Streams &s = GetParam();
	const std::string unable = "Unable to get rootdse for : 127.0.0.1\n";
	Peer peer;

	peer.script({}, BindMode::answer, LDAP_INVALID_CREDENTIALS);
	peer.bind_words(hostile_words, hostile_dn);
	Outcome bind = run_quorvel_on(s.out_terminal, s.err_terminal, to_peer(peer));
	EXPECT_EQ(bind.out, "");
	EXPECT_EQ(bind.err, "ldap_simple_bind_s: Invalid credentials (49)\n\tmatched DN: " + hostile_dn_shown +
	                        "\n\tadditional info: " + hostile_words_shown + "\n" + unable);
	EXPECT_EQ(bind.status, 1);

	peer.script({entry_step("", {{"vendorName", {"\x1b[5m"}}}),
	    result_step(LDAP_NO_SUCH_OBJECT, hostile_words, hostile_dn)});
	Outcome search = run_quorvel_on(s.out_terminal, s.err_terminal, to_peer(peer));
	EXPECT_EQ(search.out, "vendorName\n\t\\x1b[5m\n");
	EXPECT_EQ(search.err, "ldap_get_lderrno: No such object (32)\n\tmatched DN: " + hostile_dn_shown +
	                          "\n\tadditional info: " + hostile_words_shown + "\n" + unable);
	EXPECT_EQ(search.status, 1);

	peer.script({raw_step(referral_result(2, hostile_words, hostile_referral))});
	Outcome referral = run_quorvel_on(s.out_terminal, s.err_terminal, to_peer(peer));
	EXPECT_EQ(referral.err, "ldap_get_lderrno: Referral (10)\n\tadditional info: " + hostile_words_shown +
	                            "\n\treferrals:\n\t\t" + hostile_referral_shown + "\n" + unable);
	EXPECT_EQ(referral.status, 1);

	// A notice of disconnection keeps the server's words.
	peer.script({entry_step("", {{"a", {"1"}}}), raw_step(notice(LDAP_UNAVAILABLE, hostile_words))});
	Outcome notice = run_quorvel_on(s.out_terminal, s.err_terminal, to_peer(peer));
	EXPECT_EQ(notice.err, "ldap_get_lderrno: Server is unavailable (52)\n\tadditional info: " +
	                          hostile_words_shown + "\n" + unable);
	EXPECT_EQ(notice.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Streams, ServerWordsOnStandardError, testing::Values(
    Streams{"BothPipes", false, false},
    Streams{"BothTerminals", true, true},
    Streams{"OutputOnATerminalErrorsOnAPipe", true, false},
    Streams{"OutputOnAPipeErrorsOnATerminal", false, true}),
    [](const testing::TestParamInfo<Streams> &info) { return std::string(info.param.name); });

// The user's own text is not the server's: kept as typed on a terminal.
TEST(OnATerminalOwnWords, StayAsTheyAre)
{
	Outcome o = run_quorvel_on(false, true, {"-h", "a\x1b[1m:b"});
	EXPECT_EQ(o.err, "ldap_init\n: Bad parameter to an ldap routine (-9)\n"
	                 "Error setting ld for rootdse\nUnable to get rootdse for : a\x1b[1m:b\n");
	EXPECT_EQ(o.status, 1);
}

// The tool's own cause is made visible once, where it is made: a host
// with a control byte and a backslash reads the same on a terminal as on
// a pipe, never escaped twice.
TEST(OnATerminalOwnCause, IsEscapedOnce)
{
	const std::string uri = "ldapi://%2Fnonexistent%2Fa%5Cb%01c";
	for (bool terminal : {false, true}) {
		Outcome o = run_quorvel_on(false, terminal, {"-h", uri});
		EXPECT_EQ(o.err, "ldap_simple_bind_s: Can't contact LDAP server (-1)\n"
		                 "\tadditional info: /nonexistent/a\\b\\x01c : No such file or directory\n"
		                 "Unable to get rootdse for : " + uri + "\n") << terminal;
		EXPECT_EQ(o.status, 1);
	}
}

// More than a pipe's and stdio's buffers hold, so writes fail mid-stream.
std::vector<Step> large_listing()
{
	return {entry_step("", {{"description", {std::string(1000, 'x')}}}, 200), result_step(0)};
}

// Held by /dev/null, a closed standard output stays closed to writes: the
// listing never reaches the LDAP connection, which would take fd 1.
TEST(ClosedStandardOutput, LargeListingFailsAndNothingReachesTheServer)
{
	Peer peer;
	peer.script(large_listing());
	Outcome o = run_quorvel(to_peer(peer), {}, {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"});
	EXPECT_EQ(o.err, "Error writing to standard output : Bad file descriptor\n");
	EXPECT_EQ(o.status, 1);
	std::vector<Request> reqs = peer.requests();
	ASSERT_EQ(reqs.size(), 3u);
	EXPECT_EQ(reqs[0].op, LDAP_REQ_BIND);
	EXPECT_EQ(reqs[1].op, LDAP_REQ_SEARCH);
	EXPECT_EQ(reqs[2].op, LDAP_REQ_UNBIND);
	for (const Request &r : reqs)
		EXPECT_TRUE(r.decoded);
}

// Like any filter, the tool ends quietly on SIGPIPE when its reader stops.
TEST(EarlyReader, EndsTheToolQuietlyBySigpipe)
{
	Peer peer;
	peer.script(large_listing());
	Outcome o = run_quorvel(to_peer(peer), {},
	    {"/bin/bash", "-c", "\"$0\" \"$@\" | head -n 1; exit ${PIPESTATUS[0]}"});
	EXPECT_EQ(o.out, "description\n");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 128 + SIGPIPE);

	// A parent that blocks SIGPIPE hands the mask on: the end is the same.
	sigset_t pipe_signal, before;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
	o = run_quorvel(to_peer(peer), {},
	    {"/bin/bash", "-c", "\"$0\" \"$@\" | head -n 1; exit ${PIPESTATUS[0]}"});
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 128 + SIGPIPE);
}

// Each message of the tool's own, as the rendered manual shows it, up to
// its variable part: a reader who searches a log for it finds it.
TEST(Manual, ShowsEachMessageAsTheToolPrintsIt)
{
	std::string page = capture("mandoc -T ascii " + source_path("man/quorvel.1"));
	std::string plain;
	for (char c : page) {	// overstrike: a backspace takes back the byte before it
		if (c == '\b' && !plain.empty())
			plain.pop_back();
		else
			plain += c;
	}
	for (const char *message : {
		 "Invalid port specified : ", "Unknown option specified : -",
		 "You need to specify a host", "Error setting ld for rootdse",
		 "Unable to get rootdse for : ", "Error writing to standard output : ",
		 "Usage : quorvel [-h host] options", "Options :",
		 "Unsupported scheme in URI : ", "Unsupported search in URI : ",
		 "IPv6 address without brackets in URI : ", "Socket path not percent-encoded in URI : ",
		 "Unsupported extension in URI : ", "Port without a host : -P ", "TLS handshake failed : ",
	     })
		EXPECT_NE(plain.find(message), std::string::npos) << message;
}

}  // namespace
