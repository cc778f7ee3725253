/* SPDX-License-Identifier: ISC */
/*
 * The rules: from the facts of one connection to its cause, in words.
 * None reads the session, a file or a library, so each can be tried on
 * made-up facts.
 */
#ifndef QUORVEL_RULES_H
#define QUORVEL_RULES_H

#include <netinet/in.h>
#include <stddef.h>

#include "bounded_wait.h"
#include "record.h"
#include "settings.h"
#include "text.h"

/* The room of a piece quoted from a certificate, a name or a DN: 500 bytes shown, and the mark. */
#define QUOTED 512

/* What was gathered at the failure for one connection, with the library's help. */
struct evidence {
	const char *alert_name;		/* the library's name for the server's alert */
	struct text requested_cas;	/* the CA names of the certificate request, quoted */
	struct fact_text twins[RECORD_STEPS];	/* a trusted CA of a step's issuer's name that did not sign it */
	int twin_key_named[RECORD_STEPS];	/* and the step's certificate names that CA's key (key identifiers) */
	int sent_issuers[RECORD_CERTS];	/* by certificate: the one sent that the library names its issuer, or -1 */
	int empty_ca_file, empty_ca_dir;	/* libldap found no certificate there */
	struct bounded_wait wait;	/* the last wait the session kept a bound on */
	int answer_wait_ended;	/* on c, the session's bound ended the wait for an answer */
};

void evidence_gather(const struct record *r, const struct connection *c, const struct settings *s,
    struct evidence *e);

void evidence_release(struct evidence *e);

/* out stays empty when nothing wrong was seen; request is "bind" or "StartTLS". */
void cause_of(const struct connection *c, const struct settings *s, const struct evidence *e,
    const char *request, struct text *out);

/* Whether libldap went on to the next host of its list after c. */
int cause_moved_on(const struct connection *c);

/* Each rule appends its words and returns 1, or returns 0 seeing nothing of its kind. */
struct facts {
	const struct connection *c;
	const struct settings *s;
	const struct evidence *e;
	const char *request;	/* "bind", "StartTLS", "search" */
};

/* A wait that the user's bound ended, and what came while it lasted. */
int timeout_cause(const struct facts *f, struct text *out);

/* How the connection ended and after what, where it ended. */
int end_cause(const struct facts *f, struct text *out);

/* The server's fatal alert, with what it says of the client certificate. */
int alert_cause(const struct facts *f, struct text *out);

/* How the first bytes of an answer stand as one LDAP message (ldap_start.cpp). */
enum ldap_start { START_NONE, START_NOT, START_CUT, START_WHOLE };
enum ldap_start ldap_start_of(const unsigned char *bytes, size_t size);

/* Where the answer before TLS is a whole LDAP message: no TLS on that port. */
int answered_in_plain_ldap(const struct connection *c);

/* The faults the library found on the path and in the stapled OCSP answer. */
int path_cause(const struct facts *f, struct text *out);

/* A verification the library could not make, and what of the chain is why. */
int unverified_cause(const struct facts *f, struct text *out);

/* Why libldap could not use the file of use, where it shows it: ", which ..."; else empty. */
const char *form_text(const struct settings *s, enum file_use use);

/* The name libldap checked and the names it compared it with, from its own line. */
int name_cause(const struct connection *c, const struct settings *s, const char *line,
    struct text *out);

#define DATE_TEXT 64

/* A date of a certificate (notAfter, or !after notBefore) as the DER says it. */
void cert_date(const struct cert_facts *f, int after, char out[DATE_TEXT]);

/* Whether that date makes the certificate out of date at now: then the date, into out. */
int cert_dated(const struct cert_facts *f, time_t now, int after, char out[DATE_TEXT]);

/* An alert's name: the library's, else the IANA registry's, else "unknown" (alert_names.cpp). */
const char *alert_text(int alert, const char *library_name);

void format_time(time_t when, char out[DATE_TEXT]);

/* "trusted CAs : ...", where libldap took the trusted CAs from (trust_rules.cpp). */
void trust_text(const struct settings *s, const struct evidence *e, struct text *out);

/* The faults of the stapled OCSP answer, as pieces of the path's account (ocsp_rules.cpp). */
void ocsp_pieces(const struct ocsp_facts *o, struct text *out);

/* What libldap met at one address it tried, and what the look met there after it. */
#define LOOK_SILENT (-1)
struct address_seen {
	char name[INET6_ADDRSTRLEN];	/* numeric */
	int tried;		/* libldap's own connect to it is known */
	int error;		/* libldap's: an errno, or LOOK_SILENT for no answer */
	long long waited_ms;	/* libldap's wait for that connect */
	int later;		/* the look's: 0 where it connects, an errno, or LOOK_SILENT */
	const char *unbound_source;	/* the source address the look could not bind, or null */
	const char *not_socket;	/* what the look found at a socket's path that is none, or null */
};

/* From what libldap and, after it, the look met at each address. */
void look_cause(const struct address_seen *seen, int count, const struct settings *s,
    struct text *out);

struct refusal {
	int code;
	int protected_session;	/* TLS runs on the connection, or it is a local socket */
	int dn_given, password_given;	/* not empty */
};

/* The hint to add after the server's words, where the facts name the fix; or null. */
const char *refusal_hint(const struct refusal *r);

/* A DN or a name as a cause quotes it: in the visible form, "?" where the certificate has none. */
void fact_quote(const struct fact_text *text, struct text *out);

#endif
