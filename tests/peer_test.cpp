// SPDX-License-Identifier: ISC
// Against the scripted peer: what the tool sends, and every kind of reply
// that a real slapd never gives.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "peer.h"
#include "run.h"

namespace {

// The root DSE most scripted peers in this file serve: three attributes, with namingContexts
// holding two values, so multi-valued output is covered.
const Attributes root_dse = {
	{"objectClass", {"top"}},
	{"namingContexts", {"dc=example,dc=com", "o=second"}},
	{"supportedLDAPVersion", {"3"}},
};
// The listing the tool must print for root_dse: each attribute name on its own line and each of
// its values on the next lines after a tab, in the order the peer sent them.
const std::string root_dse_listing =
    "objectClass\n\ttop\n"
    "namingContexts\n\tdc=example,dc=com\n\to=second\n"
    "supportedLDAPVersion\n\t3\n";
const std::string unable = "Unable to get rootdse for : 127.0.0.1\n";

// One way to bind. bind_args go after the peer's own arguments, and dn and password are what the
// peer must then have received in the bind request.
struct Sent {
	const char *name;
	std::vector<std::string> bind_args;
	std::string dn, password;
};

// gtest prints a parameter through PrintTo, so a failure names the row instead of dumping its
// fields.
void PrintTo(const Sent &s, std::ostream *os) { *os << s.name; }

class WhatIsSent : public testing::TestWithParam<Sent> {};

// The whole conversation for each bind variant: exactly three requests on one connection, in the
// order bind, search, unbind.
TEST_P(WhatIsSent, OneV3BindOneBaseSearchAndAnUnbind)
{
	const Sent &s = GetParam();
	Peer peer;
	peer.script({entry_step("", root_dse), result_step(LDAP_SUCCESS)});
	// The bind arguments go after the arguments from to_peer, so the same peer serves both
	// variants.
	std::vector<std::string> args = to_peer(peer);
	args.insert(args.end(), s.bind_args.begin(), s.bind_args.end());
	Outcome o = run_quorvel(args);
	// A failed run would leave no requests worth checking, so the test stops here and shows the
	// tool's stderr.
	ASSERT_EQ(o.status, 0) << o.err;

	std::vector<Request> reqs = peer.requests();
	// The size is asserted rather than expected so that the indexing below cannot run past the
	// end.
	ASSERT_EQ(reqs.size(), 3u);
	EXPECT_EQ(reqs[0].op, LDAP_REQ_BIND);
	EXPECT_EQ(reqs[0].version, 3);
	// For the anonymous variant both dn and password must arrive as empty strings.
	EXPECT_EQ(reqs[0].dn, s.dn);
	EXPECT_EQ(reqs[0].password, s.password);

	const Request &search = reqs[1];
	EXPECT_EQ(search.op, LDAP_REQ_SEARCH);
	// The root DSE search is a base-scope search of the empty DN with a presence filter on
	// objectclass, asking for "*" and "+" (all user and all operational attributes) with values,
	// not types only.
	EXPECT_EQ(search.base, "");
	EXPECT_EQ(search.scope, LDAP_SCOPE_BASE);
	EXPECT_EQ(search.filter_tag, LDAP_FILTER_PRESENT);
	EXPECT_EQ(search.filter, "objectclass");
	EXPECT_EQ(search.attrs, (std::vector<std::string>{"*", "+"}));
	EXPECT_EQ(search.typesonly, 0);

	EXPECT_EQ(reqs[2].op, LDAP_REQ_UNBIND);
	// A single connection shows the tool neither reconnected nor opened a second session for the
	// search.
	EXPECT_EQ(peer.connections(), 1);
}

// The lambda turns each row's name into the test's name, e.g.
// Binds/WhatIsSent.OneV3BindOneBaseSearchAndAnUnbind/Anonymous.
INSTANTIATE_TEST_SUITE_P(Binds, WhatIsSent, testing::Values(
    Sent{"Anonymous", {}, "", ""},
    Sent{"Authenticated", {"-b", "cn=reader,o=x", "-p", "pass word"}, "cn=reader,o=x", "pass word"}),
    [](const testing::TestParamInfo<Sent> &info) { return std::string(info.param.name); });

// One scripted answer to the search: steps is what the peer sends, and out, err and status are
// what the tool must print and return.
struct Reply {
	const char *name;
	std::vector<Step> steps;
	std::string out, err;
	int status;
};

void PrintTo(const Reply &r, std::ostream *os) { *os << r.name; }

class Replies : public testing::TestWithParam<Reply> {};

TEST_P(Replies, AreListedAndJudged)
{
	const Reply &r = GetParam();
	Peer peer;
	peer.script(r.steps);
	Outcome o = run_quorvel(to_peer(peer));
	std::string err = r.err;	// PORT stands for the peer's port
	// Only the first PORT is replaced, which is enough: every expected text here holds it at most
	// once, and one without it is left as it is.
	if (size_t at = err.find("PORT"); at != std::string::npos)
		err.replace(at, 4, std::to_string(peer.port()));
	// Output is checked even when the run fails, since entries printed before a failure must still
	// appear.
	EXPECT_EQ(o.out, r.out);
	EXPECT_EQ(o.err, err);
	EXPECT_EQ(o.status, r.status);
}

// Only the first 20 bytes of an encoded entry, so a step that sends them and then closes leaves
// the tool inside a message.
const std::string entry_bytes_cut = encode_entry(2, "", root_dse).substr(0, 20);
// libldap's report of a stream it lost, up to the cause.
const std::string lost = "ldap_get_lderrno: Can't contact LDAP server (-1)\n\tadditional info: 127.0.0.1:PORT : ";

// Status 0 rows print what came and nothing on stderr; status 1 rows also print what came before
// the failure, then the cause and the unable line. A zero byte inside a value cuts only that
// value, one ending a name is dropped, and one inside a name fails the decoding after the earlier
// attributes were printed. A reference ends the listing without an error, and a repeated name is
// listed once for each time it came.
INSTANTIATE_TEST_SUITE_P(Table, Replies, testing::Values(
    Reply{"OneEntry", {entry_step("", root_dse), result_step(0)}, root_dse_listing, "", 0},
    Reply{"SeveralEntriesInTurn",
        {entry_step("", {{"a", {"1"}}}), entry_step("o=x", {{"b", {"2", "3"}}}), result_step(0)},
        "a\n\t1\nb\n\t2\n\t3\n", "", 0},
    Reply{"ValueWithZeroByte",
        {entry_step("", {{"vendorName", {std::string("Acme\0hidden", 11), "plain"}}}), result_step(0)},
        "vendorName\n\tAcme\n\tplain\n", "", 0},
    Reply{"AttributeWithoutValues",
        {entry_step("", {{"empty", {}}, {"after", {"x"}}}), result_step(0)},
        "empty\nafter\n\tx\n", "", 0},
    Reply{"EntryWithoutAttributes", {entry_step("", {}), result_step(0)}, "", "", 0},
    Reply{"NoEntryAtAll", {result_step(0)}, "", "", 0},
    Reply{"ReferenceEndsTheStream",
        {entry_step("", {{"a", {"1"}}}), reference_step("ldap://elsewhere/"),
            entry_step("", {{"b", {"2"}}}), result_step(0)},
        "a\n\t1\n", "", 0},
    Reply{"FinalResultRefuses",
        {entry_step("", {{"a", {"1"}}}), result_step(LDAP_UNWILLING_TO_PERFORM, "not now")},
        "a\n\t1\n",
        "ldap_get_lderrno: Server is unwilling to perform (53)\n\tadditional info: not now\n" + unable, 1},
    // A stream the connection's end broke off: what came of it, and the end.
    Reply{"ClosedRightAfterTheBind", {close_step()}, "", lost + "the server closed the connection after the "
        "search request\n" + unable, 1},
    Reply{"ClosedInTheStream", {entry_step("", {{"a", {"1"}}}), close_step()}, "a\n\t1\n",
        lost + "the server sent 1 message in answer to the search request, then it closed the connection\n" +
        unable, 1},
    Reply{"ClosedInsideAMessage", {raw_step(entry_bytes_cut), close_step()}, "",
        lost + "the server closed the connection partway through its answer to the search request\n" + unable, 1},
    Reply{"NoticeOfDisconnection", {entry_step("", {{"a", {"1"}}}), notice_step()}, "a\n\t1\n",
        "ldap_get_lderrno: Server is unavailable (52)\n\tadditional info: server going down\n" + unable, 1},
    // A notice that says success still ended the search before its result.
    Reply{"NoticeOfDisconnectionSayingSuccess", {entry_step("", {{"a", {"1"}}}), notice_step(LDAP_SUCCESS)},
        "a\n\t1\n", "ldap_get_lderrno: Can't contact LDAP server (-1)\n\tadditional info: server going down\n" +
        unable, 1},
    Reply{"FinalResultWithoutBody", {raw_step(std::string("\x30\x05\x02\x01\x02\x65\x00", 7))},
        "", "ldap_get_lderrno: Decoding error (-4)\n" + unable, 1},
    Reply{"NoSuchResponseToASearch", {raw_step(std::string("\x30\x05\x02\x01\x02\x04\x00", 7))},
        "", "ldap_get_lderrno: Decoding error (-4)\n" + unable, 1},
    Reply{"LengthBeyondAnyLimit", {raw_step("\x30\x84\x7f\xff\xff\xff\x02\x01\x02"), close_step()},
        "", lost + "the server closed the connection partway through its answer to the search request\n" + unable,
        1},
    Reply{"RepeatedAttributeNameKeepsItsOwnValues",
        {entry_step("", {{"a", {"1"}}, {"A", {"2"}}, {"a", {"3"}}}), result_step(0)},
        "a\n\t1\nA\n\t2\na\n\t3\n", "", 0},
    // The attribute list's length ends five bytes into its second attribute.
    Reply{"AttributeListEndsInsideItsLastAttribute",
        {raw_step(std::string("\x30\x18\x02\x01\x02\x64\x13\x04\x00\x30\x0f"
                              "\x30\x08\x04\x01" "a" "\x31\x03\x04\x01" "1"
                              "\x30\x08\x04\x01" "b", 26)),
            result_step(0)},
        "a\n\t1\n", "ldap_get_lderrno: Decoding error (-4)\n" + unable, 1},
    Reply{"ZeroByteEndingAName",
        {entry_step("", {{std::string("a\0", 2), {"1"}}, {"b", {"2"}}}), result_step(0)},
        "a\n\t1\nb\n\t2\n", "", 0},
    Reply{"ZeroByteInsideAName",
        {entry_step("", {{"a", {"1"}}, {std::string("b\0c", 3), {"2"}}}), result_step(0)},
        "a\n\t1\n", "ldap_get_lderrno: Decoding error (-4)\n" + unable, 1},
    Reply{"EntryThatFailsToDecode",
        {raw_step(std::string("\x30\x0c\x02\x01\x02\x64\x07\x04\x00\x30\x03\x30\x01\x04", 14)),
            result_step(0)},
        "", "ldap_get_lderrno: Decoding error (-4)\n" + unable, 1}),
    [](const testing::TestParamInfo<Reply> &info) { return std::string(info.param.name); });

// A bind the peer answers badly: mode is how it answers the bind, bind_code the result it sends
// when it does answer, env extra settings for the tool, and err the expected stderr with PORT in
// place of the port.
struct BindFailure {
	const char *name;
	BindMode mode;
	int bind_code;
	std::vector<std::string> env;
	std::string err;
};

void PrintTo(const BindFailure &b, std::ostream *os) { *os << b.name; }

class BindFailures : public testing::TestWithParam<BindFailure> {};

// Whatever goes wrong at the bind, the tool must print nothing, exit with 1, and send no search:
// only the bind and, possibly, unbinds.
TEST_P(BindFailures, PrintNothingAndSearchNothing)
{
	const BindFailure &b = GetParam();
	Peer peer;
	// The script still holds a full search answer, so a search that went out by mistake would be
	// answered and show in the output.
	peer.script({entry_step("", root_dse), result_step(0)}, b.mode, b.bind_code);
	Outcome o = run_quorvel(to_peer(peer), b.env);
	std::string err = b.err;
	// Only the first PORT is replaced; each expected text holds it at most once.
	if (size_t at = err.find("PORT"); at != std::string::npos)
		err.replace(at, 4, std::to_string(peer.port()));
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, err);
	EXPECT_EQ(o.status, 1);
	// history keeps the requests of each connection apart; the first is the one the tool opened.
	std::vector<std::vector<Request>> sessions = peer.history();
	// Both emptiness checks are assertions because the indexing below needs a session and a first
	// request.
	ASSERT_FALSE(sessions.empty());
	const std::vector<Request> &reqs = sessions[0];
	ASSERT_FALSE(reqs.empty());
	EXPECT_EQ(reqs[0].op, LDAP_REQ_BIND);
	// Any request after the bind must be an unbind, which rules out a search in any position.
	for (size_t i = 1; i < reqs.size(); i++)
		EXPECT_EQ(reqs[i].op, LDAP_REQ_UNBIND) << "request " << i;
	// The account of a server that hung up is of libldap's own connection:
	// nothing connects to it again.
	EXPECT_EQ(sessions.size(), 1u);
}

// The three modes give three reports: the server's own result code, a close, and a silence that
// only LDAPTIMEOUT ends.
INSTANTIATE_TEST_SUITE_P(Table, BindFailures, testing::Values(
    BindFailure{"InvalidCredentials", BindMode::answer, LDAP_INVALID_CREDENTIALS, {},
        "ldap_simple_bind_s: Invalid credentials (49)\n" + unable},
    // PORT stands for the peer's port.
    BindFailure{"ClosedInsteadOfAnAnswer", BindMode::close, 0, {},
        "ldap_simple_bind_s: Can't contact LDAP server (-1)\n"
        "\tadditional info: 127.0.0.1:PORT : the server closed the connection after the bind request\n" +
        unable},
    // Without a limit the tool waits, as it should; libldap's own
    // LDAPTIMEOUT bounds the wait, and the account says what it waited for.
    BindFailure{"SilentServerWithLdapTimeout", BindMode::silent, 0, {"LDAPTIMEOUT=1"},
        "ldap_simple_bind_s: Timed out (-5)\n"
        "\tadditional info: 127.0.0.1:PORT : the server accepted the connection and did not answer "
        "the bind request within 1 s (LDAPTIMEOUT)\n" + unable}),
    [](const testing::TestParamInfo<BindFailure> &info) { return std::string(info.param.name); });

// The peer resets the connection right after its bind reply.  When the
// reset arrives before the search goes out, the request itself fails; when
// the search wins the race, the stream does.  Either way status 1, the
// reset told, and a few tries show the first case.
TEST(Search, RequestOnAResetConnectionFails)
{
	// The peer is made before the expected texts because they carry its port.
	Peer peer;
	const std::string at = "\tadditional info: 127.0.0.1:" + std::to_string(peer.port()) + " : the server reset the "
	    "connection ";
	// The report when the search request itself could not be sent: libldap's ldap_search call
	// fails, before any answer was awaited.
	const std::string refused = "ldap_search: Can't contact LDAP server (-1)\n" + at + "before the search request\n" +
	    unable;
	// The report when the search went out first and the stream broke after it.
	const std::string broken = "ldap_get_lderrno: Can't contact LDAP server (-1)\n" + at + "after the search "
	    "request\n" + unable;
	// BindMode::reset makes the peer reset the connection right after its bind reply.
	peer.script({entry_step("", root_dse), result_step(0)}, BindMode::reset);
	bool seen = false;
	// At most ten runs, stopping at the first one in which the request itself failed; any other
	// outcome fails the test at once.
	for (int attempt = 0; attempt < 10 && !seen; attempt++) {
		Outcome o = run_quorvel(to_peer(peer));
		ASSERT_EQ(o.status, 1) << o.err;
		ASSERT_EQ(o.out, "");
		ASSERT_TRUE(o.err == refused || o.err == broken) << o.err;
		// A broken stream keeps the loop going; only the refused form counts as seen.
		seen = o.err == refused;
	}
	EXPECT_TRUE(seen) << "the search request never failed by itself";
}

// Whether a URI names its port decides whether -P applies: the host part
// ends at the first slash, and an IPv6 address's colons sit in brackets.
TEST(UriPort, MinusPAppliesOnlyWhereTheUriNamesNone)
{
	Peer peer;
	peer.script({entry_step("", root_dse), result_step(0)});
	const std::string p = std::to_string(peer.port());
	const std::vector<std::pair<std::string, std::string>> listing = {
	    {"ldap://127.0.0.1", p},
	    {"ldap://127.0.0.1:" + p, "1"},
	    {"ldap://127.0.0.1/???", p},
	    {"ldap://[::ffff:127.0.0.1]", p},
	    {"ldap://[::ffff:127.0.0.1]:" + p, "1"},
	};
	for (const auto &[uri, port] : listing) {
		// The peer is given its script again before every run of the loop.
		peer.script({entry_step("", root_dse), result_step(0)});
		Outcome o = run_quorvel({"-h", uri, "-P", port});
		EXPECT_EQ(o.err, "") << uri;
		EXPECT_EQ(o.out, root_dse_listing) << uri;
	}
	// The reverse case: the URI names port 1 and -P the peer's port, so a refused connection shows
	// that -P was ignored.
	for (std::string named : {"127.0.0.1:1", "[::ffff:127.0.0.1]:1"}) {
		const std::string uri = "ldap://" + named;
		Outcome o = run_quorvel({"-h", uri, "-P", p});
		// The report names the host as it appears in the URI, brackets included, and repeats the
		// whole URI in the unable line.
		EXPECT_EQ(o.err, "ldap_simple_bind_s: Can't contact LDAP server (-1)\n\tadditional info: " +
		                     named + " : Connection refused\nUnable to get rootdse for : " + uri + "\n");
		EXPECT_EQ(o.status, 1);
	}
}

TEST(Password, NotShownInTheProcessArguments)
{
	// A value found nowhere else in the arguments, so its absence from the command line proves
	// something.
	const std::string secret = "Sekr1t-pass-phrase";
	Peer peer;
	// BindMode::hold keeps the tool waiting at its bind until release() is called, so the process
	// is still alive when its command line is read.
	peer.script({entry_step("", root_dse), result_step(0)}, BindMode::hold);
	std::vector<std::string> args = to_peer(peer);
	args.insert(args.end(), {"-b", "cn=admin", "-p", secret});
	Child child = start_quorvel(args);
	// The bind has arrived, so the tool has already finished handling its arguments when /proc is
	// read.
	ASSERT_TRUE(peer.wait_bind(30000));

	// /proc/PID/cmdline holds the arguments separated by zero bytes, so it is read in binary and
	// searched as raw bytes.
	std::ifstream in("/proc/" + std::to_string(child.pid) + "/cmdline", std::ios::binary);
	std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// The bind is released only after the read, and finish then waits for the tool to exit.
	peer.release();
	Outcome o = finish(&child);

	// The DN is expected in the command line, so an empty or failed read cannot pass as a hidden
	// password.
	EXPECT_NE(cmdline.find("cn=admin"), std::string::npos) << "the read missed the process";
	EXPECT_EQ(cmdline.find(secret), std::string::npos);
	EXPECT_EQ(o.status, 0);
	ASSERT_FALSE(peer.requests().empty());
	// The password is gone from the arguments but must still reach the server in the bind request.
	EXPECT_EQ(peer.requests()[0].password, secret);
}

}  // namespace
