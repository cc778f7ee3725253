// SPDX-License-Identifier: ISC
// What the tool writes: a server's bytes made visible on a terminal and
// left alone everywhere else, a reader that stops early, a closed standard
// output, and the manual's account of the messages.
#include <gtest/gtest.h>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "peer.h"
#include "run.h"

namespace {

struct Shown {
	const char *name;
	std::string value;	// as the server sends it, and as a pipe shows it up to a zero byte
	std::string visible;	// as a terminal shows it
};

void PrintTo(const Shown &s, std::ostream *os) { *os << s.name; }

class OnATerminal : public testing::TestWithParam<Shown> {};

TEST_P(OnATerminal, ValuesAreVisibleAndPipesGetThemRaw)
{
	const Shown &s = GetParam();
	Peer peer;
	peer.script({entry_step("", {{"vendorName", {s.value, "plain"}}}), result_step(0)});

	Outcome tty = run_quorvel_on_terminal(to_peer(peer));
	EXPECT_EQ(tty.status, 0) << tty.err;
	EXPECT_EQ(tty.out, "vendorName\n\t" + s.visible + "\n\tplain\n");

	Outcome pipe = run_quorvel(to_peer(peer));
	EXPECT_EQ(pipe.status, 0) << pipe.err;
	EXPECT_EQ(pipe.out, "vendorName\n\t" + s.value.substr(0, s.value.find('\0')) + "\n\tplain\n");
}

INSTANTIATE_TEST_SUITE_P(Table, OnATerminal, testing::Values(
    Shown{"CsiSequence", "\x1b[2J\x1b[1;31mred", "\\x1b[2J\\x1b[1;31mred"},
    Shown{"OscTitleEndedByBel", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    Shown{"ClipboardWrite", "\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\\\"},
    Shown{"ForgedLines", "a\r\nnamingContexts\n\tdc=evil", "a\\x0d\\x0anamingContexts\\x0a\\x09dc=evil"},
    Shown{"Delete", "x\x7fy", "x\\x7fy"},
    Shown{"RawC1", "\x9b" "31m", "\\x9b31m"},
    Shown{"Utf8C1", "\xc2\x9b" "31m\xc2\x85", "\\xc2\\x9b31m\\xc2\\x85"},
    Shown{"InvalidUtf8", "\xff\xc3(\xe2\x82\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80",
        "\\xff\\xc3(\\xe2\\x82\\xed\\xa0\\x80\\xc0\\xaf\\xf4\\x90\\x80\\x80"},
    Shown{"TruncatedAtTheEnd", "ok\xe2\x98", "ok\\xe2\\x98"},
    Shown{"Backslash", "C:\\new\\x41", "C:\\\\new\\\\x41"},
    Shown{"ValidUtf8PassesAsItIs", "Ex\xc3\xa4mple \xe2\x98\x83 \xf0\x9f\x94\x92 \xc2\xa0",
        "Ex\xc3\xa4mple \xe2\x98\x83 \xf0\x9f\x94\x92 \xc2\xa0"},
    Shown{"CutAtZeroByteStays", std::string("shown\0\x1b[2J", 9), "shown"}),
    [](const testing::TestParamInfo<Shown> &info) { return std::string(info.param.name); });

TEST(OnATerminalNames, AreVisibleToo)
{
	Peer peer;
	peer.script({entry_step("", {{"evil\x1b[8m", {"v"}}}), result_step(0)});
	Outcome o = run_quorvel_on_terminal(to_peer(peer));
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "evil\\x1b[8m\n\tv\n");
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
		 "Unsupported critical extension in URI : ", "TLS handshake failed : ",
	     })
		EXPECT_NE(plain.find(message), std::string::npos) << message;
}

}  // namespace
