// SPDX-License-Identifier: ISC
// A scripted LDAP server on 127.0.0.1 for the tests: it answers the bind as
// told, plays a script of replies to the search, refuses every extended
// operation (StartTLS among them), and records every request it receives,
// decoded.  It serves one connection at a time, in a thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What the peer does after a bind request arrives.
enum class BindMode {
	answer,		// reply with bind_code after bind_pause_ms
	hold,		// reply once release() is called
	close,		// close the connection without a reply
	silent,		// never reply; wait until the client goes away
	reset,		// reply with bind_code, then reset the connection at once
};

// One step of the reply to the search request.
struct Step {
	enum Kind { entry, reference, result, raw, pause, close, notice, reset } kind;
	std::string dn;		// entry; result: the matched DN
	Attributes attrs;	// entry
	int code = 0;		// result, notice
	std::string text;	// result and notice diagnostic; reference URI; raw bytes
	int ms = 0;		// pause
	int repeat = 1;		// entry: sent this many times
};

Step entry_step(const std::string &dn, const Attributes &attrs, int repeat = 1);
Step result_step(int code, const std::string &diagnostic = "", const std::string &matched = "");
Step reference_step(const std::string &uri);
Step raw_step(const std::string &bytes);
Step pause_step(int ms);
Step close_step();
Step reset_step();	// resets the connection (RST) in place of a close
Step notice_step(int code = 52);	// LDAP_UNAVAILABLE

class Peer;

// The tool's -h and -P for reading from peer.
std::vector<std::string> to_peer(const Peer &peer);

// BER encodings of single LDAP messages.
std::string encode_entry(int msgid, const std::string &dn, const Attributes &attrs);
std::string encode_result(int msgid, unsigned long tag, int code, const std::string &diagnostic,
    const std::string &matched = "");

// A request as the peer decoded it.
struct Request {
	unsigned long op = 0;	// LDAP_REQ_BIND, LDAP_REQ_SEARCH, LDAP_REQ_UNBIND, ...
	int msgid = 0;
	int version = 0;	// bind
	std::string dn, password;	// bind
	std::string base;	// search
	int scope = -1, deref = -1, sizelimit = -1, timelimit = -1, typesonly = -1;
	unsigned long filter_tag = 0;
	std::string filter;	// the attribute of a present filter
	std::vector<std::string> attrs;
	bool decoded = true;
};

class Peer {
public:
	Peer();
	~Peer();
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	int port() const { return port_; }

	// Script for the next connections; safe to call between runs.
	void script(const std::vector<Step> &search, BindMode mode = BindMode::answer,
	    int bind_code = 0, int bind_pause_ms = 0);
	// The bind reply's diagnostic message and matched DN, until the next script.
	void bind_words(const std::string &diagnostic, const std::string &matched);
	void release();		// lets a held bind reply go
	bool wait_bind(int timeout_ms);	// until a bind request has arrived
	// Both wait until the connection being served, if any, has ended.
	std::vector<Request> requests();	// of the last connection
	std::vector<std::vector<Request>> history();	// of each connection since the script
	int connections();

private:
	void serve_loop();
	void serve(int fd);
	void play(int fd, int msgid);

	int listen_fd_ = -1;
	int port_ = 0;
	std::thread thread_;
	std::mutex mutex_;
	std::condition_variable changed_;
	bool stopping_ = false, released_ = false, bind_seen_ = false, serving_ = false;
	int connections_ = 0;
	std::vector<Step> search_;
	BindMode mode_ = BindMode::answer;
	int bind_code_ = 0, bind_pause_ms_ = 0;
	std::string bind_diagnostic_, bind_matched_;
	std::vector<Request> requests_;
	std::vector<std::vector<Request>> history_;
};
