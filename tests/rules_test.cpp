// SPDX-License-Identifier: ISC
// The rules of the failure reports as functions: made-up facts of one
// connection in, its cause out, one table per rule, without a server or a
// TLS library.  Every phrase a rule can say stands in some row here, so
// that a changed word, fact or row turns a table red.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/libldap_lines.h"
#include "diagnosis/report.h"
#include "diagnosis/rules.h"
#include "diagnosis/tls.h"

namespace {

// The fixed clock the rules are given through World's settings; certificates made by cert() are
// valid from now - 1000 to now + 1000, so only rows that move a date see a date fault.
const time_t now = 1769860800;	// 2026-01-31 12:00:00 UTC
// Before now: used as the end date of expired certificates, client certificates and stapled
// answers.
const time_t expired_at = 1609459199;	// 2020-12-31 23:59:59 UTC
// After now: used as the start date of certificates that are not yet valid.
const time_t future = 4070908800;	// 2099-01-01 00:00:00 UTC
// The prefix of every cause given for a failed TLS handshake in these tables.
const std::string failed = "TLS handshake failed : ";

// Passes the bytes together with their count, so names and values with zero bytes inside reach the
// record whole.
void set_text(fact_text *t, const std::string &text)
{
	fact_set(t, text.data(), text.size());
}

// Libraries that compare names otherwise than by their text.
int names_alike_in_any_case(const cert_facts *crt, const cert_facts *issuer)
{
	// Lengths are compared first, so strncasecmp only compares names of equal length; "CN=Issuing"
	// and "CN=issuing" are alike.
	return crt->issuer.bv.bv_len == issuer->subject.bv.bv_len &&
	       strncasecmp(crt->issuer.bv.bv_val, issuer->subject.bv.bv_val, crt->issuer.bv.bv_len) == 0;
}

int names_never_alike(const cert_facts *, const cert_facts *)
{
	// Never alike, even for identical texts, so a row can show that the tool asks the comparator
	// instead of comparing the text itself.
	return 0;
}

// One connection's record, the settings and the evidence, all made up.
struct World {
	// The connection is freed by connection_free when World ends. owned is declared before c, so
	// it is initialised first and c gets a live pointer.
	std::unique_ptr<connection, void (*)(connection *)> owned{connection_new(), connection_free};
	connection *c = owned.get();
	// Zero-initialised; the constructor and each row set only the fields they use.
	settings s{};
	evidence e{};

	World()
	{
		// -1 stands for no alert received; rows that have the server send one overwrite it.
		c->handshake.alert = -1;
		s.now = now;
		// The defaults are a demanded server certificate and an allowed subjectAltName, so a
		// verification fault is told unless a row relaxes reqcert, and a CN is accepted unless a
		// row raises reqsan.
		s.reqcert = LDAP_OPT_X_TLS_DEMAND;
		s.reqsan = LDAP_OPT_X_TLS_ALLOW;
		e.alert_name = "";
		snprintf(c->session.host, sizeof(c->session.host), "ldap.example.test");
	}
	~World()
	{
		// requested_cas and the twins are filled through text_add and set_text by some rows and
		// must be freed here.
		text_free(&e.requested_cas);
		for (fact_text &twin : e.twins)
			fact_free(&twin);
	}
	// Copying is deleted because a copy would free the same connection and texts a second time.
	World(const World &) = delete;
	World &operator=(const World &) = delete;
	// How the library compares an issuer's name with a CA's subject; null for by text.
	issuer_name_match same_name = nullptr;
	// The row's facts are complete when this runs: the sent issuers are worked out first, with the
	// comparator the row chose, and then cause_of reads the connection, settings and evidence
	// together.
	std::string cause(const char *request = "bind")
	{
		text out = TEXT_EMPTY;
		cert_sent_issuers(&c->tls, same_name, e.sent_issuers);
		cause_of(c, &s, &e, request, &out);
		// The text is copied into a std::string before text_free releases the buffer.
		std::string said = text_of(&out);
		text_free(&out);
		return said;
	}
	void tls() { c->session.tls = 1; }
	// A finished handshake is TLS plus Finished messages in both directions; rows then add what
	// happened after it.
	void done()
	{
		tls();
		c->handshake.finished_sent = c->handshake.finished_received = 1;
	}
	// The line is copied as data through "%s" and cut to the buffer's size; log("") clears what an
	// earlier call left.
	void log(const std::string &line) { snprintf(c->session.log, sizeof(c->session.log), "%s", line.c_str()); }
	// What came in answer to the last request; before TLS the wire's own bytes too.
	void head(const std::string &bytes, bool above_tls = false)
	{
		// Before TLS the reply's bytes are also the first bytes on the wire; above TLS they are
		// only the decrypted reply.
		if (!above_tls) {
			memcpy(c->wire.head, bytes.data(), bytes.size());
			// head_length and received both become the byte count, so a row that claims more bytes
			// arrived must set received after this call.
			c->wire.head_length = c->wire.received = bytes.size();
		}
		memcpy(c->wire.reply_head, bytes.data(), bytes.size());
		c->wire.reply_head_length = c->wire.reply_received = bytes.size();
	}
	// Whole messages of the answer, and the bytes that came of the next.
	void messages(unsigned int whole, size_t rest = 0)
	{
		// Each whole message is counted as 100 bytes: messages(2, 7) gives reply_received 207.
		c->wire.reply_messages = whole;
		c->wire.reply_rest = rest;
		c->wire.reply_received = 100 * whole + rest;
	}
	void file(enum file_use use, const char *path, enum file_form form = FORM_NONE)
	{
		// form defaults to FORM_NONE, for which the rules add nothing about the file.
		s.files[use].path = path;
		s.files[use].form = form;
	}
	// A certificate of the connection; its dates valid now unless told.
	int cert(const std::string &subject, const std::string &issuer, bool self_signed = false)
	{
		// The certificate array is allocated on the first call only; each call appends the next
		// index, so a row's certificates get 0, 1, 2 in the order they are made, and a row must
		// make fewer than RECORD_CERTS.
		if (c->tls.certs == nullptr)
			c->tls.certs = (cert_facts *)calloc(RECORD_CERTS, sizeof(cert_facts));
		int at = (int)c->tls.cert_count++;
		cert_facts *f = &c->tls.certs[at];
		set_text(&f->subject, subject);
		set_text(&f->issuer, issuer);
		f->self_signed = self_signed;
		f->not_before_time = now - 1000;
		f->not_after_time = now + 1000;
		// A default signature algorithm, so only the row that writes a weak one into this field
		// gets an insecure-signature cause.
		snprintf(f->signature, sizeof(f->signature), "RSA-SHA256");
		return at;
	}
	// Appends the certificate to the chain the server sent; a certificate that is made but never
	// passed here counts as not sent.
	void sent(int cert) { c->tls.chain[c->tls.chain_length++] = cert; }
	// Each path step also marks the verification as failed and the session as TLS, since a path
	// fault only arises in a handshake. The pointer returned lets a row fill in the library's
	// words; depth and issuer default to -1, for unknown.
	path_step *step(int cert, unsigned int faults, int depth = -1, int issuer = -1)
	{
		path_step *p = &c->tls.steps[c->tls.step_count++];
		p->cert = cert;
		p->issuer = issuer;
		p->faults = faults;
		p->depth = depth;
		c->tls.verify_failed = 1;
		tls();
		return p;
	}
	// The configured client certificate: its dates, and der_after as the written end date.
	void client(time_t not_before, time_t not_after, const char *der_after = "")
	{
		s.has_client = 1;
		s.client.not_before_time = not_before;
		s.client.not_after_time = not_after;
		snprintf(s.client.not_after, sizeof(s.client.not_after), "%s", der_after);
	}
	// Appends a certificate name of the given kind; the names and their kinds share one counter,
	// so they stay paired.
	void name(int cert, int kind, const std::string &bytes)
	{
		cert_facts *f = &c->tls.certs[cert];
		set_text(&f->names[f->name_count], bytes);
		f->name_kinds[f->name_count++] = kind;
	}
};

// One case of a rule: set builds the facts on a fresh World, cause is the expected text, and
// request names the request the end came after.
struct Row {
	const char *name;
	std::function<void(World &)> set;
	std::string cause;
	const char *request = "bind";
};

// Each row gets its own World, so no fact leaks into the next row; EXPECT rather than ASSERT lets
// every row run and report.
void run_table(const std::vector<Row> &rows)
{
	for (const Row &r : rows) {
		World w;
		r.set(w);
		EXPECT_EQ(w.cause(r.request), r.cause) << r.name;
	}
}

// Taken from the C library, so the expected text matches what strerror gives the tool.
const std::string timed_out = strerror(ETIMEDOUT);
// The phrase used whenever the server asked for a client certificate and none is configured.
const std::string none = "none is configured (LDAPTLS_CERT, LDAPTLS_KEY)";

// How a connection ended, and after what: before TLS, in the handshake, after it.
TEST(Rules, HowAConnectionEnded)
{
	// An empty record gives an empty cause. A read's ECONNRESET is told as a reset, while a
	// write's EPIPE is told as a close. A named delay comes from ended_ms - request_ms, in whole
	// seconds: 3500 - 1000 = 2500 gives "2 s after", while 1999 - 1000 = 999 names no delay at
	// all.
	run_table({
	    {"nothing seen", [](World &) {}, ""},
	    {"closed", [](World &w) { w.c->wire.closed = 1; }, "the server closed the connection after the bind request"},
	    // A read's ECONNRESET is the server's reset; a write's EPIPE, the kernel's reset after its close.
	    {"reset", [](World &w) { w.c->wire.read_error = ECONNRESET; },
	        "the server reset the connection after the StartTLS request", "StartTLS"},
	    {"write's reset", [](World &w) { w.c->wire.write_error = EPIPE; },
	        "the server closed the connection after the bind request"},
	    {"reset after the close", [](World &w) { w.c->wire.closed = 1; w.c->wire.write_error = EPIPE; },
	        "the server closed the connection after the bind request"},
	    {"reset before the request went", [](World &w) {
	        // The write failed and request_failed is set, so the request never left: the reset is
	        // told as before it, not after.
	        w.c->wire.write_error = ECONNRESET; w.c->wire.request_failed = 1; },
	        "the server reset the connection before the bind request"},
	    {"reset partway", [](World &w) { w.head(std::string("\x30\x0c\x02\x01\x01", 5)); w.c->wire.read_error = ECONNRESET; },
	        "the server reset the connection partway through its answer to the bind request"},
	    {"late", [](World &w) { w.c->wire.closed = 1; w.c->wire.request_ms = 1000; w.c->wire.ended_ms = 3500; },
	        "the server closed the connection 2 s after the bind request"},
	    {"just in time", [](World &w) { w.c->wire.closed = 1; w.c->wire.request_ms = 1000; w.c->wire.ended_ms = 1999; },
	        "the server closed the connection after the bind request"},
	    {"broke", [](World &w) { w.c->wire.read_error = ETIMEDOUT; }, timed_out + " after the bind request"},
	    {"not LDAP, closed", [](World &w) { w.head("HTTP/1.1 400"); w.c->wire.closed = 1; },
	        "the answer to the bind request is not LDAP, then the server closed the connection"},
	    {"not LDAP, open", [](World &w) { w.head("HTTP/1.1 400"); }, "the answer to the bind request is not LDAP"},
	    {"not LDAP, broke", [](World &w) { w.head("HTTP"); w.c->wire.read_error = ETIMEDOUT; },
	        "the answer to the bind request is not LDAP"},
	    // Whether the first message is whole is counted, not judged from what was kept.
	    {"more than kept, not LDAP", [](World &w) { w.head("HTTP"); w.c->wire.reply_received = 600; w.c->wire.closed = 1; },
	        "the answer to the bind request is not LDAP, then the server closed the connection"},
	    {"more than kept, cut", [](World &w) {
	        // The head keeps 11 + 501 = 512 bytes.
	        w.head(std::string("\x30\x82\x03\xe8\x02\x01\x02\x64\x82\x03\xe1", 11) + std::string(501, 'a'));
	        // This must come after head(), which set reply_received to 512; raising it to 700 says
	        // more arrived than was kept.
	        w.c->wire.reply_received = 700; w.c->wire.closed = 1; },
	        "the server closed the connection partway through its answer to the search request", "search"},
	    {"more than kept, whole", [](World &w) { w.head("HTTP"); w.messages(1); w.c->wire.closed = 1; },
	        "the server sent 1 message in answer to the search request, then it closed the connection", "search"},
	    {"cut, closed", [](World &w) { w.head(std::string("\x30\x0c\x02\x01\x01", 5)); w.c->wire.closed = 1; },
	        "the server closed the connection partway through its answer to the bind request"},
	    {"cut in its length", [](World &w) { w.head(std::string("\x30\x82\x01", 3)); w.c->wire.closed = 1; },
	        "the server closed the connection partway through its answer to the bind request"},
	    {"cut, broke", [](World &w) { w.head(std::string("\x30\x0c\x02\x01\x01", 5)); w.c->wire.read_error = ETIMEDOUT; },
	        timed_out + " after the bind request"},
	    {"whole, closed", [](World &w) { w.head(std::string("\x30\x05\x02\x01\x01\x61\x00", 7)); w.c->wire.closed = 1; },
	        "the server closed the connection after the bind request"},
	    {"in the handshake", [](World &w) { w.tls(); w.c->wire.closed = 1; },
	        "the server closed the connection during the TLS handshake"},
	    {"broke in the handshake", [](World &w) { w.tls(); w.c->wire.read_error = ETIMEDOUT; },
	        "the server broke the connection (" + timed_out + ") during the TLS handshake"},
	    {"asked in the handshake", [](World &w) { w.tls(); w.c->wire.closed = 1; w.c->handshake.certificate_requested = 1; },
	        failed + "the server asked for a client certificate, " + none + ", then it closed the connection"},
	    {"reset in the handshake", [](World &w) { w.tls(); w.c->wire.read_error = ECONNRESET; },
	        "the server reset the connection during the TLS handshake"},
	    {"after the handshake", [](World &w) { w.done(); w.c->wire.closed = 1; },
	        "the server closed the connection right after the TLS handshake"},
	    // Over TLS, a request that went after the handshake is what the end came after.
	    {"after the request over TLS", [](World &w) { w.done(); w.c->wire.closed = 1; w.c->wire.request_ms = 10;
	        // Only 2 ms separate request and end, so no delay is named; the row "late after the
	        // handshake" has 3010 - 10 = 3000 ms, told as "3 s after".
	        w.c->wire.ended_ms = 12; }, "the server closed the connection after the bind request"},
	    {"reset after the request over TLS", [](World &w) { w.done(); w.c->wire.read_error = ECONNRESET;
	        // With request_ms set, a request went after the handshake, so the reset is told after
	        // that request and not after the handshake.
	        w.c->wire.request_ms = 10; }, "the server reset the connection after the bind request"},
	    {"close_notify after the request", [](World &w) { w.done(); w.c->wire.tls_closed = 1; w.c->wire.request_ms = 10; },
	        "the server ended the TLS session after the bind request"},
	    {"reset before the first request over TLS", [](World &w) { w.done(); w.c->wire.write_error = ECONNRESET;
	        // request_failed without request_ms: the first request over TLS never went out, so the
	        // end is placed right after the handshake; the next row adds request_ms and gets
	        // "before the search request".
	        w.c->wire.request_failed = 1; }, "the server reset the connection right after the TLS handshake"},
	    {"reset before a later request over TLS", [](World &w) { w.done(); w.c->wire.write_error = ECONNRESET;
	        w.c->wire.request_failed = 1; w.c->wire.request_ms = 10; },
	        "the server reset the connection before the search request", "search"},
	    {"close_notify", [](World &w) { w.done(); w.c->wire.tls_closed = 1; },
	        "the server ended the TLS session right after the TLS handshake"},
	    {"late after the handshake", [](World &w) { w.done(); w.c->wire.closed = 1; w.c->wire.request_ms = 10; w.c->wire.ended_ms = 3010; },
	        "the server closed the connection 3 s after the bind request"},
	    {"broke after the handshake", [](World &w) { w.done(); w.c->wire.read_error = ETIMEDOUT; },
	        "the server broke the connection (" + timed_out + ") right after the TLS handshake"},
	    {"answer not LDAP", [](World &w) { w.done(); w.head("HTTP/1.1", true); w.c->wire.closed = 1; },
	        "the answer to the bind request is not LDAP, then the server closed the connection"},
	    {"answer not LDAP, broke", [](World &w) { w.done(); w.head("HTTP/1.1", true); w.c->wire.read_error = ETIMEDOUT; },
	        "the answer to the bind request is not LDAP, then the server broke the connection (" + timed_out + ")"},
	    {"answer cut", [](World &w) { w.done(); w.head(std::string("\x30\x0c\x02\x01", 4), true); w.c->wire.tls_closed = 1; },
	        "the server ended the TLS session partway through its answer to the bind request"},
	    // The search's answer: the messages that came whole, the bytes of the next, how it ended.
	    {"search, nothing came", [](World &w) { w.c->wire.closed = 1; },
	        "the server closed the connection after the search request", "search"},
	    {"search, a message", [](World &w) { w.messages(1); w.c->wire.closed = 1; },
	        "the server sent 1 message in answer to the search request, then it closed the connection", "search"},
	    {"search, messages and part of the next, reset", [](World &w) { w.messages(2, 7); w.c->wire.read_error = ECONNRESET; },
	        "the server sent 2 messages in answer to the search request and 7 bytes of the next, then it reset the "
	        "connection", "search"},
	    {"search, a byte of the next, broke", [](World &w) { w.messages(1, 1); w.c->wire.read_error = ETIMEDOUT; },
	        "the server sent 1 message in answer to the search request and 1 byte of the next, then it broke the "
	        "connection (" + timed_out + ")", "search"},
	    {"search over TLS, close_notify", [](World &w) { w.done(); w.messages(1, 20); w.c->wire.tls_closed = 1; },
	        "the server sent 1 message in answer to the search request and 20 bytes of the next, then it ended the TLS "
	        "session", "search"},
	    {"search over TLS, reset at once", [](World &w) { w.done(); w.c->wire.read_error = ECONNRESET;
	        // A reset with nothing received after the search request is told as after that
	        // request, over TLS as over plain LDAP.
	        w.c->wire.request_ms = 10; }, "the server reset the connection after the search request", "search"},
	    {"search over TLS, its first message cut", [](World &w) { w.done(); w.c->wire.request_ms = 10;
	        // The head is set above TLS only, so the wire's own bytes stay empty and only the
	        // decrypted reply judges the cut.
	        w.head(std::string("\x30\x82\x01\xb2\x02\x01\x02\x64", 8), true); w.c->wire.closed = 1; },
	        "the server closed the connection partway through its answer to the search request", "search"},
	    {"messages, asked for a certificate", [](World &w) { w.done(); w.messages(1); w.c->wire.closed = 1;
	        // Whole messages of the answer came, so the earlier certificate request is not
	        // mentioned at all.
	        w.c->handshake.certificate_requested = 1; },
	        "the server sent 1 message in answer to the search request, then it closed the connection", "search"},
	    {"asked, sent an expired one", [](World &w) {
	        // Both answered and sent are set, and a client certificate is configured with dates
	        // that ended before now, so the cause names its file and end date.
	        w.done(); w.c->wire.closed = 1; w.c->handshake.certificate_requested = 1;
	        w.c->handshake.certificate_answered = w.c->handshake.certificate_sent = 1;
	        w.file(USE_CERTIFICATE, "/me.pem"); w.client(expired_at - 100, expired_at, "2020-12-31 23:59:59 UTC"); },
	        "the server asked for a client certificate, was sent /me.pem, which expired on 2020-12-31 23:59:59 UTC, "
	        "then it closed the connection right after the TLS handshake"},
	    {"asked, sent one not yet valid", [](World &w) {
	        // A client certificate whose validity starts in the future is told by its start date
	        // instead.
	        w.done(); w.c->wire.closed = 1; w.c->handshake.certificate_requested = 1;
	        w.c->handshake.certificate_answered = w.c->handshake.certificate_sent = 1;
	        w.file(USE_CERTIFICATE, "/me.pem"); w.client(future, future + 10); },
	        "the server asked for a client certificate, was sent /me.pem, which is not valid before 2099-01-01 00:00:00 UTC, "
	        "then it closed the connection right after the TLS handshake"},
	    {"asked, none sent of its CAs", [](World &w) {
	        // The client answered but sent no certificate although one is configured; the CAs the
	        // server named go in parentheses, each as the row added it.
	        w.done(); w.c->wire.closed = 1; w.c->handshake.certificate_requested = 1;
	        w.c->handshake.certificate_answered = 1; w.file(USE_CERTIFICATE, "/me.pem");
	        text_add(&w.e.requested_cas, "\"CN=Root\""); },
	        "the server asked for a client certificate, none was sent, though /me.pem is configured (the server takes "
	        "certificates from \"CN=Root\"), then it closed the connection right after the TLS handshake"},
	    {"asked, none sent, no CAs named", [](World &w) {
	        // With no CAs named by the server, the parenthesis is left out.
	        w.done(); w.c->wire.closed = 1; w.c->handshake.certificate_requested = 1;
	        w.c->handshake.certificate_answered = 1; w.file(USE_CERTIFICATE, "/me.pem"); },
	        "the server asked for a client certificate, none was sent, though /me.pem is configured, then it closed "
	        "the connection right after the TLS handshake"},
	    {"asked, nothing known of ours", [](World &w) {
	        // The request was seen but no answer to it, so all that is told is that the server
	        // asked.
	        w.done(); w.c->wire.closed = 1; w.c->handshake.certificate_requested = 1; w.file(USE_CERTIFICATE, "/me.pem"); },
	        "the server asked for a client certificate, then it closed the connection right after the TLS handshake"},
	    {"plain LDAP where TLS belongs", [](World &w) {
	        // A TLS start that failed against bytes which are plain LDAP is told as "no TLS on
	        // that port".
	        w.tls(); w.c->session.tls_failed = 1; w.head(std::string("\x30\x05\x02\x01\x01\x61\x00", 7)); },
	        "no TLS on that port : the server answered in plain LDAP"},
	    {"after the StartTLS answer", [](World &w) {
	        // tls_from 7 is the length of the bytes before "HTTP", so those leading bytes do not
	        // produce the plain-LDAP cause of the row before; the library's words are told
	        // instead.
	        w.tls(); w.c->session.tls_failed = 1; w.head(std::string("\x30\x05\x02\x01\x01\x78\x00" "HTTP", 11));
	        w.c->session.tls_from = 7; snprintf(w.c->session.tls_words, sizeof(w.c->session.tls_words), "bad record"); },
	        failed + "bad record"},
	    {"the library's words", [](World &w) {
	        // With no bytes kept at all, the cause is the library's own words after the handshake
	        // prefix.
	        w.tls(); w.c->session.tls_failed = 1; snprintf(w.c->session.tls_words, sizeof(w.c->session.tls_words), "wrong version number"); },
	        failed + "wrong version number"},
	});
}

// A wait that the user's bound ended, and what came while it lasted.
TEST(Rules, WaitsABoundEnded)
{
	// Sets up a wait for an answer that the two-second bound ended: bytes is the total that
	// arrived and messages the whole messages among them. Rows override the fields the lambda
	// sets.
	auto answer = [](World &w, int tls, size_t bytes, int messages) {
		// answer_wait_ended marks this connection's wait as the one the bound ended; the row that
		// clears it gets no cause.
		w.e.answer_wait_ended = 1;
		w.e.wait.stage = WAIT_ANSWER;
		w.e.wait.seconds = 2;
		w.e.wait.tls = tls;
		w.e.wait.bytes = bytes;
		// By default all bytes came in a single arrival; the byte-at-a-time row sets 5 arrivals
		// whose largest was 1 byte.
		w.e.wait.arrivals = bytes > 0;
		w.e.wait.largest = bytes;
		w.e.wait.messages = messages;
	};
	// The shared middle of the texts that tell what arrived before the bound; wait.seconds 2 gives
	// "within 2 s".
	const std::string late = " request did not come within 2 s (LDAPTIMEOUT) : ";
	// Whole messages come before bytes: 3 messages are told as "then nothing more". A partly
	// received message after whole ones, as in "a record begun" with 2 messages, is told as "the
	// next message" of the answer.
	run_table({
	    {"the handshake", [](World &w) { w.tls(); w.c->session.bound_hit = 1; w.s.network_timeout_s = 2; w.c->wire.closed = 1; },
	        "the TLS handshake did not end within 2 s (LDAPNETWORK_TIMEOUT)"},
	    {"the handshake, before its setup", [](World &w) { w.c->session.bound_hit = 1; w.s.network_timeout_s = 1;
	        // This row never calls tls(): bound_hit with a TLS setup line in the log is still told
	        // as a handshake that did not end within the bound.
	        w.log("TLS: could not set cipher list X\n"); },
	        "the TLS handshake did not end within 1 s (LDAPNETWORK_TIMEOUT)"},
	    {"nothing came", [answer](World &w) { answer(w, 0, 0, 0); },
	        "the server accepted the connection and did not answer the bind request within 2 s (LDAPTIMEOUT)"},
	    {"not the last connection", [answer](World &w) { answer(w, 0, 0, 0); w.e.answer_wait_ended = 0; }, ""},
	    {"records of nothing", [answer](World &w) { answer(w, 1, 100, 0); w.e.wait.records = 2; },
	        "the server accepted the connection, finished the TLS handshake and did not answer the search request within "
	        "2 s (LDAPTIMEOUT) : 100 bytes arrived in 2 TLS records, with nothing of an answer", "search"},
	    {"messages, then nothing", [answer](World &w) { answer(w, 0, 0, 3); },
	        "the server sent 3 messages in answer to the search request, then nothing more within 2 s (LDAPTIMEOUT)", "search"},
	    {"one message, then nothing", [answer](World &w) { answer(w, 0, 0, 1); },
	        "the server sent 1 message in answer to the search request, then nothing more within 2 s (LDAPTIMEOUT)", "search"},
	    {"a byte at a time", [answer](World &w) { answer(w, 0, 5, 0); w.e.wait.arrivals = 5; w.e.wait.largest = 1; },
	        "the answer to the bind" + late + "5 bytes arrived a byte at a time"},
	    {"a byte", [answer](World &w) { answer(w, 0, 1, 0); }, "the answer to the bind" + late + "1 byte arrived"},
	    {"a record begun", [answer](World &w) { answer(w, 1, 1, 2); w.e.wait.records = 1; w.e.wait.header_length = 1; },
	        "the next message of the answer to the search" + late + "1 byte of one TLS record arrived", "search"},
	    {"more of a record", [answer](World &w) { answer(w, 1, 3, 0); w.e.wait.record_left = 9; },
	        "the answer to the bind" + late + "3 more bytes of a TLS record arrived"},
	    {"records, the last cut", [answer](World &w) { answer(w, 1, 40, 0); w.e.wait.records = 3; w.e.wait.header_length = 2; },
	        "the answer to the bind" + late + "40 bytes arrived in 3 TLS records, the last of them not whole"},
	    {"a record of an answer", [answer](World &w) { answer(w, 1, 50, 0); w.e.wait.records = 1; w.e.wait.answer_bytes = 7; },
	        "the answer to the bind" + late + "50 bytes arrived in 1 TLS record, with 7 bytes of an answer"},
	    {"records of an answer", [answer](World &w) { answer(w, 1, 90, 0); w.e.wait.records = 2; w.e.wait.answer_bytes = 1; },
	        "the answer to the bind" + late + "90 bytes arrived in 2 TLS records, with 1 byte of an answer"},
	});
}

// Passed as libldap's result to at(), it sets tried to 0.
const int not_tried = -2;	// libldap's own connect is not known

// An address as libldap met it (an errno, LOOK_SILENT or not_tried) and as the look met it after.
address_seen at(const char *name, int libldap, int later, long long waited_ms = 0, const char *source = nullptr)
{
	// tried is whether libldap's own result is known; error stays 0 when it is not. later is what
	// the look met, and waited_ms how long libldap waited.
	address_seen a{};
	snprintf(a.name, sizeof(a.name), "%s", name);
	a.tried = libldap != not_tried;
	a.error = a.tried ? libldap : 0;
	a.waited_ms = waited_ms;
	a.later = later;
	a.unbound_source = source;
	return a;
}

// What libldap met at a host's addresses, and what the look, later, adds.
TEST(Rules, HostsLibldapCouldNotConnectTo)
{
	// LOOK_SILENT marks an address that gave no answer, whether to libldap or to the look.
	const int silent = LOOK_SILENT, refused_e = ECONNREFUSED;
	const std::string refused = strerror(ECONNREFUSED), unreachable = strerror(ENETUNREACH),
	                  unbindable = std::string(strerror(EADDRNOTAVAIL)) + " (source address 192.0.2.9)",
	                  reset = "the server accepted the connection and reset it at once";
	// One text when every address met the same error; otherwise each cause is followed by its
	// address in parentheses. What the later try met is added only where it differs, and a reset
	// at once overrides a later connect.
	const struct {
		const char *name;
		std::vector<address_seen> seen;
		int bound_s;	// LDAPNETWORK_TIMEOUT, or 0
		std::string cause;
	} rows[] = {
	    {"the look agrees: one text", {at("127.0.0.1", refused_e, refused_e), at("::1", refused_e, refused_e)}, 0,
	        refused},
	    {"errors each with its address", {at("127.0.0.1", refused_e, refused_e), at("::1", ENETUNREACH, ENETUNREACH)},
	        0, refused + " (127.0.0.1), " + unreachable + " (::1)"},
	    {"the look connects later", {at("127.0.0.1", refused_e, 0)}, 0, refused + " (a later try connects)"},
	    {"one address connects later", {at("127.0.0.1", refused_e, refused_e), at("::1", refused_e, 0)}, 0,
	        refused + " (127.0.0.1), " + refused + " (::1; a later try connects)"},
	    {"the look differs", {at("127.0.0.1", refused_e, ENETUNREACH)}, 0,
	        refused + " (a later try : " + unreachable + ")"},
	    {"the look meets silence", {at("127.0.0.1", refused_e, silent)}, 0, refused + " (a later try : no answer)"},
	    {"libldap met silence, the look a refusal", {at("127.0.0.1", silent, refused_e, 1000)}, 1,
	        "no answer within 1 s (LDAPNETWORK_TIMEOUT) (a later try : " + refused + ")"},
	    {"a path that is no socket", {[&] { address_seen a = at("/etc", refused_e, refused_e); a.not_socket = "a directory";
	        // The lambda is called at once, so a field that at() does not set can be added to the
	        // row's only address.
	        return a; }()}, 0, refused + " (a later try : a directory, not a socket)"},
	    {"libldap made no connect: the bind that fails", {at("127.0.0.1", not_tried, EADDRNOTAVAIL, 0, "192.0.2.9")},
	        0, unbindable},
	    {"a bind that fails later", {at("127.0.0.1", refused_e, EADDRNOTAVAIL, 0, "192.0.2.9")}, 0,
	        refused + " (a later try : " + unbindable + ")"},
	    {"libldap's connect unknown: the look's alone, as later", {at("127.0.0.1", not_tried, refused_e)}, 0,
	        "a later try : " + refused},
	    {"unknown, and it connects later", {at("127.0.0.1", not_tried, 0)}, 0, "a later try connects"},
	    // A reset is of a connection the server accepted: the later try that connects agrees.
	    {"reset at once", {at("127.0.0.1", ECONNRESET, 0)}, 0, reset},
	    {"reset beside a refusal", {at("::1", refused_e, refused_e), at("127.0.0.1", ECONNRESET, 0)}, 0,
	        refused + " (::1), " + reset + " (127.0.0.1)"},
	    {"silent for the bound", {at("127.0.0.1", silent, silent, 1000)}, 1, "no answer within 1 s (LDAPNETWORK_TIMEOUT)"},
	    {"silent a tick short of it", {at("127.0.0.1", silent, silent, 1995)}, 2,
	        "no answer within 2 s (LDAPNETWORK_TIMEOUT)"},
	    {"silent, libldap's wait short of the bound", {at("127.0.0.1", silent, silent, 300)}, 1, "no answer"},
	    {"silent twice, the bound each", {at("127.0.0.1", silent, silent, 1000), at("::1", silent, silent, 1001)}, 1,
	        "no answer within 1 s (LDAPNETWORK_TIMEOUT)"},
	    {"the system's end of a connect", {at("127.0.0.1", silent, silent, 134600)}, 0, "no answer within 134 s"},
	    {"silent beside a refusal", {at("::1", refused_e, refused_e), at("127.0.0.1", silent, silent, 131000)}, 0,
	        refused + " (::1), no answer within 131 s (127.0.0.1)"},
	};
	// bound_s becomes seconds and milliseconds: 2 gives 2000 ms. A wait of 1995 ms under a 2 s
	// bound still counts as the bound, while 300 ms under 1 s is a plain "no answer". With no
	// bound, 134600 ms is told as whole seconds cut down: 134 s.
	for (const auto &r : rows) {
		settings s{};
		s.network_bounded = r.bound_s > 0;
		s.network_timeout_s = r.bound_s;
		s.network_timeout_ms = r.bound_s * 1000;
		text out = TEXT_EMPTY;
		// look_cause takes the addresses as a pointer and a count.
		look_cause(r.seen.data(), (int)r.seen.size(), &s, &out);
		EXPECT_EQ(text_of(&out), r.cause) << r.name;
		text_free(&out);
	}
}

// Sixteen hosts are told at most, and those past them libldap tried are counted.
TEST(Rules, ReportCountsTheHostsPastThoseTold)
{
	// sixteen is MAX_HOSTS copies of one host's cause joined with "; ", the form report_join uses
	// between hosts.
	const std::string refused = "127.0.0.1:389 : Connection refused", sixteen = [&] {
		std::string all;
		for (int i = 0; i < MAX_HOSTS; i++)
			all += (i > 0 ? "; " : "") + refused;
		return all;
	}();
	const struct {
		const char *name;
		int told, left;	// hosts with a cause, hosts past them
		std::string report;
	} rows[] = {
	    {"none past", MAX_HOSTS, 0, sixteen},
	    {"one past", MAX_HOSTS, 1, sixteen + "; 1 more host...(cut)"},
	    {"many past", MAX_HOSTS, 40, sixteen + "; 40 more hosts...(cut)"},
	    {"nothing told, nothing counted", 0, 3, ""},
	};
	// Every slot holds a host and a port, but only the first told ones have a cause. left is the
	// number of hosts past the slots: 1 gives "1 more host", 40 gives "40 more hosts", and with
	// nothing told no count is given at all.
	for (const auto &r : rows) {
		tried hosts[MAX_HOSTS] = {};
		for (int i = 0; i < MAX_HOSTS; i++) {
			hosts[i].host = "127.0.0.1";
			hosts[i].port = 389;
			hosts[i].cause = TEXT_EMPTY;
			if (i < r.told)
				text_add(&hosts[i].cause, "%s", strerror(ECONNREFUSED));
		}
		// A buffer of REPORT_SIZE for report_join to write into.
		char message[REPORT_SIZE] = "";
		report_join(hosts, MAX_HOSTS, r.left, message, sizeof(message));
		EXPECT_EQ(message, r.report) << r.name;
		// Empty causes are freed as well.
		for (auto &h : hosts)
			text_free(&h.cause);
	}
}

// How each host is named in the report: an address, a v6 address in brackets, a socket's path, libldap's default socket.
TEST(Rules, ReportNamesEachHostAsLibldapDid)
{
	const struct {
		const char *host;
		int port, local;
		std::string report;
	} rows[] = {
	    {"ldap.example.test", 389, 0, "ldap.example.test:389 : x"},
	    {"::1", 636, 0, "[::1]:636 : x"},
	    {"/run/slapd/ldapi", 0, 1, "/run/slapd/ldapi : x"},
	    {"", 0, 1, "ldapi:// : x"},
	};
	for (const auto &r : rows) {
		tried host = {};
		host.host = r.host;
		host.port = r.port;
		host.local = r.local;
		host.cause = TEXT_EMPTY;
		text_add(&host.cause, "x");
		char message[REPORT_SIZE] = "";
		report_join(&host, 1, 0, message, sizeof(message));
		EXPECT_EQ(message, r.report) << r.host;
		text_free(&host.cause);
	}
}

// A hint after the server's words, only where the facts name the fix.
TEST(Rules, HintsAfterARefusedBind)
{
	// The hint for a server that requires TLS, telling the two ways to get it.
	const std::string tls = "the server requires TLS : use ldaps:// or the x-starttls extension "
	                        "(ldap://host/????x-starttls)";
	// The hint for a password that was sent with an empty DN.
	const std::string no_dn = "no bind DN was given (-b) : the password went with an empty DN";
	const struct {
		const char *name;
		refusal facts;	// code, protected, DN given, password given
		std::string hint;
	} rows[] = {
	    {"TLS required, none", {LDAP_CONFIDENTIALITY_REQUIRED, 0, 1, 1}, tls},
	    {"TLS required, anonymous", {LDAP_CONFIDENTIALITY_REQUIRED, 0, 0, 0}, tls},
	    {"more than its TLS required", {LDAP_CONFIDENTIALITY_REQUIRED, 1, 1, 1}, ""},
	    {"a password without a DN", {LDAP_INVALID_CREDENTIALS, 0, 0, 1}, no_dn},
	    {"the same over TLS", {LDAP_INVALID_CREDENTIALS, 1, 0, 1}, no_dn},
	    {"inappropriate, without a DN", {LDAP_INAPPROPRIATE_AUTH, 0, 0, 1}, no_dn},
	    {"a wrong password", {LDAP_INVALID_CREDENTIALS, 0, 1, 1}, ""},
	    {"anonymous refused", {LDAP_INAPPROPRIATE_AUTH, 0, 0, 0}, ""},
	    {"a DN without a password", {LDAP_UNWILLING_TO_PERFORM, 0, 1, 0}, ""},
	    {"unwilling, without a DN", {LDAP_UNWILLING_TO_PERFORM, 0, 0, 1}, ""},
	};
	// No hint comes back as null, compared as "". The TLS hint needs an unprotected connection.
	// The DN hint needs a password without a DN, under invalid credentials or inappropriate
	// authentication, even over TLS. A server that is unwilling gets no hint.
	for (const auto &r : rows) {
		const char *hint = refusal_hint(&r.facts);
		EXPECT_EQ(hint != nullptr ? hint : "", r.hint) << r.name;
	}
}

// The server's alert, and what it says of a client certificate.
TEST(Rules, AlertsOfTheServer)
{
	// Sets up a handshake in which the server requested a client certificate and the client
	// answered, sending one or not, with /me.pem configured and the alert named "X".
	auto asked = [](World &w, int alert, bool sent) {
		w.tls();
		w.c->handshake.alert = alert;
		w.c->handshake.certificate_requested = 1;
		w.c->handshake.certificate_answered = 1;
		w.c->handshake.certificate_sent = sent;
		w.file(USE_CERTIFICATE, "/me.pem");
		w.e.alert_name = "X";
	};
	// A cause follows the handshake prefix when the alert came during the handshake, and "right
	// after the TLS handshake" when it came after. Alert 116 names the demand for a client
	// certificate only where a request was seen.
	std::vector<Row> rows = {
	    {"in the handshake", [](World &w) { w.tls(); w.c->handshake.alert = 70; w.e.alert_name = "protocol version"; },
	        failed + "the server sent the alert \"protocol version\""},
	    {"after it", [](World &w) { w.done(); w.c->handshake.alert = 48; w.e.alert_name = "unknown CA"; },
	        "the server sent the alert \"unknown CA\" right after the TLS handshake"},
	    {"required, none configured", [](World &w) { w.done(); w.c->handshake.alert = 116; w.c->handshake.certificate_requested = 1; },
	        "the server demands a client certificate and " + none + " right after the TLS handshake"},
	    {"required, not asked", [](World &w) { w.done(); w.c->handshake.alert = 116; w.e.alert_name = "X"; },
	        "the server sent the alert \"X\" right after the TLS handshake"},
	    {"handshake failure, none sent", [asked](World &w) { asked(w, 40, false); },
	        failed + "the server demands a client certificate and none was sent, though /me.pem is configured"},
	    {"refused, none sent", [asked](World &w) { asked(w, 42, false); },
	        failed + "the server asked for a client certificate, none was sent, though /me.pem is configured, then it "
	        "sent the alert \"X\""},
	    {"handshake failure, one sent", [asked](World &w) { asked(w, 40, true); }, failed + "the server sent the alert \"X\""},
	    {"not asked", [asked](World &w) { asked(w, 48, true); w.c->handshake.certificate_requested = 0; },
	        failed + "the server sent the alert \"X\""},
	    {"refused an expired one", [asked](World &w) { asked(w, 45, true); w.client(1, expired_at); },
	        failed + "the server refused the client certificate /me.pem, which expired on 2020-12-31 23:59:59 UTC "
	        "with the alert \"X\""},
	};
	// With a certificate sent, each of these alerts is told as a refusal of that certificate.
	for (int alert : {42, 43, 44, 45, 46, 48, 49, 116})
		rows.push_back({"refused", [asked, alert](World &w) { asked(w, alert, true); },
		    failed + "the server refused the client certificate /me.pem with the alert \"X\""});
	// With a certificate sent, these alerts are told only by their names.
	for (int alert : {41, 47, 50, 115, 117})
		rows.push_back({"no refusal of a certificate", [asked, alert](World &w) { asked(w, alert, true); },
		    failed + "the server sent the alert \"X\""});
	// The rows were built as a vector so the loops above could add to them before the table runs.
	run_table(rows);
}

// The trust source as the rows below configure it, with /ca.pem as the CA file.
const std::string trusted = "(trusted CAs : /ca.pem)";

// The faults the library found on the path it verified, and the stapled answer's.
TEST(Rules, FaultsOfThePath)
{
	// The server's certificate, issued by CN=Issuing, is sent, and /ca.pem is configured as the CA
	// file; the lambda returns its index so rows can add steps.
	auto leaf = [](World &w) { int at = w.cert("CN=ldap1", "CN=Issuing"); w.sent(at); w.file(USE_CA_FILE, "/ca.pem"); return at; };
	run_table({
	    {"self-signed", [](World &w) { int at = w.cert("CN=ldap1", "CN=ldap1", true); w.sent(at);
	        // A certificate that issued itself, with its issuer unknown at depth 0, is told as
	        // self-signed and not trusted.
	        w.file(USE_CA_FILE, "/ca.pem"); w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "certificate \"CN=ldap1\" is self-signed and not trusted " + trusted},
	    {"an untrusted root", [leaf](World &w) { leaf(w); int root = w.cert("CN=Root", "CN=Root", true);
	        // The root is made but never sent, and its step is at depth 2, so the chain is told as
	        // ending in an untrusted CA.
	        w.step(root, FAULT_ISSUER_UNKNOWN, 2); },
	        failed + "the chain ends in the CA \"CN=Root\", which is not trusted " + trusted},
	    {"issuer not found", [leaf](World &w) { w.step(leaf(w), FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "issuer \"CN=Issuing\" is neither sent by the server nor trusted " + trusted},
	    {"issuer sent", [leaf](World &w) { int at = leaf(w); w.sent(w.cert("CN=Issuing", "CN=Root"));
	        // Once a certificate with the issuer's name is sent, the cause says the server sent
	        // the issuer and only trust is lacking.
	        w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "issuer \"CN=Issuing\" is sent by the server but not trusted " + trusted},
	    {"issuer sent, another key's", [leaf](World &w) { int at = leaf(w), ca = w.cert("CN=Issuing", "CN=Root");
	        // The names match but the key ids differ, so the sent CA is not counted as the issuer.
	        w.sent(ca); set_text(&w.c->tls.certs[at].authority_key_id, "one"); set_text(&w.c->tls.certs[ca].subject_key_id, "two");
	        w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "issuer \"CN=Issuing\" is neither sent by the server nor trusted " + trusted},
	    {"issuer sent, its own key's", [leaf](World &w) { int at = leaf(w), ca = w.cert("CN=Issuing", "CN=Root");
	        // Matching key ids as well as names: the sent CA is counted as the issuer.
	        w.sent(ca); set_text(&w.c->tls.certs[at].authority_key_id, "one"); set_text(&w.c->tls.certs[ca].subject_key_id, "one");
	        w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "issuer \"CN=Issuing\" is sent by the server but not trusted " + trusted},
	    {"issuer sent, named in another case", [leaf](World &w) { int at = leaf(w), ca = w.cert("CN=issuing", "CN=Root");
	        // The sent CA's name differs in case only, and the comparator the row chose counts it
	        // as the issuer.
	        w.sent(ca); w.same_name = names_alike_in_any_case; w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "issuer \"CN=Issuing\" is sent by the server but not trusted " + trusted},
	    {"issuer sent, named alike in text only", [leaf](World &w) { int at = leaf(w), ca = w.cert("CN=Issuing", "CN=Root");
	        // Identical texts, but the comparator says never, so the sent CA is not counted.
	        w.sent(ca); w.same_name = names_never_alike; w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "issuer \"CN=Issuing\" is neither sent by the server nor trusted " + trusted},
	    {"issuer sent, self-signed", [leaf](World &w) { int at = leaf(w); w.sent(w.cert("CN=Issuing", "CN=Issuing", true));
	        // A sent issuer that signed itself ends the chain, and the cause names it as the
	        // untrusted CA.
	        w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "the chain ends in the CA \"CN=Issuing\", which is not trusted " + trusted},
	    {"a trusted twin", [leaf](World &w) { w.step(leaf(w), FAULT_ISSUER_UNKNOWN, 0); set_text(&w.e.twins[0], "CN=Issuing"); },
	        failed + "certificate is not signed by the key of the trusted CA \"CN=Issuing\", which bears its issuer's "
	        "name " + trusted},
	    {"a twin, the library's words", [leaf](World &w) { leaf(w); int ca = w.cert("CN=Issuing", "CN=Root");
	        // A trusted CA that bears the issuer's name but whose key did not sign; the step is on
	        // the sent CA at depth 1, so the cause calls it a CA certificate.
	        w.sent(ca); w.step(ca, FAULT_OTHER, 1); set_text(&w.e.twins[0], "CN=Root"); },
	        failed + "CA certificate \"CN=Issuing\" is not signed by the key of the trusted CA \"CN=Root\", which bears "
	        "its issuer's name " + trusted},
	    // A certificate that names the trusted CA's key as its issuer's: a
	    // signature that fails with it is spoilt, not another key's.
	    {"a twin whose key it names, the library's words", [leaf](World &w) { leaf(w); int ca = w.cert("CN=Issuing", "CN=Root");
	        // step returns the new step, so its words are written before the next statement; with
	        // twin_key_named set, those words are told instead of the twin.
	        w.sent(ca); snprintf(w.step(ca, FAULT_OTHER, 1)->words, 160, "The signature in the certificate is invalid");
	        set_text(&w.e.twins[0], "CN=Root"); w.e.twin_key_named[0] = 1; },
	        failed + "CA certificate \"CN=Issuing\" : The signature in the certificate is invalid"},
	    {"a twin whose key it names, no issuer", [leaf](World &w) { w.step(leaf(w), FAULT_ISSUER_UNKNOWN, 0);
	        // A twin whose key the certificate names, but with the issuer unknown: the twin is
	        // dropped and the plain unknown-issuer cause remains.
	        set_text(&w.e.twins[0], "CN=Issuing"); w.e.twin_key_named[0] = 1; },
	        failed + "issuer \"CN=Issuing\" is neither sent by the server nor trusted " + trusted},
	    {"the library's words", [leaf](World &w) { leaf(w); int ca = w.cert("CN=Root", "CN=Root");
	        // A step at depth 2 on a self-signed certificate is called the trusted CA.
	        snprintf(w.step(ca, FAULT_OTHER, 2)->words, 160, "invalid CA certificate"); },
	        failed + "the trusted CA \"CN=Root\" : invalid CA certificate"},
	    {"words of one unread", [leaf](World &w) { leaf(w); snprintf(w.step(-1, FAULT_OTHER, 3)->words, 160, "bad"); },
	        failed + "a certificate : bad"},
	    {"expired, and its issuer", [leaf](World &w) { int at = leaf(w), ca = w.cert("CN=Issuing", "CN=Root");
	        w.sent(ca); w.c->tls.certs[at].not_after_time = expired_at; w.c->tls.certs[ca].not_after_time = expired_at;
	        // The CA's written end date is what the cause prints, although its time is expired_at;
	        // the leaf has no written date and is printed from its time.
	        snprintf(w.c->tls.certs[ca].not_after, 32, "1969-06-30 00:00:00 UTC"); w.step(at, FAULT_EXPIRED, 0, ca); },
	        failed + "certificate expired on 2020-12-31 23:59:59 UTC, CA certificate \"CN=Issuing\" expired on "
	        "1969-06-30 00:00:00 UTC"},
	    {"not yet valid", [leaf](World &w) { int at = leaf(w); w.c->tls.certs[at].not_before_time = future;
	        // Only the start date moves, so only the not-yet-valid fault is told.
	        w.step(at, FAULT_NOT_YET_VALID, 0); },
	        failed + "certificate not valid before 2099-01-01 00:00:00 UTC"},
	    // Dates the wrong way round are both at once: only what the library said is told.
	    {"inverted dates, not yet valid said", [leaf](World &w) { int at = leaf(w); w.c->tls.certs[at].not_before_time = future;
	        // Dates in the wrong order: only the fault this step carries is told, here the start
	        // date.
	        w.c->tls.certs[at].not_after_time = expired_at; w.step(at, FAULT_NOT_YET_VALID, 0); },
	        failed + "certificate not valid before 2099-01-01 00:00:00 UTC"},
	    {"inverted dates, expired said", [leaf](World &w) { int at = leaf(w); w.c->tls.certs[at].not_before_time = future;
	        w.c->tls.certs[at].not_after_time = expired_at; w.step(at, FAULT_EXPIRED, 0); },
	        failed + "certificate expired on 2020-12-31 23:59:59 UTC"},
	    {"a trusted CA expired", [leaf](World &w) { int at = leaf(w), ca = w.cert("CN=Root", "CN=Root", true);
	        // The same fault on the same trusted CA in two steps is told once.
	        w.c->tls.certs[ca].not_after_time = expired_at; w.step(at, FAULT_EXPIRED, -1, ca); w.step(at, FAULT_EXPIRED, -1, ca); },
	        failed + "the trusted CA \"CN=Root\" expired on 2020-12-31 23:59:59 UTC"},
	    {"weak", [leaf](World &w) { int at = leaf(w); snprintf(w.c->tls.certs[at].signature, 64, "RSA-SHA1");
	        // The algorithm named is the certificate's own signature field.
	        w.step(at, FAULT_INSECURE, 0); },
	        failed + "certificate is signed with RSA-SHA1, which is not secure"},
	    {"taken all the same", [leaf](World &w) { w.step(leaf(w), FAULT_ISSUER_UNKNOWN, 0); w.s.reqcert = LDAP_OPT_X_TLS_ALLOW; }, ""},
	    {"never checked", [leaf](World &w) { w.step(leaf(w), FAULT_ISSUER_UNKNOWN, 0); w.s.reqcert = LDAP_OPT_X_TLS_NEVER; }, ""},
	    {"tried", [leaf](World &w) { w.step(leaf(w), FAULT_ISSUER_UNKNOWN, 0); w.s.reqcert = LDAP_OPT_X_TLS_TRY; },
	        failed + "issuer \"CN=Issuing\" is neither sent by the server nor trusted " + trusted},
	    {"revoked, by its staple", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1;
	        // No path step is added: verify_failed is set directly, so only the stapled answer's
	        // fault is told, with its revocation date.
	        w.c->tls.ocsp.faults = OCSP_REVOKED; w.c->tls.ocsp.revoked_at = 1748779200; },
	        failed + "certificate was revoked on 2025-06-01 12:00:00 UTC, says the OCSP answer the server stapled"},
	    {"a staple out of date", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1;
	        // The date told is the staple's next_update.
	        w.c->tls.ocsp.faults = OCSP_OUT_OF_DATE; w.c->tls.ocsp.next_update = expired_at; },
	        failed + "the OCSP answer the server stapled is out of date : its next update was due on 2020-12-31 23:59:59 UTC"},
	    {"a staple of another", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1;
	        w.c->tls.ocsp.faults = OCSP_OTHER_CERTIFICATE; },
	        failed + "the OCSP answer the server stapled is for another certificate"},
	    {"a staple's signer", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1; w.c->tls.ocsp.faults = OCSP_SIGNER; },
	        failed + "the OCSP answer the server stapled is signed by a responder the TLS library does not take"},
	    {"no staple", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1; w.c->tls.ocsp.faults = OCSP_MISSING; },
	        failed + "certificate demands a stapled OCSP answer (TLS feature status_request), and the server stapled none"},
	    {"a staple in the library's words", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1;
	        // OCSP_OTHER tells the staple's own words after "certificate :".
	        w.c->tls.ocsp.faults = OCSP_OTHER; snprintf(w.c->tls.ocsp.words, 160, "odd"); },
	        failed + "certificate : odd"},
	    {"every fault of a staple", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1;
	        // With every flag set, each fault is told once, in a fixed order, joined by ", ".
	        w.c->tls.ocsp.faults = OCSP_OUT_OF_DATE | OCSP_OTHER_CERTIFICATE | OCSP_SIGNER | OCSP_MISSING | OCSP_OTHER;
	        w.c->tls.ocsp.next_update = expired_at; snprintf(w.c->tls.ocsp.words, 160, "odd"); },
	        failed + "the OCSP answer the server stapled is out of date : its next update was due on 2020-12-31 23:59:59 "
	        "UTC, the OCSP answer the server stapled is for another certificate, the OCSP answer the server stapled is "
	        "signed by a responder the TLS library does not take, certificate demands a stapled OCSP answer (TLS "
	        "feature status_request), and the server stapled none, certificate : odd"},
	    {"the path's words and the staple's alike", [leaf](World &w) { int at = leaf(w);
	        // Identical words from the path and from the staple are both told, since they come
	        // from two different sources.
	        snprintf(w.step(at, FAULT_OTHER, 0)->words, 160, "odd"); w.c->tls.ocsp.faults = OCSP_OTHER;
	        snprintf(w.c->tls.ocsp.words, 160, "odd"); },
	        failed + "certificate : odd, certificate : odd"},
	    {"a responder named", [leaf](World &w) { leaf(w); w.tls(); w.c->tls.verify_failed = 1;
	        // The responder's name is quoted where one is known; OCSP_OTHER with no words adds
	        // nothing.
	        w.c->tls.ocsp.faults = OCSP_SIGNER | OCSP_OTHER; set_text(&w.c->tls.ocsp.responder, "CN=Responder"); },
	        failed + "the OCSP answer the server stapled is signed by \"CN=Responder\", a responder the TLS library does "
	        "not take"},
	});
}

// A chain the library could not verify at all, and what of it is why, where its parts show it.
TEST(Rules, VerificationsTheLibraryCouldNotMake)
{
	// The cause when the library could not verify the chain, with its words in parentheses.
	const std::string unverified = failed + "the TLS library could not verify the chain (Error in the certificate)";
	// Every row starts from TLS with the library's words, 3 certificates sent and none unread; the
	// pointer lets a row add facts.
	auto call = [](World &w, const char *words) {
		w.tls();
		unverified_facts *u = &w.c->tls.unverified;
		snprintf(u->words, sizeof(u->words), "%s", words);
		u->sent = 3;
		u->unread = -1;
		return u;
	};
	// Marks the certificate at index at as the one the library could not read, with its subject
	// and version 3.
	auto unread = [call](World &w, int at) {
		unverified_facts *u = call(w, "Error in the certificate");
		u->unread = at;
		set_text(&u->subject, "CN=Issuing");
		u->version = 3;
		return u;
	};
	run_table({
	    {"more sent than it verifies", [call](World &w) { unverified_facts *u = call(w, "Some constraint limits were reached");
	        // 19 sent against a most of 16: the count is told only when more were sent than the
	        // library verifies.
	        u->sent = 19; u->most = 16; },
	        failed + "the TLS library could not verify the chain (Some constraint limits were reached) : the server sent 19 "
	        "certificates, and it verifies at most 16"},
	    {"a limit, the chain within it", [call](World &w) { call(w, "Some constraint limits were reached"); },
	        failed + "the TLS library could not verify the chain (Some constraint limits were reached)"},
	    {"its words alone", [call](World &w) { call(w, "Error in the certificate"); }, unverified},
	    {"a version 2 CA with extensions", [unread](World &w) { unverified_facts *u = unread(w, 1); u->version = 2; u->extensions = 1; },
	        unverified + " : it cannot read CA certificate \"CN=Issuing\", which is of version 2 and holds extensions (only "
	        "version 3 has them)"},
	    {"a version 2 CA without", [unread](World &w) { unread(w, 1)->version = 2; },
	        unverified + " : it cannot read CA certificate \"CN=Issuing\""},
	    {"a version 3 CA with extensions", [unread](World &w) { unread(w, 2)->extensions = 1; },
	        unverified + " : it cannot read CA certificate \"CN=Issuing\""},
	    {"its own, algorithms apart", [unread](World &w) { unverified_facts *u = unread(w, 0);
	        // Index 0 is the server's own certificate, told without a name; the two signature
	        // algorithms differ, so both are told.
	        snprintf(u->outer, 64, "ECDSA-SHA384"); snprintf(u->inner, 64, "ECDSA-SHA256"); },
	        unverified + " : it cannot read certificate, whose signature's algorithm is ECDSA-SHA384 outside its signed part "
	        "and ECDSA-SHA256 within"},
	    {"algorithms alike", [unread](World &w) { unverified_facts *u = unread(w, 1);
	        // Alike algorithms add nothing, and index 1 is told as a CA certificate with its
	        // subject.
	        snprintf(u->outer, 64, "RSA-SHA256"); snprintf(u->inner, 64, "RSA-SHA256"); },
	        unverified + " : it cannot read CA certificate \"CN=Issuing\""},
	    {"taken all the same", [call](World &w) { call(w, "Error in the certificate"); w.s.reqcert = LDAP_OPT_X_TLS_ALLOW; }, ""},
	    {"never checked", [call](World &w) { call(w, "Error in the certificate"); w.s.reqcert = LDAP_OPT_X_TLS_NEVER; }, ""},
	});
}

// A fault the library told on a certificate that its issuer holds, or that
// the library placed on neither, and the insecure part it named.
TEST(Rules, FaultsOnTheCertificateThatHoldsThem)
{
	// The library's words for an issuer that may not issue.
	const std::string not_ca = "The certificate issuer is not a CA";
	// The leaf (index 0) and the CA (index 1) are sent; the root (index 2) is made but not sent,
	// so it is judged as the trusted CA. Rows use 1 and 2 as these indices.
	auto chain = [](World &w) { int leaf = w.cert("CN=ldap1", "CN=Issuing"), ca = w.cert("CN=Issuing", "CN=Root");
	        w.sent(leaf); w.sent(ca); w.cert("CN=Root", "CN=Root", true); return leaf; };
	run_table({
	    {"the issuing CA's", [&](World &w) { snprintf(w.step(chain(w), FAULT_ISSUERS, 0, 1)->issuer_words, 160, "%s",
	        not_ca.c_str()); },
	        failed + "CA certificate \"CN=Issuing\", the issuer of certificate : " + not_ca},
	    {"the trusted root's", [&](World &w) { chain(w); snprintf(w.step(1, FAULT_ISSUERS, -1, 2)->issuer_words, 160, "%s",
	        not_ca.c_str()); },
	        failed + "the trusted CA \"CN=Root\", the issuer of CA certificate \"CN=Issuing\" : " + not_ca},
	    {"told on two steps, once", [&](World &w) { int leaf = chain(w);
	        // The same issuer words on two steps are told once.
	        snprintf(w.step(leaf, FAULT_ISSUERS, 0, 1)->issuer_words, 160, "odd");
	        snprintf(w.step(leaf, FAULT_ISSUERS, 0, 1)->issuer_words, 160, "odd"); },
	        failed + "CA certificate \"CN=Issuing\", the issuer of certificate : odd"},
	    {"either's", [&](World &w) { snprintf(w.step(chain(w), FAULT_EITHER, 0, 1)->either_words, 160, "constraints"); },
	        failed + "certificate, checked against its issuer CA certificate \"CN=Issuing\" : constraints"},
	    {"its own and its issuer's", [&](World &w) { path_step *p = w.step(chain(w), FAULT_OTHER | FAULT_ISSUERS, 0, 1);
	        // Both flags on one step: the certificate's own words come first, then its issuer's.
	        snprintf(p->words, 160, "own"); snprintf(p->issuer_words, 160, "issuer's"); },
	        failed + "certificate : own, CA certificate \"CN=Issuing\", the issuer of certificate : issuer's"},
	    {"an issuer's key", [&](World &w) { chain(w); w.step(1, FAULT_INSECURE, -1, 2)->insecure = INSECURE_ISSUER_KEY;
	        // The step is on the CA with issuer 2, so the insecure key is told of the trusted
	        // root, in the words written into the root's key_refused.
	        snprintf(w.c->tls.certs[2].key_refused, 80, "The curve is unsupported"); },
	        failed + "the trusted CA \"CN=Root\" has a key the TLS library takes for an insecure algorithm : The curve is "
	        "unsupported"},
	    {"a key below and above, once", [&](World &w) { int leaf = chain(w);
	        // The CA's key is flagged as the leaf's issuer key and again as the CA's own key, yet
	        // it is told once.
	        snprintf(w.c->tls.certs[1].key_refused, 80, "RSA of 768 bits");
	        w.step(leaf, FAULT_INSECURE, 0, 1)->insecure = INSECURE_ISSUER_KEY;
	        w.step(1, FAULT_INSECURE, -1, 2)->insecure = INSECURE_KEY; },
	        failed + "CA certificate \"CN=Issuing\" has a key the TLS library takes for an insecure algorithm : RSA of 768 bits"},
	    // A step whose certificate could not be read: its issuer's fault and a fault of either are told all the same.
	    {"unread, the issuer's", [&](World &w) { chain(w); snprintf(w.step(-1, FAULT_ISSUERS, 0, 1)->issuer_words, 160, "odd"); },
	        failed + "CA certificate \"CN=Issuing\", the issuer of certificate : odd"},
	    {"unread, either's", [&](World &w) { chain(w); snprintf(w.step(-1, FAULT_EITHER, 0, 1)->either_words, 160, "odd"); },
	        failed + "certificate, checked against its issuer CA certificate \"CN=Issuing\" : odd"},
	    // Whose issuer is unknown needs the certificate to name; an issuer out of date does not.
	    {"unread, its issuer unknown", [&](World &w) { chain(w); w.step(-1, FAULT_ISSUER_UNKNOWN, 0); }, ""},
	    {"unread, its issuer expired", [&](World &w) { chain(w); w.c->tls.certs[1].not_after_time = now - 500;
	        // The unread step's issuer is expired, and the date is taken from that issuer's
	        // written end date.
	        snprintf(w.c->tls.certs[1].not_after, 32, "2020-12-31 23:59:59 UTC"); w.step(-1, FAULT_EXPIRED, 0, 1); },
	        failed + "CA certificate \"CN=Issuing\" expired on 2020-12-31 23:59:59 UTC"},
	    // An insecure algorithm is named from the certificate: unread, the path has nothing to say of it.
	    {"unread, insecure", [&](World &w) { chain(w); w.step(-1, FAULT_INSECURE, 0, 1)->insecure = INSECURE_SIGNATURE; }, ""},
	    {"its signature and its key", [&](World &w) { int leaf = chain(w); snprintf(w.c->tls.certs[leaf].signature, 64, "RSA-MD5");
	        // Both insecure parts of one certificate are told, the signature before the key.
	        snprintf(w.c->tls.certs[leaf].key_refused, 80, "RSA of 512 bits");
	        w.step(leaf, FAULT_INSECURE, 0, 1)->insecure = INSECURE_SIGNATURE | INSECURE_KEY; },
	        failed + "certificate is signed with RSA-MD5, which is not secure, certificate has a key the TLS library takes for "
	        "an insecure algorithm : RSA of 512 bits"},
	});
}

// A quote as a cause shows it: in the visible form, and past 500 bytes cut at an escape's edge and marked.
std::string quoted(const std::string &bytes)
{
	// Bytes below 0x20 become four-character escapes such as \x1b; every other byte is kept as it
	// is.
	std::string shown;
	for (unsigned char b : bytes) {
		char escape[8];
		snprintf(escape, sizeof(escape), "\\x%02x", b);
		shown += b < 0x20 ? std::string(escape) : std::string(1, (char)b);
	}
	// keep steps over a whole escape or a single character, and stops before the next step could
	// pass 503 characters, so a cut never splits an escape. "CN=0" followed by 560 escapes keeps 4
	// + 124 * 4 = 500 characters.
	size_t keep = 0;
	while (shown.size() > 503 && keep + 4 <= 503)
		keep += shown[keep] == '\\' ? 4 : 1;
	return shown.size() > 503 ? shown.substr(0, keep) + "...(cut)" : shown;
}

// Long texts and faults alike in words: each cause is whole, whatever its length,
// and a fault is told once for each certificate it is of.
TEST(Rules, LongAndAlikeTextsStayWhole)
{
	run_table({
	    {"six unknown issuers of long names", [](World &w) {
	        w.file(USE_CA_FILE, "/ca.pem");
	        for (int i = 0; i < 6; i++) {
		        // Six issuers with 563-byte names, each different: every cause is quoted and cut
		        // on its own, and all six are told in full.
		        int at = w.cert("CN=leaf" + std::to_string(i), "CN=" + std::to_string(i) + std::string(560, '\x1b'));
		        w.sent(at);
		        // Each step has its own depth.
		        w.step(at, FAULT_ISSUER_UNKNOWN, i);
	        } },
	        [] {
		        // The expected text is built with quoted(), by the same cut rule.
		        std::string all;
		        for (int i = 0; i < 6; i++)
			        all += (i > 0 ? ", " : "") + std::string("issuer \"") +
			            quoted("CN=" + std::to_string(i) + std::string(560, '\x1b')) +
			            "\" is neither sent by the server nor trusted " + trusted;
		        return failed + all;
	        }()},
	    {"eight long names and a final dot", [](World &w) {
	        w.tls();
	        int at = w.cert("CN=ldap1", "CN=CA");
	        w.sent(at);
	        for (int i = 1; i <= 8; i++)
		        w.name(at, NAME_DNS, std::string(540, (char)i));
	        // The checked name ends with a dot; the eight names are the same bytes without it.
	        w.log("TLS: hostname (" + std::string(540, '\x01') + ".) does not match subjectAltName in certificate.\n"); },
	        [] {
		        std::string names;
		        for (int i = 1; i <= 8; i++)
			        names += (i > 1 ? " or " : "") + std::string("DNS:") + quoted(std::string(540, (char)i));
		        // The note about the final dot is added because the name without the dot is among
		        // the certificate's names.
		        return failed + "certificate is for " + names + ", not DNS:" + quoted(std::string(540, '\x01') + ".") +
		               " (libldap compares the name with its final dot; without it, DNS:" +
		               quoted(std::string(540, '\x01')) + " would match)";
	        }()},
	    // Texts are kept whole: two that part only past their 600th byte are two.
	    {"an issuer whose name parts from the sent CA's late", [](World &w) {
	        // The issuer name and the sent CA's subject share 704 bytes and differ only in the
	        // last one; the cause says neither, which shows the full texts are compared.
	        const std::string name = "CN=" + std::string(700, '\x1b');
	        int at = w.cert("CN=ldap1", name + "a"), ca = w.cert(name + "b", "CN=Root");
	        w.file(USE_CA_FILE, "/ca.pem");
	        w.sent(at);
	        w.sent(ca);
	        w.step(at, FAULT_ISSUER_UNKNOWN, 0); },
	        failed + "issuer \"" + quoted("CN=" + std::string(700, '\x1b') + "a") + "\" is neither sent by the server nor " +
	            "trusted " + trusted},
	    {"a long CN that is its DNS name, told once", [](World &w) {
	        w.tls();
	        int at = w.cert("CN=ldap1", "CN=CA");
	        w.sent(at);
	        // The CN equals the DNS name, so the name is told once.
	        w.name(at, NAME_DNS, std::string(700, '\x1b'));
	        set_text(&w.c->tls.certs[at].last_cn, std::string(700, '\x1b'));
	        w.log("TLS: hostname (ldap2) does not match common name in certificate (x).\n"); },
	        failed + "certificate is for DNS:" + quoted(std::string(700, '\x1b')) + ", not DNS:ldap2"},
	    {"an unread CA and the server's own, in the same words", [](World &w) {
	        int at = w.cert("CN=ldap1", "CN=Issuing");
	        w.sent(at);
	        // The same words for an unread certificate and for the server's own are both told, as
	        // "a certificate" and as "certificate".
	        snprintf(w.step(-1, FAULT_OTHER, 1)->words, 160, "unsupported critical extension");
	        snprintf(w.step(at, FAULT_OTHER, 0)->words, 160, "unsupported critical extension"); },
	        failed + "a certificate : unsupported critical extension, certificate : unsupported critical extension"},
	});
}

// Where the trusted CAs came from, and what libldap made of the files.
TEST(Rules, WhereTheTrustCameFrom)
{
	// Each row starts from a sent server certificate with an unknown issuer; the lambda configures
	// no trust of its own.
	auto chain = [](World &w) { int at = w.cert("CN=ldap1", "CN=Issuing"); w.sent(at); w.step(at, FAULT_ISSUER_UNKNOWN, 0); };
	// The shared text up to the parenthesis; each row adds the trust source and what libldap made
	// of it.
	const std::string issuer = failed + "issuer \"CN=Issuing\" is neither sent by the server nor trusted (";
	// A file and a directory are joined with "and". An empty file or directory adds "in which
	// libldap found no certificate" unless its form explains why, and a form such as DER adds
	// nothing when libldap did find certificates.
	run_table({
	    {"the library's defaults", [chain](World &w) { chain(w); snprintf(w.s.default_trust, 512, "the defaults"); },
	        issuer + "trusted CAs : the defaults)"},
	    {"none", [chain](World &w) { chain(w); }, issuer + "no trusted CA is configured : LDAPTLS_CACERT)"},
	    {"an empty file", [chain](World &w) { chain(w); w.file(USE_CA_FILE, "/ca.pem"); w.e.empty_ca_file = 1; },
	        issuer + "trusted CAs : /ca.pem, in which libldap found no certificate)"},
	    {"a file in DER", [chain](World &w) { chain(w); w.file(USE_CA_FILE, "/ca.der", FORM_DER_CERTIFICATE); w.e.empty_ca_file = 1; },
	        issuer + "trusted CAs : /ca.der, which holds a certificate in DER, where libldap reads PEM only)"},
	    {"a file in DER, taken", [chain](World &w) { chain(w); w.file(USE_CA_FILE, "/ca.der", FORM_DER_CERTIFICATE); },
	        issuer + "trusted CAs : /ca.der)"},
	    {"no directory", [chain](World &w) { chain(w); w.file(USE_CA_FILE, "/ca.pem"); w.file(USE_CA_DIR, "/cas", FORM_MISSING); },
	        issuer + "trusted CAs : /ca.pem and /cas, which does not exist)"},
	    {"a directory that is a file", [chain](World &w) { chain(w); w.file(USE_CA_DIR, "/cas", FORM_NOT_DIRECTORY); },
	        issuer + "trusted CAs : /cas, which is not a directory)"},
	    {"an empty directory", [chain](World &w) { chain(w); w.file(USE_CA_DIR, "/cas"); w.e.empty_ca_dir = 1; },
	        issuer + "trusted CAs : /cas, in which libldap found no certificate)"},
	    {"a directory", [chain](World &w) { chain(w); w.file(USE_CA_DIR, "/cas"); }, issuer + "trusted CAs : /cas)"},
	    {"a file in PKCS#7", [chain](World &w) { chain(w); w.file(USE_CA_FILE, "/ca.p7", FORM_PKCS7); w.e.empty_ca_file = 1; },
	        issuer + "trusted CAs : /ca.p7, which is PKCS#7, where libldap reads certificates in PEM only)"},
	    {"a key as the CA file", [chain](World &w) { chain(w); w.file(USE_CA_FILE, "/me.key", FORM_KEY); w.e.empty_ca_file = 1; },
	        issuer + "trusted CAs : /me.key, which holds a private key, not a certificate)"},
	    {"a loop of links", [chain](World &w) { chain(w); w.file(USE_CA_DIR, "/cas", FORM_LOOP); w.e.empty_ca_dir = 1; },
	        issuer + "trusted CAs : /cas, which is a loop of symbolic links)"},
	});
}

// libldap's own words where it could not set TLS up, then what the file is.
TEST(Rules, SettingsLibldapCouldNotUse)
{
	// libldap's line is repeated without its final period and newline, then " : " and what the
	// file is, when the file's form suits the file the line names.
	run_table({
	    {"a CA file that is a directory", [](World &w) { w.file(USE_CA_FILE, "/certs", FORM_DIRECTORY);
	        // A directory given as the CA file: the hint names LDAPTLS_CACERTDIR.
	        w.log("TLS: could not use CA certificate file `/certs': Error while reading file. (-64).\n"); },
	        "TLS: could not use CA certificate file `/certs': Error while reading file. (-64) : /certs, which is a "
	        "directory (LDAPTLS_CACERTDIR names a directory of CAs)"},
	    {"verify locations in DER", [](World &w) { w.file(USE_CA_FILE, "/ca.der", FORM_DER_CERTIFICATE);
	        w.log("TLS: could not load verify locations (file:`/ca.der',dir:`')\n"); },
	        "TLS: could not load verify locations (file:`/ca.der',dir:`') : /ca.der, which holds a certificate in DER, "
	        "where libldap reads PEM only"},
	    {"verify locations, nothing shown", [](World &w) { w.file(USE_CA_FILE, "/ca.pem");
	        // FORM_NONE: the line is told alone, without the file.
	        w.log("TLS: could not load verify locations (file:`/ca.pem',dir:`')\n"); },
	        "TLS: could not load verify locations (file:`/ca.pem',dir:`')"},
	    {"an encrypted key", [](World &w) { w.file(USE_KEY, "/me.key", FORM_ENCRYPTED_KEY);
	        w.log("TLS: could not use key file `/me.key'\n"); },
	        "TLS: could not use key file `/me.key' : /me.key, which holds an encrypted key that needs a passphrase"},
	    {"a private key", [](World &w) { w.file(USE_KEY, "/me.key", FORM_DIRECTORY);
	        // The form of the key file is told after a line that names no file.
	        w.log("TLS: could not use private key: The requested data were not available. (-56)\n"); },
	        "TLS: could not use private key: The requested data were not available. (-56) : /me.key, which is a directory"},
	    {"a key missing", [](World &w) { w.file(USE_KEY, "/me.key", FORM_MISSING); w.log("TLS: could not use key file `/me.key'\n"); },
	        "TLS: could not use key file `/me.key' : /me.key, which does not exist"},
	    // GnuTLS's words name no file: the tool names the one libldap read.
	    {"a client certificate in DER", [](World &w) { w.file(USE_CERTIFICATE, "/me.der", FORM_DER_CERTIFICATE);
	        // The line names no file, so the configured certificate file is named instead.
	        w.log("TLS: could not use certificate: No certificate was found. (-49)\n"); },
	        "TLS: could not use certificate: No certificate was found. (-49) : /me.der, which holds a certificate in DER, "
	        "where libldap reads PEM only"},
	    {"a client certificate in PKCS#12, OpenSSL's words", [](World &w) { w.file(USE_CERTIFICATE, "/me.p12", FORM_PKCS12);
	        w.log("TLS: could not use certificate `/me.p12'.\n"); },
	        "TLS: could not use certificate `/me.p12' : /me.p12, which is PKCS#12, where libldap reads PEM only"},
	    {"a key as the certificate", [](World &w) { w.file(USE_CERTIFICATE, "/me.key", FORM_KEY);
	        w.log("TLS: could not use certificate: No certificate was found. (-49)\n"); },
	        "TLS: could not use certificate: No certificate was found. (-49) : /me.key, which holds a private key, not a "
	        "certificate"},
	    {"a certificate as the key", [](World &w) { w.file(USE_KEY, "/me.pem", FORM_CERTIFICATE);
	        // A certificate where the key belongs is told as such.
	        w.log("TLS: could not use private key: The requested data were not available. (-56)\n"); },
	        "TLS: could not use private key: The requested data were not available. (-56) : /me.pem, which holds a "
	        "certificate, not a private key"},
	    {"a key in DER", [](World &w) { w.file(USE_KEY, "/me.der", FORM_DER_KEY); w.log("TLS: could not use key file `/me.der'\n"); },
	        "TLS: could not use key file `/me.der' : /me.der, which holds a private key in DER, where libldap reads PEM only"},
	    {"an empty certificate file", [](World &w) { w.file(USE_CERTIFICATE, "/me.pem", FORM_EMPTY);
	        w.log("TLS: could not use certificate: No certificate was found. (-49)\n"); },
	        "TLS: could not use certificate: No certificate was found. (-49) : /me.pem, which is empty"},
	    {"an empty key file", [](World &w) { w.file(USE_KEY, "/me.key", FORM_EMPTY); w.log("TLS: could not use key file `/me.key'\n"); },
	        "TLS: could not use key file `/me.key' : /me.key, which is empty"},
	    {"a client certificate in PKCS#7", [](World &w) { w.file(USE_CERTIFICATE, "/me.p7", FORM_PKCS7);
	        w.log("TLS: could not use certificate: No certificate was found. (-49)\n"); },
	        "TLS: could not use certificate: No certificate was found. (-49) : /me.p7, which is PKCS#7, where libldap reads "
	        "certificates in PEM only"},
	    {"a key, nothing shown", [](World &w) { w.file(USE_KEY, "/me.key");
	        // Here a key file with no form is still named after the line; the CA file row with no
	        // form above gets nothing after its line.
	        w.log("TLS: could not use private key: Base64 decoding error. (-34)\n"); },
	        "TLS: could not use private key: Base64 decoding error. (-34) : /me.key"},
	    {"a key not the certificate's", [](World &w) { w.file(USE_CERTIFICATE, "/me.pem"); w.file(USE_KEY, "/me.key");
	        // A pair that does not match names both files, joined by "and".
	        w.log("TLS: could not use certificate with key: The certificate and the given key do not match. (-60)\n"); },
	        "TLS: could not use certificate with key: The certificate and the given key do not match. (-60) : /me.pem and "
	        "/me.key"},
	    {"a key form not of a CA file", [](World &w) { w.file(USE_KEY, "/me.key", FORM_DER_CERTIFICATE);
	        // A certificate's DER form says nothing about a key file, so nothing is added.
	        w.log("TLS: could not use key file `/me.key'\n"); },
	        "TLS: could not use key file `/me.key'"},
	    {"the other file's form", [](World &w) { w.file(USE_CA_FILE, "/ca", FORM_DIRECTORY);
	        // The CA file's form is not told after a line about the key.
	        w.log("TLS: could not use key file `/me.key'\n"); },
	        "TLS: could not use key file `/me.key'"},
	    {"a cipher list", [](World &w) { w.file(USE_CA_FILE, "/ca", FORM_DIRECTORY); w.log("noise\nTLS: could not set cipher list BOGUS.\n"); },
	        "TLS: could not set cipher list BOGUS"},
	    {"one of two", [](World &w) { w.file(USE_CA_FILE, "/ca", FORM_DIRECTORY);
	        // Lines that do not name a file are repeated alone whatever the forms are.
	        w.log("TLS: only one of certfile and keyfile specified\n"); },
	        "TLS: only one of certfile and keyfile specified"},
	    {"opening", [](World &w) { w.file(USE_CA_FILE, "/ca", FORM_DIRECTORY); w.log("TLS: opening something failed\n"); },
	        "TLS: opening something failed"},
	    {"no handle", [](World &w) { w.file(USE_CA_FILE, "/ca", FORM_DIRECTORY); w.log("TLS: can't create ssl handle.\n"); },
	        "TLS: can't create ssl handle"},
	    {"a CRL file's words", [](World &w) { w.c->session.ldaps = 1; w.file(USE_CRL, "/ca.crl");
	        // The CRL file's words are told when TLS was asked for and had not begun; a StartTLS
	        // request or an ldaps session both count as asked.
	        snprintf(w.s.crl_words, 256, "Base64 decoding error"); },
	        "libldap could not use the CRL file /ca.crl (LDAPTLS_CRLFILE) : Base64 decoding error"},
	    {"a CRL file in DER, StartTLS", [](World &w) { w.file(USE_CRL, "/ca.crl", FORM_DER); snprintf(w.s.crl_words, 256, "x"); },
	        "libldap could not use the CRL file /ca.crl (LDAPTLS_CRLFILE), which is in DER, where libldap reads PEM only",
	        "StartTLS"},
	    {"a CRL file, no TLS asked", [](World &w) { w.file(USE_CRL, "/ca.crl"); snprintf(w.s.crl_words, 256, "x"); }, ""},
	    {"a CRL file, TLS begun", [](World &w) { w.c->session.ldaps = 1; w.tls(); w.file(USE_CRL, "/ca.crl");
	        // Once TLS has begun, or when no words were recorded, the CRL file gives no cause.
	        snprintf(w.s.crl_words, 256, "x"); }, ""},
	    {"a CRL file taken", [](World &w) { w.c->session.ldaps = 1; w.file(USE_CRL, "/ca.crl"); }, ""},
	});
}

// libldap's checks once the handshake is done, told from its own lines.
TEST(Rules, LibldapsChecksAfterTheHandshake)
{
	auto server = [](World &w) {
		w.tls();
		int at = w.cert("CN=ldap1", "CN=CA");
		w.sent(at);
		return at;
	};
	auto mismatch = [server](World &w, const char *name, bool cn = false) {
		w.log(std::string("TLS: hostname (") + name + ") does not match " +
		    (cn ? "common name in certificate (x).\n" : "subjectAltName in certificate.\n"));
		return server(w);
	};
	run_table({
	    {"no subjectAltName", [server](World &w) { server(w); w.log("TLS: unable to get subjectAltName\n"); },
	        failed + "certificate has no subjectAltName, which LDAPTLS_REQSAN demands"},
	    {"no CN", [server](World &w) { server(w); w.log("TLS: unable to get common name from peer certificate\n"); },
	        failed + "certificate has no matching subjectAltName and no CN"},
	    {"expired", [server](World &w) { int at = server(w); snprintf(w.c->tls.certs[at].not_after, 32, "2020-12-31 23:59:59 UTC");
	        w.log("TLS: peer certificate is expired\n"); },
	        failed + "certificate expired on 2020-12-31 23:59:59 UTC"},
	    {"not yet active", [server](World &w) { int at = server(w); w.c->tls.certs[at].not_before_time = future;
	        w.log("TLS: peer certificate not yet active\n"); },
	        failed + "certificate not valid before 2099-01-01 00:00:00 UTC"},
	    {"pinned over GnuTLS", [server](World &w) { server(w); w.log("tlsg_session_pinning: public key hash does not match\n"); },
	        failed + "the server's public key does not match LDAPTLS_PEERKEY_HASH"},
	    {"pinned over OpenSSL", [server](World &w) { server(w); w.log("tlso_session_pinning: public key hash does not match\n"); },
	        failed + "the server's public key does not match LDAPTLS_PEERKEY_HASH"},
	    {"another name", [mismatch](World &w) { int at = mismatch(w, "127.0.0.1"); w.name(at, NAME_DNS, "ldap.example.test");
	        w.name(at, NAME_IP, std::string("\x0a\x00\x00\x01", 4)); w.name(at, 0, "mail@example.test");
	        w.name(at, NAME_IP, std::string(16, '\0').replace(15, 1, "\x01")); },
	        failed + "certificate is for DNS:ldap.example.test or IP:10.0.0.1 or IP:::1, not IP:127.0.0.1"},
	    {"its CN, and not twice", [mismatch](World &w) { int at = mismatch(w, "ldap2", true); w.name(at, NAME_DNS, "ldap1");
	        set_text(&w.c->tls.certs[at].last_cn, "ldap1"); },
	        failed + "certificate is for DNS:ldap1, not DNS:ldap2"},
	    {"its CN", [mismatch](World &w) { int at = mismatch(w, "ldap2", true); set_text(&w.c->tls.certs[at].last_cn, "ldap1"); },
	        failed + "certificate is for CN:ldap1, not DNS:ldap2"},
	    {"no names", [mismatch](World &w) { mismatch(w, "ldap2"); }, failed + "certificate is for no DNS name or IP address, not DNS:ldap2"},
	    {"no CN", [mismatch](World &w) { mismatch(w, "ldap2", true); }, failed + "certificate is for no CN, not DNS:ldap2"},
	    {"localhost", [mismatch](World &w) { int at = mismatch(w, "myhost"); w.name(at, NAME_DNS, "other");
	        snprintf(w.c->session.host, 256, "LOCALHOST"); },
	        failed + "certificate is for DNS:other, not DNS:myhost (libldap checks localhost as this machine's own name)"},
	    {"a final dot", [mismatch](World &w) { int at = mismatch(w, "ldap.example.test."); w.name(at, NAME_DNS, "LDAP.example.test"); },
	        failed + "certificate is for DNS:LDAP.example.test, not DNS:ldap.example.test. (libldap compares the name with "
	        "its final dot; without it, DNS:LDAP.example.test would match)"},
	    {"a final dot, a wildcard", [mismatch](World &w) { int at = mismatch(w, "a.example.test."); w.name(at, NAME_DNS, "*.example.test"); },
	        failed + "certificate is for DNS:*.example.test, not DNS:a.example.test. (libldap compares the name with "
	        "its final dot; without it, DNS:*.example.test would match)"},
	    {"a final dot, its CN", [mismatch](World &w) { int at = mismatch(w, "ldap.example.test.", true);
	        set_text(&w.c->tls.certs[at].last_cn, "ldap.example.test"); },
	        failed + "certificate is for CN:ldap.example.test, not DNS:ldap.example.test. (libldap compares the name with "
	        "its final dot; without it, CN:ldap.example.test would match)"},
	    {"two final dots", [mismatch](World &w) { int at = mismatch(w, "ldap.example.test.."); w.name(at, NAME_DNS, "ldap.example.test."); },
	        failed + "certificate is for DNS:ldap.example.test., not DNS:ldap.example.test.."},
	    {"another domain's wildcard", [mismatch](World &w) { int at = mismatch(w, "a.b.example.test."); w.name(at, NAME_DNS, "*.example.test"); },
	        failed + "certificate is for DNS:*.example.test, not DNS:a.b.example.test."},
	    {"a mapped address", [mismatch](World &w) { int at = mismatch(w, "::ffff:10.0.0.1"); w.name(at, NAME_IP, std::string("\x0a\x00\x00\x01", 4)); },
	        failed + "certificate is for IP:10.0.0.1, not IP:::ffff:10.0.0.1 (an IPv4-mapped IPv6 address, which libldap "
	        "compares with IPv6 addresses only, not with IP:10.0.0.1)"},
	    {"a mapped address of another", [mismatch](World &w) { int at = mismatch(w, "::ffff:10.0.0.2"); w.name(at, NAME_IP, std::string("\x0a\x00\x00\x01", 4)); },
	        failed + "certificate is for IP:10.0.0.1, not IP:::ffff:10.0.0.2"},
	    {"a CN, subjectAltNames demanded", [mismatch](World &w) { int at = mismatch(w, "ldap1"); w.name(at, NAME_DNS, "x");
	        set_text(&w.c->tls.certs[at].last_cn, "ldap1"); w.s.reqsan = LDAP_OPT_X_TLS_DEMAND; },
	        failed + "certificate is for DNS:x, not DNS:ldap1 (its CN:ldap1 would match, but with LDAPTLS_REQSAN=demand "
	        "libldap compares the subjectAltNames only)"},
	    {"a CN, subjectAltNames tried", [mismatch](World &w) { int at = mismatch(w, "ldap1"); w.name(at, NAME_DNS, "x");
	        set_text(&w.c->tls.certs[at].last_cn, "ldap1"); w.s.reqsan = LDAP_OPT_X_TLS_TRY; },
	        failed + "certificate is for DNS:x, not DNS:ldap1 (its CN:ldap1 would match, but with LDAPTLS_REQSAN=try "
	        "libldap compares the subjectAltNames only)"},
	    {"a CN, subjectAltNames hard", [mismatch](World &w) { int at = mismatch(w, "ldap1"); w.name(at, NAME_DNS, "x");
	        set_text(&w.c->tls.certs[at].last_cn, "ldap1"); w.s.reqsan = LDAP_OPT_X_TLS_HARD; },
	        failed + "certificate is for DNS:x, not DNS:ldap1 (its CN:ldap1 would match, but with LDAPTLS_REQSAN=hard "
	        "libldap compares the subjectAltNames only)"},
	    {"a CN, allowed", [mismatch](World &w) { int at = mismatch(w, "ldap1"); w.name(at, NAME_DNS, "x");
	        set_text(&w.c->tls.certs[at].last_cn, "ldap1"); },
	        failed + "certificate is for DNS:x, not DNS:ldap1"},
	    {"a zero byte", [mismatch](World &w) { int at = mismatch(w, "a"); w.name(at, NAME_DNS, std::string("a\0", 2)); },
	        failed + "certificate is for DNS:a\\x00, not DNS:a"},
	});
}

TEST(Rules, LibldapMovesOnAfterAFailedTlsStart)
{
	World w;
	// A fresh connection moved nowhere.
	EXPECT_FALSE(cause_moved_on(w.c));
	w.c->session.ldaps = 1;
	// An ldaps session whose handshake did not finish counts as moved on.
	EXPECT_TRUE(cause_moved_on(w.c));
	w.done();
	// A finished handshake does not.
	EXPECT_FALSE(cause_moved_on(w.c));
	w.log("TLS: could not set cipher list X\n");
	// A TLS setup line in the log counts even after a finished handshake.
	EXPECT_TRUE(cause_moved_on(w.c));
	// Clearing the log leaves tls_failed as the only fact for the last check.
	w.log("");
	w.c->session.tls_failed = 1;
	EXPECT_TRUE(cause_moved_on(w.c));
}

// libldap's own lines: each start names one fact, whatever comes after it.
TEST(Rules, LibldapsLines)
{
	// asked is the kind requested; kind is what the call must report, which can be a narrower
	// kind, such as LINE_SETUP_CA_FILE for LINE_SETUP.
	const struct {
		const char *line;
		enum libldap_line asked, kind;
	} rows[] = {
	    {"TLS: hostname (a) does not match", LINE_NAME_MISMATCH, LINE_NAME_MISMATCH},
	    {"TLS: warning: no certificate loaded from CA certificate file x", LINE_EMPTY_CA_FILE, LINE_EMPTY_CA_FILE},
	    {"TLS: warning: no certificate found in CA certificate directory x", LINE_EMPTY_CA_DIR, LINE_EMPTY_CA_DIR},
	    {"TLS: can't connect: x", LINE_TLS_REFUSED, LINE_TLS_REFUSED},
	    {"TLS: could not use CA certificate file x", LINE_SETUP, LINE_SETUP_CA_FILE},
	    {"TLS: could not use private key x", LINE_SETUP, LINE_SETUP_KEY_FILE},
	    {"TLS: could not set x", LINE_SETUP, LINE_SETUP},
	};
	for (const auto &r : rows) {
		// Starts from a kind that no row expects, so a call that left it unset would fail.
		enum libldap_line kind = LINE_NO_CN;
		// The line follows another one, so the search must look past the log's first line.
		std::string log = std::string("first\n") + r.line + "\n";
		EXPECT_NE(libldap_line(log.c_str(), r.asked, &kind), nullptr) << r.line;
		EXPECT_EQ(kind, r.kind) << r.line;
		// Dropping the first character means the line no longer starts as required, and nothing is
		// found.
		EXPECT_EQ(libldap_line(r.line + 1, r.asked, &kind), nullptr) << r.line;
	}
	// The refusal is the text after "TLS: can't connect: ".
	EXPECT_STREQ(libldap_tls_refusal("TLS: can't connect: An unexpected TLS packet."), "An unexpected TLS packet.");
	// With nothing after the prefix, there is no refusal.
	EXPECT_EQ(libldap_tls_refusal("TLS: can't connect:"), nullptr);
	char name[64];
	int cn = -1;
	// The name between the parentheses is copied out, and cn is 1 for the common-name form.
	EXPECT_TRUE(libldap_checked_name("TLS: hostname (h.example) does not match common name in certificate (x).",
	    name, sizeof(name), &cn));
	EXPECT_STREQ(name, "h.example");
	EXPECT_EQ(cn, 1);
	// cn is 0 for the subjectAltName form.
	EXPECT_TRUE(libldap_checked_name("TLS: hostname (h) does not match subjectAltName", name, sizeof(name), &cn));
	EXPECT_EQ(cn, 0);
	// A line that is not a mismatch gives false.
	EXPECT_FALSE(libldap_checked_name("TLS: hostname (h) matches", name, sizeof(name), &cn));
}

// The handshake as both libraries hand it over: messages by type, direction and body.
TEST(Rules, HandshakeMessages)
{
	// One handshake message as the library hands it over, and the flags and requested CAs it must
	// leave.
	const struct {
		const char *name;
		int type, outgoing, version;
		std::string body;
		int answered, sent, requested;
		std::string cas;
	} rows[] = {
	    {"an empty Certificate, TLS 1.2", TLS_CERTIFICATE, 1, TLS_VERSION_1_2, std::string("\0\0\0", 3), 1, 0, 0, ""},
	    {"a Certificate, TLS 1.2", TLS_CERTIFICATE, 1, TLS_VERSION_1_2, std::string("\0\0\x05" "abcde", 8), 1, 1, 0, ""},
	    {"an empty Certificate, TLS 1.3", TLS_CERTIFICATE, 1, TLS_VERSION_1_3, std::string("\x01x\0\0\0", 5), 1, 0, 0, ""},
	    {"a Certificate, TLS 1.3", TLS_CERTIFICATE, 1, TLS_VERSION_1_3, std::string("\0\0\0\x02", 4), 1, 1, 0, ""},
	    {"cut short", TLS_CERTIFICATE, 1, TLS_VERSION_1_3, std::string("\x05", 1), 1, 0, 0, ""},
	    {"compressed, empty", TLS_COMPRESSED_CERTIFICATE, 1, TLS_VERSION_1_3, std::string("\0\x01\0\0\x04", 5), 1, 0, 0, ""},
	    {"compressed", TLS_COMPRESSED_CERTIFICATE, 1, TLS_VERSION_1_3, std::string("\0\x01\0\0\x09", 5), 1, 1, 0, ""},
	    {"the server's Certificate", TLS_CERTIFICATE, 0, TLS_VERSION_1_2, std::string("\0\0\x05", 3), 0, 0, 0, ""},
	    {"a request, TLS 1.2", TLS_CERTIFICATE_REQUEST, 0, TLS_VERSION_1_2,
	        std::string("\x01\x01\0\x02\x04\x01\0\x04\0\x02" "CA", 12), 0, 0, 1, std::string("\0\x02" "CA", 4)},
	    {"a request, TLS 1.1", TLS_CERTIFICATE_REQUEST, 0, TLS_VERSION_1_2 - 1,
	        std::string("\x01\x01\0\x03\0\x01Z", 7), 0, 0, 1, std::string("\0\x01Z", 3)},
	    {"a request, TLS 1.3", TLS_CERTIFICATE_REQUEST, 0, TLS_VERSION_1_3,
	        std::string("\0\0\x12\0\x0d\0\x04\0\x02\x04\x01\0\x2f\0\x06\0\x04\0\x02" "CA", 21), 0, 0, 1, std::string("\0\x02" "CA", 4)},
	    {"a request, TLS 1.3 without CAs", TLS_CERTIFICATE_REQUEST, 0, TLS_VERSION_1_3,
	        std::string("\0\0\x08\0\x0d\0\x04\0\x02\x04\x01", 11), 0, 0, 1, ""},
	    {"our request", TLS_CERTIFICATE_REQUEST, 1, TLS_VERSION_1_2, std::string("\x01\x01\0\0\0\0", 6), 0, 0, 0, ""},
	};
	// A fresh handshake_part for each row. Only outgoing Certificate messages set answered, and
	// only incoming CertificateRequest messages set requested; a body too short to read still
	// counts as answered, but not as sent.
	for (const auto &r : rows) {
		handshake_part h = {};
		handshake_message(&h, r.type, r.outgoing, (const unsigned char *)r.body.data(), r.body.size(), r.version);
		EXPECT_EQ(h.certificate_answered, r.answered) << r.name;
		EXPECT_EQ(h.certificate_sent, r.sent) << r.name;
		EXPECT_EQ(h.certificate_requested, r.requested) << r.name;
		// The CA list is compared as raw bytes with its stored length.
		EXPECT_EQ(std::string((const char *)h.request_cas, h.request_cas_length), r.cas) << r.name;
	}
	handshake_part h = {};
	// The outgoing Finished sets only finished_sent.
	handshake_message(&h, TLS_FINISHED, 1, nullptr, 0, TLS_VERSION_1_3);
	EXPECT_TRUE(h.finished_sent && !h.finished_received);
	handshake_message(&h, TLS_FINISHED, 0, nullptr, 0, TLS_VERSION_1_3);
	EXPECT_TRUE(h.finished_received);
	// An alert and a request seen apart from any message are recorded on the same part.
	handshake_alert(&h, 48);
	handshake_request_seen(&h);
	EXPECT_EQ(h.alert, 48);
	EXPECT_EQ(h.certificate_requested, 1);
}

}  // namespace

// An alert the TLS library has no name for is named as the IANA registry names it.
TEST(Rules, AlertNamesTheLibraryLacks)
{
	const struct {
		int alert;
		const char *library_name;
		const char *text;
	} rows[] = {
	    {116, nullptr, "certificate_required"},
	    {86, nullptr, "inappropriate_fallback"},
	    {109, nullptr, "missing_extension"},
	    {0, nullptr, "close_notify"},
	    {120, nullptr, "no_application_protocol"},
	    {113, nullptr, "bad_certificate_status_response"},
	    {114, nullptr, "bad_certificate_hash_value"},
	    {48, "unknown CA", "unknown CA"},
	    {200, nullptr, "unknown"},
	};
	// A library name, when given, is used as it is; with none, the registry's name is used, and
	// "unknown" when the registry has none either.
	for (const auto &r : rows)
		EXPECT_STREQ(alert_text(r.alert, r.library_name), r.text) << r.alert;
}

// The registry's names against GnuTLS's own for each alert it knows
// (GNUTLS_A_ and the name in capitals; 41 by its SSL 3 name).
TEST(Rules, AlertRegistryAgreesWithGnutls)
{
	// Every alert value from 0 to 255 is tried; values GnuTLS has no name for are skipped.
	for (int alert = 0; alert < 256; alert++) {
		const char *theirs = gnutls_alert_get_strname((gnutls_alert_description_t)alert);
		if (theirs == nullptr)
			continue;
		// The prefix is stripped and the rest lower-cased, so a name of the form
		// GNUTLS_A_UNKNOWN_CA becomes unknown_ca.
		std::string name = alert == 41 ? "no_certificate" : std::string(theirs).substr(strlen("GNUTLS_A_"));
		for (char &ch : name)
			ch = (char)tolower((unsigned char)ch);
		EXPECT_EQ(alert_text(alert, nullptr), name) << alert;
	}
}
