// SPDX-License-Identifier: ISC
// The README's scripting recipes, run as written: the shell blocks of its
// "Scripting" section, by sh in a folder of its own with the built quorvel
// first on PATH, against a throwaway slapd.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run.h"

namespace {

// The shell blocks of the README's section of that title, in order.
std::vector<std::string> shell_blocks(const std::string &title)
{
	std::ifstream in(source_path("README.md"));
	std::vector<std::string> blocks;
	bool in_section = false, in_block = false;
	for (std::string line; std::getline(in, line);) {
		if (!in_block && line.rfind("## ", 0) == 0)
			in_section = line == "## " + title;
		else if (in_section && !in_block && line == "```sh") {
			in_block = true;
			blocks.emplace_back();
		} else if (in_block && line == "```")
			in_block = false;
		else if (in_block)
			blocks.back() += line + "\n";
	}
	return blocks;
}

const std::vector<std::string> &recipes()
{
	static const std::vector<std::string> blocks = shell_blocks("Scripting");
	return blocks;
}

// The one recipe that holds marker.
std::string recipe_with(const std::string &marker)
{
	std::string found;
	for (const std::string &block : recipes()) {
		if (block.find(marker) == std::string::npos)
			continue;
		EXPECT_TRUE(found.empty()) << "two recipes hold " << marker;
		found = block;
	}
	EXPECT_FALSE(found.empty()) << "no recipe holds " << marker;
	return found;
}

// The markers of the recipes: the first two are run by
// Readme.RecipesReadTheForgingServerRight (listing_test.cpp) against a
// server that tries to forge lines, the inventory below.
const char *const naming_contexts = "namingcontexts";
const char *const offers_starttls = "&& echo StartTLS";
const char *const inventory = "servers.txt";

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
		text.replace(at, from.size(), to);
	return text;
}

std::string file_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// Runs the recipe with sh in a fresh folder holding files (name, text),
// with a clean environment but for env; timeout(1) only keeps a stalled
// recipe from stalling the suite.
Outcome run_recipe(const std::string &recipe, const std::vector<std::pair<std::string, std::string>> &files,
    const std::string &env = "")
{
	static int count = 0;
	std::string dir = scratch_dir() + "/recipe." + std::to_string(count++);
	std::filesystem::create_directories(dir);
	std::ofstream(dir + "/recipe.sh") << recipe;
	for (const auto &file : files)
		std::ofstream(dir + "/" + file.first) << file.second;
	std::string sanitizers;
	for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
		if (const char *value = getenv(name))
			sanitizers += std::string(" ") + name + "='" + value + "'";
	std::string bin_dir = std::filesystem::path(QUORVEL_BIN).parent_path();
	Outcome o;
	o.status = std::stoi(capture("cd " + dir + " && env -i PATH=" + bin_dir + ":/usr/bin:/bin HOME=" + dir +
	    " LC_ALL=C" + sanitizers + " " + env + " timeout 120 sh recipe.sh >out 2>err; echo $?"));
	o.out = file_text(dir + "/out");
	o.err = file_text(dir + "/err");
	return o;
}

// Every URI the README recommends, and two servers that never answer: one
// takes the connection and says nothing (LDAPTIMEOUT ends that wait), one
// whose full queue drops the connection (LDAPNETWORK_TIMEOUT).
TEST(Recipes, InventoryOfEveryKindOfUriAndHalfDeadServers)
{
	Slapd slapd("tls");
	int silent_port = 0, full_port = 0;
	int silent = listen_on_loopback(8, &silent_port);
	int full = listen_on_loopback(0, &full_port);
	int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(full_port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(connect(filler, (struct sockaddr *)&addr, sizeof(addr)), 0);

	std::string port = slapd.port_text();
	std::vector<std::string> offering = {
	    "ldap://127.0.0.1:" + port,
	    "ldaps://127.0.0.1:" + std::to_string(slapd.port() + 1),
	    "ldap://127.0.0.1:" + port + "/????x-starttls",
	    "ldapi://" + replaced(slapd.dir(), "/", "%2F") + "%2Fldapi",
	};
	std::vector<std::string> dead = {
	    "127.0.0.1:" + std::to_string(silent_port),
	    "127.0.0.1:" + std::to_string(full_port),
	};
	std::string servers, listed;
	for (const std::string &s : offering) {
		servers += s + "\n";
		listed += s + "\n";
	}
	for (const std::string &s : dead)
		servers += s + "\n";

	Outcome o = run_recipe(recipe_with(inventory), {{"servers.txt", servers}},
	    "LDAPTLS_CACERT=" + slapd.dir() + "/ca.pem");
	close(filler);
	close(full);
	close(silent);

	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, listed) << o.err;
	std::vector<std::string> failed;
	std::istringstream err(o.err);
	for (std::string line; std::getline(err, line);)
		failed.push_back(line);
	std::vector<std::string> expected = {dead[0] + ": failed", dead[1] + ": failed"};
	std::sort(failed.begin(), failed.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(failed, expected) << o.err;
}

// A recipe that no test runs would go stale unseen.
TEST(RecipesOfTheReadme, AreEachRunByATest)
{
	ASSERT_FALSE(recipes().empty());
	for (const std::string &block : recipes()) {
		int held = 0;
		for (const char *marker : {naming_contexts, offers_starttls, inventory})
			held += block.find(marker) != std::string::npos;
		EXPECT_EQ(held, 1) << block;
	}
}

}	// namespace
