// SPDX-License-Identifier: ISC
// Hostile servers: a valid entry and final result, mutated by a seeded
// generator (bit flips, truncations, corrupted lengths and tags), then the
// connection closed.  Every run must end with status 0 or 1, and in the
// sanitizer build without a report.
//
// QUORVEL_MUTATION_SEEDS and QUORVEL_MUTATION_FIRST_SEED widen the run for a
// soak (scripts/soak.sh).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>

#define LDAP_DEPRECATED 1
#include <ldap.h>

#include "peer.h"
#include "run.h"

namespace {

const Attributes dse = {
	{"objectClass", {"top", "extensibleObject"}},
	{"namingContexts", {"dc=example,dc=com"}},
	{"vendorName", {std::string("Example\0Corp", 12)}},
	{"supportedLDAPVersion", {"3"}},
};

// libldap numbers the bind 1 and the search 2.
const std::string valid = encode_entry(2, "", dse) +
    encode_result(2, LDAP_RES_SEARCH_RESULT, 0, "done");

// Offsets of every tag byte and first length byte in a BER stream.
void walk(const std::string &b, size_t pos, size_t end, std::vector<size_t> *tags,
    std::vector<size_t> *lengths)
{
	while (pos + 2 <= end) {
		unsigned char tag = (unsigned char)b[pos];
		tags->push_back(pos);
		lengths->push_back(pos + 1);
		size_t len = (unsigned char)b[pos + 1], head = 2;
		if (len & 0x80) {
			size_t n = len & 0x7f;
			len = 0;
			for (size_t i = 0; i < n && pos + 2 + i < end; i++)
				len = (len << 8) | (unsigned char)b[pos + 2 + i];
			head += n;
		}
		if (tag & 0x20)
			walk(b, pos + head, std::min(end, pos + head + len), tags, lengths);
		pos += head + len;
	}
}

std::string mutate(unsigned seed)
{
	std::mt19937 rng(seed);
	std::string b = valid;
	std::vector<size_t> tags, lengths;
	walk(b, 0, b.size(), &tags, &lengths);
	auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
	auto byte = [&] { return (char)std::uniform_int_distribution<int>(0, 255)(rng); };

	switch (seed % 4) {
	case 0:	// bit flips
		for (size_t i = 0, n = 1 + pick(3); i < n; i++)
			b[pick(b.size())] ^= (char)(1 << pick(8));
		break;
	case 1:	// truncation
		b.resize(pick(b.size()));
		break;
	case 2: {	// a length made wrong, sometimes a long form
		size_t at = lengths[pick(lengths.size())];
		const char forms[] = {'\x00', '\x7f', '\x80', '\x81', '\x84', '\xff', byte()};
		b[at] = forms[pick(sizeof(forms))];
		break;
	}
	case 3:	// a tag made wrong
		b[tags[pick(tags.size())]] = byte();
		break;
	}
	return b;
}

TEST(Hostile, ValidRepliesListCleanly)
{
	Peer peer;
	peer.script({raw_step(valid), close_step()});
	Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", std::to_string(peer.port())});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "objectClass\n\ttop\n\textensibleObject\nnamingContexts\n\tdc=example,dc=com\n"
	                 "vendorName\n\tExample\nsupportedLDAPVersion\n\t3\n");
}

// Each run's own time is mostly libldap's start: ldap_init looks up the
// machine's own name through the C library's resolver.  Where no line of
// /etc/hosts names the machine and the name server drops a question, that
// run waits the resolver's 5 s, in libldap, before the tool sends a byte:
// 300 runs took 178 s so in a Debian 13 root, 2 s with the name in its hosts
// (which scripts/in-root.sh now copies from the machine).
TEST(Hostile, MutatedRepliesNeverBreakTheTool)
{
	const char *count = getenv("QUORVEL_MUTATION_SEEDS");
	const char *first = getenv("QUORVEL_MUTATION_FIRST_SEED");
	unsigned n = count ? (unsigned)strtoul(count, nullptr, 10) : 300;
	unsigned from = first ? (unsigned)strtoul(first, nullptr, 10) : 1;
	Peer peer;
	std::vector<std::string> args = {"-h", "127.0.0.1", "-P", std::to_string(peer.port())};

	for (unsigned seed = from; seed < from + n; seed++) {
		peer.script({raw_step(mutate(seed)), close_step()});
		Outcome o = run_quorvel(args);
		ASSERT_TRUE(o.status == 0 || o.status == 1)
		    << "seed " << seed << ": status " << o.status << "\n" << o.err;
		ASSERT_EQ(o.err.find("Sanitizer"), std::string::npos) << "seed " << seed << "\n" << o.err;
		ASSERT_EQ(o.err.find("runtime error"), std::string::npos) << "seed " << seed << "\n" << o.err;
		if (o.status == 1) {
			ASSERT_NE(o.err.find("Unable to get rootdse for : 127.0.0.1\n"), std::string::npos)
			    << "seed " << seed << "\n" << o.err;
		}
	}
}

// Seed 68 flips bits that leave an entry libldap cannot decode, the case
// in which libldap itself loses the search request.
TEST(Hostile, UndecodableReplyLeaksNothingOfOurOwn)
{
#ifdef QUORVEL_SANITIZED
	GTEST_SKIP() << "valgrind does not run sanitized binaries";
#endif
	Peer peer;
	peer.script({raw_step(mutate(68)), close_step()});
	Outcome o = run_quorvel({"-h", "127.0.0.1", "-P", std::to_string(peer.port())}, {},
	    memcheck());
	EXPECT_EQ(o.err, "ldap_get_lderrno: Decoding error (-4)\n"
	                 "Unable to get rootdse for : 127.0.0.1\n");
	EXPECT_EQ(o.status, 1);
}

}  // namespace
