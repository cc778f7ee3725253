// SPDX-License-Identifier: ISC
// What the listing holds: the attributes named as operands, asked for and
// printed as the server returns them; one line per value, whatever a value
// holds, so that the README's recipes read it right; and the manual's
// decoder gives back every byte the server sent.
#include <gtest/gtest.h>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "peer.h"
#include "run.h"

namespace {

class Operands : public testing::Test {
protected:
	static void TearDownTestSuite() { stop_shared_slapds(); }
	static std::vector<std::string> to_slapd(std::vector<std::string> names)
	{
		std::vector<std::string> args = {"-h", "127.0.0.1", "-P", shared_slapd("open rootdse")->port_text()};
		args.insert(args.end(), names.begin(), names.end());
		return args;
	}
};

// slapd matches names as LDAP does, in any case, and names each attribute
// its own way.
TEST_F(Operands, AskSlapdForThoseAttributesAlone)
{
	const std::string contexts = "namingContexts\n\tdc=example,dc=com\n";
	for (const char *name : {"namingContexts", "namingcontexts", "NAMINGCONTEXTS"}) {
		Outcome o = run_quorvel(to_slapd({name}));
		EXPECT_EQ(o.err, "");
		EXPECT_EQ(o.out, contexts) << name;
		EXPECT_EQ(o.status, 0);
	}
	Outcome o = run_quorvel(to_slapd({"supportedLDAPVersion", "namingContexts"}));
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_NE(o.out.find(contexts), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("supportedLDAPVersion\n\t3\n"), std::string::npos) << o.out;
	EXPECT_EQ(o.out.size(), contexts.size() + strlen("supportedLDAPVersion\n\t3\n"));

	// An attribute the root DSE lacks: nothing to print, and no failure.
	o = run_quorvel(to_slapd({"telephoneNumber"}));
	EXPECT_EQ(o.out, "");
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.status, 0);

	// Operands may come before the options, as getopt takes them.
	std::vector<std::string> args = to_slapd({});
	args.insert(args.begin(), "namingContexts");
	o = run_quorvel(args);
	EXPECT_EQ(o.out, contexts);
}

// The names go out exactly as typed, and what comes back is printed as it
// came, in the server's case, whatever it is.
TEST(OperandsToAPeer, AreSentAsTypedAndTheAnswerPrintedAsItCame)
{
	Peer peer;
	peer.script({entry_step("", {{"NamingContexts", {"o=a"}}, {"vendorName", {"Acme"}}}), result_step(0)});
	std::vector<std::string> args = to_peer(peer);
	args.insert(args.end(), {"namingcontexts", "supportedControl"});
	Outcome o = run_quorvel(args);
	EXPECT_EQ(o.err, "");
	EXPECT_EQ(o.out, "NamingContexts\n\to=a\nvendorName\n\tAcme\n");
	EXPECT_EQ(o.status, 0);
	std::vector<Request> reqs = peer.requests();
	ASSERT_EQ(reqs.size(), 3u);
	EXPECT_EQ(reqs[1].attrs, (std::vector<std::string>{"namingcontexts", "supportedControl"}));

	// Without operands, all user and all operational attributes.
	peer.script({entry_step("", {{"a", {"1"}}}), result_step(0)});
	o = run_quorvel(to_peer(peer));
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(peer.requests()[1].attrs, (std::vector<std::string>{"*", "+"}));
}

// A value that spans lines would forge attributes on a pipe.  The server
// names its attribute in a case of its own, as LDAP lets it.
const std::string forged = "Acme\nnamingContexts\n\tdc=forged,dc=com\r";
const Attributes forging = {
	{"vendorName", {forged}},
	{"namingcontexts", {"dc=example,dc=com"}},
	{"supportedExtension", {"1.3.6.1.4.1.1466.20037"}},
	{"description", {"C:\\new \\x41", "line\r\nend"}},
};

TEST(OnAPipe, EachValueTakesOneLine)
{
	Peer peer;
	peer.script({entry_step("", forging), result_step(0)});
	Outcome o = run_quorvel(to_peer(peer));
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "vendorName\n\tAcme\\x0anamingContexts\\x0a\tdc=forged,dc=com\\x0d\n"
	                 "namingcontexts\n\tdc=example,dc=com\n"
	                 "supportedExtension\n\t1.3.6.1.4.1.1466.20037\n"
	                 "description\n\tC:\\new \\x5cx41\n\tline\\x0d\\x0aend\n");

	// A name with a line end in it takes one line too.
	peer.script({entry_step("", {{"evil\nname", {"v"}}}), result_step(0)});
	o = run_quorvel(to_peer(peer));
	EXPECT_EQ(o.out, "evil\\x0aname\n\tv\n");
}

// A name that begins with a tab would read as a value; an empty one is an
// empty line, which a recipe must take for a name.
Attributes forging_names()
{
	Attributes a = forging;
	a.insert(a.begin() + 2, {"\tdc=forged,dc=com", {"dc=forged,dc=net"}});
	a.insert(a.begin() + 3, {"", {"dc=forged,dc=org"}});
	return a;
}

TEST(OnAPipe, ANameThatBeginsWithATabIsNoValue)
{
	Peer peer;
	peer.script({entry_step("", {{"\tdc=forged,dc=com", {"v"}}, {"a\tb", {"w"}}}), result_step(0)});
	Outcome o = run_quorvel(to_peer(peer));
	EXPECT_EQ(o.out, "\\x09dc=forged,dc=com\n\tv\na\tb\n\tw\n");
}

// The README's recipes, as the README gives them, run against a server
// whose values and names try to forge a naming context.
TEST(Readme, RecipesReadTheForgingServerRight)
{
	std::ifstream in(source_path("README.md"));
	const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	struct {
		std::string recipe, out;
	} recipes[] = {
		{"quorvel -h ldap.example.com namingContexts |\n"
		 "    awk '!/^\\t/ { attr = tolower($0); next } attr == \"namingcontexts\" { print substr($0, 2) }'",
		    "dc=example,dc=com\n"},
		{"quorvel -h ldap.example.com supportedExtension |\n"
		 "    grep -qxF \"$(printf '\\t1.3.6.1.4.1.1466.20037')\" && echo StartTLS",
		    "StartTLS\n"},
	};
	Peer peer;
	const std::string server = "127.0.0.1 -P " + std::to_string(peer.port());
	for (const auto &r : recipes) {
		EXPECT_NE(readme.find(r.recipe), std::string::npos) << r.recipe;
		std::string command = r.recipe;
		command.replace(command.find("quorvel -h ldap.example.com"), strlen("quorvel -h ldap.example.com"),
		    std::string(QUORVEL_BIN) + " -h " + server);
		peer.script({entry_step("", forging_names()), result_step(0)});
		EXPECT_EQ(capture(command), r.out) << r.recipe;
	}
}

// The manual's one-line decoder, as the rendered page shows it.
std::string manual_decoder()
{
	std::string page = capture("mandoc -T ascii " + source_path("man/quorvel.1") + " | col -b");
	size_t at = page.find("perl -pe '");
	if (at == std::string::npos)
		return "";
	return page.substr(at, page.find('\n', at) - at);
}

// What the listing stands for: names and values as the server sent them,
// each value up to its first zero byte.
std::string listing_of(const Attributes &attrs)
{
	std::string listing;
	for (const auto &[name, values] : attrs) {
		listing += name + "\n";
		for (const std::string &v : values)
			listing += "\t" + v.substr(0, v.find('\0')) + "\n";
	}
	return listing;
}

// Values of every byte value, and names and values of random bytes drawn
// half from pieces that need a look (a fixed seed): the decoded listing is the
// server's bytes, and each line is still the name or value it was.
TEST(Decoded, ListingIsTheServersBytes)
{
	std::vector<std::string> every_byte;
	for (int b = 0; b < 256; b++)
		every_byte.push_back("a" + std::string(1, (char)b) + "z");
	Attributes attrs = {{"everyByte", every_byte}};
	// Pieces that need a look, or make one that does with what follows.
	const std::string pieces[] = {"\\", "\\x", "\\x0", "\\xaF", "x", "0", "f", "\t", "\n", "\r", "\x1b", "\x7f",
	    "\xc2\x85", "\xc2\xa0", "\xe2\x98\x83", "\xe2\x98", "\xf0\x9f\x94\x92", "\xed\xa0\x80", std::string(1, '\0')};
	std::mt19937 random(34);
	auto text = [&](size_t most, bool zero) {
		std::string t;
		for (size_t n = random() % (most + 1); n > 0; n--) {
			std::string piece = random() % 2 ? std::string(1, (char)(random() % 256)) :
			                                   pieces[random() % std::size(pieces)];
			if (zero || piece.find('\0') == std::string::npos)
				t += piece;
		}
		return t;
	};
	for (int a = 0; a < 200; a++) {
		std::vector<std::string> values;
		for (int v = random() % 4; v > 0; v--)
			values.push_back(text(24, true));
		attrs.push_back({text(8, false), values});
	}
	Peer peer;
	peer.script({entry_step("", attrs), result_step(0)});
	Outcome o = run_quorvel(to_peer(peer));
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(run_quorvel_on_terminal(to_peer(peer)).out, o.out);

	// Line by line, a value's where the server sent a value.
	std::vector<bool> is_value;
	for (const auto &attribute : attrs) {
		is_value.push_back(false);
		is_value.insert(is_value.end(), attribute.second.size(), true);
	}
	std::istringstream lines(o.out);
	size_t n = 0;
	for (std::string line; std::getline(lines, line); n++)
		ASSERT_EQ(!line.empty() && line[0] == '\t', n < is_value.size() && is_value[n]) << "line " << n;
	EXPECT_EQ(n, is_value.size());

	std::string decoder = manual_decoder();
	ASSERT_NE(decoder, "");
	std::string file = scratch_dir() + "/listing";
	std::ofstream(file, std::ios::binary) << o.out;
	EXPECT_EQ(capture(decoder + " <" + file), listing_of(attrs));
}

}  // namespace
