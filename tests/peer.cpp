// SPDX-License-Identifier: ISC
#include "peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#define LDAP_DEPRECATED 1
#include <lber.h>
#include <ldap.h>

namespace {

// Copies out the encoding of ber and frees ber either way. ber_flatten2 with alloc 0 points bv
// into ber's own buffer, so the copy must be taken before ber_free; if flattening fails the result
// is an empty string.
std::string flatten(BerElement *ber)
{
	struct berval bv;
	std::string bytes;

	if (ber_flatten2(ber, &bv, 0) == 0)
		bytes.assign(bv.bv_val, bv.bv_len);
	ber_free(ber, 1);
	return bytes;
}

// An absent value (null bv_val) gives an empty string rather than constructing a std::string from
// a null pointer.
std::string to_string(const struct berval &bv)
{
	return bv.bv_val ? std::string(bv.bv_val, bv.bv_len) : std::string();
}

// Loops because send may take only part of the bytes, and retries a send cut short by a signal.
// MSG_NOSIGNAL makes a write to a client that has gone fail with an error instead of raising
// SIGPIPE in the test process. False on any error or a zero-byte send.
bool send_all(int fd, const std::string &bytes)
{
	size_t sent = 0;

	while (sent < bytes.size()) {
		ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		sent += (size_t)n;
	}
	return true;
}

// Reads the message ID, then peeks at the protocolOp tag to pick the layout. Only bind and search
// requests get their fields filled; any other operation keeps just op and msgid. A failed scan
// sets decoded to false, which serve takes as the end of the connection.
Request decode(BerElement *ber)
{
	Request req;
	ber_int_t msgid = 0;
	ber_len_t len;

	// ber_get_next has already read the envelope's tag and length.
	if (ber_scanf(ber, "i", &msgid) == LBER_ERROR) {
		req.decoded = false;
		return req;
	}
	req.msgid = msgid;
	req.op = ber_peek_tag(ber, &len);
	if (req.op == LDAP_REQ_BIND) {
		ber_int_t version;
		struct berval dn, cred;
		// The "m" conversions point into ber's buffer without copying, so to_string copies them
		// before serve frees ber.
		if (ber_scanf(ber, "{imm}", &version, &dn, &cred) == LBER_ERROR) {
			req.decoded = false;
			return req;
		}
		req.version = version;
		req.dn = to_string(dn);
		req.password = to_string(cred);
	} else if (req.op == LDAP_REQ_SEARCH) {
		ber_int_t scope, deref, size, time, types;
		struct berval base, filter;
		char **attrs = nullptr;
		// The sequence is left open, so the filter's tag can be peeked before its contents are
		// read as an octet string. For a present filter those contents are the attribute name.
		if (ber_scanf(ber, "{meiiib", &base, &scope, &deref, &size, &time, &types) ==
		    LBER_ERROR) {
			req.decoded = false;
			return req;
		}
		req.base = to_string(base);
		req.scope = scope;
		req.deref = deref;
		req.sizelimit = size;
		req.timelimit = time;
		req.typesonly = types;
		req.filter_tag = ber_peek_tag(ber, &len);
		// "{v}" allocates a null-terminated array of attribute names, which ber_memvfree releases
		// once they are copied.
		if (ber_scanf(ber, "m{v}", &filter, &attrs) == LBER_ERROR) {
			req.decoded = false;
			return req;
		}
		req.filter = to_string(filter);
		for (char **a = attrs; a && *a; a++)
			req.attrs.emplace_back(*a);
		ber_memvfree((void **)attrs);
	}
	return req;
}

}  // namespace

std::vector<std::string> to_peer(const Peer &peer)
{
	return {"-h", "127.0.0.1", "-P", std::to_string(peer.port())};
}

Step entry_step(const std::string &dn, const Attributes &attrs, int repeat)
{
	// Step{} value-initializes every field, so fields this kind does not use stay empty or zero.
	Step s{};
	s.kind = Step::entry;
	s.repeat = repeat;
	s.dn = dn;
	s.attrs = attrs;
	return s;
}

Step result_step(int code, const std::string &diagnostic, const std::string &matched)
{
	Step s{};
	s.kind = Step::result;
	s.code = code;
	s.text = diagnostic;
	s.dn = matched;
	return s;
}

Step reference_step(const std::string &uri)
{
	Step s{};
	s.kind = Step::reference;
	s.text = uri;
	return s;
}

Step raw_step(const std::string &bytes)
{
	Step s{};
	s.kind = Step::raw;
	s.text = bytes;
	return s;
}

Step pause_step(int ms)
{
	Step s{};
	s.kind = Step::pause;
	s.ms = ms;
	return s;
}

Step close_step()
{
	Step s{};
	s.kind = Step::close;
	return s;
}

Step reset_step()
{
	Step s{};
	s.kind = Step::reset;
	return s;
}

Step notice_step(int code)
{
	Step s{};
	s.kind = Step::notice;
	s.code = code;
	// The diagnostic is fixed; raw_step carries a notice with other words.
	s.text = "server going down";
	return s;
}

// Builds LDAPMessage { msgid, SearchResultEntry { DN, SEQUENCE OF { type, SET OF values } } }.
// Each "[" and "]" pair opens and closes one attribute's value set, and the final format closes
// the attribute list, the entry and the message in that order.
std::string encode_entry(int msgid, const std::string &dn, const Attributes &attrs)
{
	BerElement *ber = ber_alloc_t(LBER_USE_DER);
	struct berval bdn = {dn.size(), const_cast<char *>(dn.data())};

	ber_printf(ber, "{it{O{", msgid, LDAP_RES_SEARCH_ENTRY, &bdn);
	for (const auto &[name, values] : attrs) {
		ber_printf(ber, "{o[", name.data(), (ber_len_t)name.size());
		for (const auto &v : values)
			ber_printf(ber, "o", v.data(), (ber_len_t)v.size());
		ber_printf(ber, "]N}");
	}
	ber_printf(ber, "}N}N}");
	return flatten(ber);
}

// The tag chooses which response this LDAPResult answers; serve passes LDAP_RES_BIND or
// LDAP_RES_EXTENDED, and play passes LDAP_RES_SEARCH_RESULT.
std::string encode_result(int msgid, unsigned long tag, int code, const std::string &diagnostic,
    const std::string &matched)
{
	BerElement *ber = ber_alloc_t(LBER_USE_DER);

	ber_printf(ber, "{it{eoo}N}", msgid, (ber_tag_t)tag, code, matched.data(),
	    (ber_len_t)matched.size(), diagnostic.data(), (ber_len_t)diagnostic.size());
	return flatten(ber);
}

static std::string encode_reference(int msgid, const std::string &uri)
{
	BerElement *ber = ber_alloc_t(LBER_USE_DER);

	ber_printf(ber, "{it{s}N}", msgid, LDAP_RES_SEARCH_REFERENCE, uri.c_str());
	return flatten(ber);
}

// Message ID 0 marks an unsolicited notification. The matched DN is empty, and the responseName
// carries the notice-of-disconnection OID under its context tag.
static std::string encode_notice(int code, const std::string &diagnostic)
{
	BerElement *ber = ber_alloc_t(LBER_USE_DER);

	ber_printf(ber, "{it{essts}N}", 0, LDAP_RES_EXTENDED, code, "", diagnostic.c_str(),
	    LDAP_TAG_EXOP_RES_OID, LDAP_NOTICE_OF_DISCONNECTION);
	return flatten(ber);
}

Peer::Peer()
{
	// The zeroed address leaves port 0, so the kernel picks a free port, which getsockname reads
	// back into port_. Any failed step throws, and the thread starts only once the port is known.
	struct sockaddr_in addr = {};
	socklen_t alen = sizeof(addr);
	int one = 1;

	listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (listen_fd_ < 0 || ::bind(listen_fd_, (struct sockaddr *)&addr, sizeof(addr)) != 0 ||
	    ::listen(listen_fd_, 16) != 0 ||
	    getsockname(listen_fd_, (struct sockaddr *)&addr, &alen) != 0)
		throw std::runtime_error("peer: cannot listen on 127.0.0.1");
	port_ = ntohs(addr.sin_port);
	thread_ = std::thread(&Peer::serve_loop, this);
}

Peer::~Peer()
{
	{
		// Setting released_ too lets a bind held in hold mode go, so serve can end. The shutdown
		// makes the blocked accept4 fail, and serve_loop then sees stopping_ and returns. The join
		// comes before the close so the thread never accepts on a closed descriptor.
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
		released_ = true;
	}
	changed_.notify_all();
	::shutdown(listen_fd_, SHUT_RDWR);
	thread_.join();
	::close(listen_fd_);
}

void Peer::script(const std::vector<Step> &search, BindMode mode, int bind_code,
    int bind_pause_ms)
{
	// Clears the history and the bind words, and resets released_ and bind_seen_, so the next
	// connection waits for a new release and wait_bind waits for a new bind.
	std::lock_guard<std::mutex> lock(mutex_);
	search_ = search;
	mode_ = mode;
	bind_code_ = bind_code;
	bind_pause_ms_ = bind_pause_ms;
	bind_diagnostic_.clear();
	bind_matched_.clear();
	history_.clear();
	released_ = false;
	bind_seen_ = false;
}

void Peer::bind_words(const std::string &diagnostic, const std::string &matched)
{
	std::lock_guard<std::mutex> lock(mutex_);
	bind_diagnostic_ = diagnostic;
	bind_matched_ = matched;
}

void Peer::release()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		released_ = true;
	}
	changed_.notify_all();
}

bool Peer::wait_bind(int timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
	    [this] { return bind_seen_; });
}

std::vector<Request> Peer::requests()
{
	std::unique_lock<std::mutex> lock(mutex_);
	// Waits up to 10 seconds for the connection being served to end, then returns a copy of
	// whatever has been recorded. If no connection was ever accepted, serving_ is already false
	// and the wait returns at once.
	changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !serving_; });
	return requests_;
}

std::vector<std::vector<Request>> Peer::history()
{
	std::unique_lock<std::mutex> lock(mutex_);
	changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !serving_; });
	return history_;
}

int Peer::connections()
{
	std::unique_lock<std::mutex> lock(mutex_);
	changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !serving_; });
	return connections_;
}

void Peer::serve_loop()
{
	for (;;) {
		// A failed accept while not stopping is retried.
		int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0) {
			std::lock_guard<std::mutex> lock(mutex_);
			if (stopping_)
				return;
			continue;
		}
		{
			std::lock_guard<std::mutex> lock(mutex_);
			// Setting serving_ under the lock before serve runs makes requests(), history() and
			// connections() wait for this connection. Clearing requests_ here makes requests()
			// report the last connection alone.
			serving_ = true;
			requests_.clear();
		}
		// Small replies go out at once, not held back for Nagle.
		int one = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		serve(fd);
		{
			std::lock_guard<std::mutex> lock(mutex_);
			serving_ = false;
			connections_++;
			history_.push_back(requests_);
		}
		changed_.notify_all();
	}
}

// Waits until the client closes its end, or the peer stops.
static void drain_until_closed(int fd, std::mutex &mutex, bool &stopping)
{
	char buf[512];

	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		// The 50 ms poll bounds how long the peer's shutdown waits on a client that never closes.
		// Data that arrives is read and dropped; a read of 0 (close) or an error ends the wait.
		int n = ::poll(&p, 1, 50);
		{
			std::lock_guard<std::mutex> lock(mutex);
			if (stopping)
				return;
		}
		if (n > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0)
			return;
	}
}

// Resets the connection on fd at once.  liblber's close of the Sockbuf
// would end it first (shutdown), a close the client would meet before the
// reset: the socket goes now, and fd stands for /dev/null until then.
static void reset_now(int fd)
{
	// Zero linger makes the socket's close send RST. Because fd now names /dev/null, the Sockbuf's
	// later close does not touch another descriptor. If /dev/null cannot be opened, the socket
	// stays until the Sockbuf closes it, still with the hard linger.
	struct linger hard = {1, 0};
	int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

	setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
	if (null >= 0) {
		::dup2(null, fd);
		::close(null);
	}
}

// Closes fd: the Sockbuf owns it once it is attached.
void Peer::serve(int fd)
{
	Sockbuf *sb = ber_sockbuf_alloc();

	// The TCP I/O layer reads the descriptor from &fd when it is attached. ber_get_next then reads
	// one whole message per turn; anything but a complete LDAPMessage ends the loop, as does end
	// of file.
	ber_sockbuf_add_io(sb, &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, (void *)&fd);
	for (;;) {
		BerElement *ber = ber_alloc_t(0);
		ber_len_t len;
		if (ber_get_next(sb, &len, ber) != LDAP_TAG_MESSAGE) {
			ber_free(ber, 1);
			break;
		}
		Request req = decode(ber);
		ber_free(ber, 1);
		// The lock is taken to record the request and copy the bind settings. The reply is sent
		// after unlocking, so script() and the test's waiters are not blocked by a pause or a slow
		// send.
		std::unique_lock<std::mutex> lock(mutex_);
		requests_.push_back(req);
		if (req.op == LDAP_REQ_BIND) {
			bind_seen_ = true;
			changed_.notify_all();
			BindMode mode = mode_;
			int code = bind_code_, pause_ms = bind_pause_ms_;
			std::string diagnostic = bind_diagnostic_, matched = bind_matched_;
			// Close mode breaks with no reply, and ber_sockbuf_free closes the connection.
			if (mode == BindMode::close)
				break;
			if (mode == BindMode::silent) {
				lock.unlock();
				drain_until_closed(fd, mutex_, stopping_);
				break;
			}
			if (mode == BindMode::hold)
				changed_.wait(lock, [this] { return released_; });
			lock.unlock();
			if (pause_ms > 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
			if (!send_all(fd, encode_result(req.msgid, LDAP_RES_BIND, code, diagnostic, matched)))
				break;
			if (mode == BindMode::reset) {
				reset_now(fd);
				break;
			}
		} else if (req.op == LDAP_REQ_EXTENDED) {
			// StartTLS, or any other: this peer speaks plain LDAP only.
			lock.unlock();
			if (!send_all(fd, encode_result(req.msgid, LDAP_RES_EXTENDED,
			        LDAP_PROTOCOL_ERROR, "unsupported extended operation")))
				break;
		} else if (req.op == LDAP_REQ_SEARCH) {
			lock.unlock();
			// Every reply in the script carries the search's message ID. After play returns, the
			// loop reads the next request; after a close or reset step, that read fails and the
			// connection ends.
			play(fd, req.msgid);
		} else if (req.op == LDAP_REQ_UNBIND || !req.decoded) {
			// An unbind, or a request that failed to decode, ends the connection.
			break;
		}
	}
	ber_sockbuf_free(sb);
}

void Peer::play(int fd, int msgid)
{
	std::vector<Step> steps;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// The script is copied so a script() call during playback cannot change the steps being
		// sent.
		steps = search_;
	}
	for (const Step &s : steps) {
		bool sent = true;
		switch (s.kind) {
		case Step::entry: {
			std::string bytes = encode_entry(msgid, s.dn, s.attrs);
			// The entry is encoded once and sent repeat times, stopping at the first failed send.
			for (int i = 0; sent && i < s.repeat; i++)
				sent = send_all(fd, bytes);
			break;
		}
		case Step::reference:
			sent = send_all(fd, encode_reference(msgid, s.text));
			break;
		case Step::result:
			sent = send_all(fd, encode_result(msgid, LDAP_RES_SEARCH_RESULT, s.code, s.text, s.dn));
			break;
		case Step::raw:
			sent = send_all(fd, s.text);
			break;
		case Step::notice:
			sent = send_all(fd, encode_notice(s.code, s.text));
			break;
		case Step::pause:
			std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
			break;
		case Step::close:
			::shutdown(fd, SHUT_RDWR);
			return;
		case Step::reset:
			reset_now(fd);
			return;
		}
		if (!sent)
			return;
	}
}
