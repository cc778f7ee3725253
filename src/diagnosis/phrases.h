/* SPDX-License-Identifier: ISC */
/*
 * Every fixed text of the causes, in one place: each a row of a name and
 * its words, the printf arguments marked where they go.
 */
#ifndef QUORVEL_PHRASES_H
#define QUORVEL_PHRASES_H

#include <stddef.h>

/* The longest piece one phrase makes. */
#define CAUSE_PIECE 2048

#define PHRASES \
	/* how a certificate of the path is named */ \
	PHRASE(WHO_OWN, "certificate") \
	PHRASE(WHO_UNREADABLE, "a certificate") \
	PHRASE(WHO_SENT_CA, "CA certificate \"%s\"") \
	PHRASE(WHO_TRUSTED_CA, "the trusted CA \"%s\"") \
	/* the faults of the path: who, then what */ \
	PHRASE(SELF_SIGNED, "certificate \"%s\" is self-signed and not trusted (%s)") \
	PHRASE(CHAIN_ENDS_UNTRUSTED, "the chain ends in the CA \"%s\", which is not trusted (%s)") \
	PHRASE(ISSUER_UNKNOWN, "issuer \"%s\" is neither sent by the server nor trusted (%s)") \
	PHRASE(ISSUER_SENT_UNTRUSTED, "issuer \"%s\" is sent by the server but not trusted (%s)") \
	PHRASE(TWIN_CA, "%s is not signed by the key of the trusted CA \"%s\", which bears its " \
	    "issuer's name (%s)") \
	PHRASE(EXPIRED, "%s expired on %s") \
	PHRASE(NOT_YET_VALID, "%s not valid before %s") \
	PHRASE(INSECURE, "%s is signed with %s, which is not secure") \
	PHRASE(LIBRARY_SAYS, "%s : %s") \
	PHRASE(OCSP_REVOKED, "certificate was revoked on %s, says the OCSP answer the server stapled") \
	PHRASE(OCSP_OUT_OF_DATE, "the OCSP answer the server stapled is out of date : its next " \
	    "update was due on %s") \
	PHRASE(OCSP_OTHER_CERTIFICATE, "the OCSP answer the server stapled is for another certificate") \
	PHRASE(OCSP_SIGNER_NAMED, "the OCSP answer the server stapled is signed by \"%s\", a " \
	    "responder the TLS library does not take") \
	PHRASE(OCSP_SIGNER, "the OCSP answer the server stapled is signed by a responder the TLS " \
	    "library does not take") \
	PHRASE(OCSP_MISSING, "certificate demands a stapled OCSP answer (TLS feature " \
	    "status_request), and the server stapled none") \
	PHRASE(OCSP_WORDS, "certificate : %s") \
	/* where the trusted CAs came from */ \
	PHRASE(TRUSTED_CAS, "trusted CAs : %s") \
	PHRASE(NO_TRUSTED_CA, "no trusted CA is configured : LDAPTLS_CACERT") \
	PHRASE(FOUND_NONE, ", in which libldap found no certificate") \
	PHRASE(AND, " and ") \
	/* what a file named in the settings is, where that is why */ \
	PHRASE(FORM_MISSING, ", which does not exist") \
	PHRASE(FORM_NOT_DIRECTORY, ", which is not a directory") \
	PHRASE(FORM_DIRECTORY_OF_CAS, ", which is a directory (LDAPTLS_CACERTDIR names a directory " \
	    "of CAs)") \
	PHRASE(FORM_DIRECTORY, ", which is a directory") \
	PHRASE(FORM_DER_CERTIFICATE, ", which holds a certificate in DER, where libldap reads PEM only") \
	PHRASE(FORM_DER, ", which is in DER, where libldap reads PEM only") \
	PHRASE(FORM_ENCRYPTED_KEY, ", which holds an encrypted key that needs a passphrase") \
	PHRASE(SETUP_FILE, "%s : %s%s") \
	PHRASE(CRL_REFUSED, "libldap could not use the CRL file %s (LDAPTLS_CRLFILE)%s") \
	PHRASE(CRL_WORDS, " : %s") \
	/* the name libldap checked */ \
	PHRASE(NAME_MISMATCH, "certificate is for %s, not %s%s") \
	PHRASE(NAMED, "%s:%s") \
	PHRASE(KIND_DNS, "DNS") \
	PHRASE(KIND_IP, "IP") \
	PHRASE(KIND_CN, "CN") \
	PHRASE(NAMES_OR, " or ") \
	PHRASE(NO_CN, "no CN") \
	PHRASE(NO_NAME, "no DNS name or IP address") \
	PHRASE(BY_LOCALHOST, " (libldap checks localhost as this machine's own name)") \
	PHRASE(FINAL_DOT, " (libldap compares the name with its final dot; without it, %s would " \
	    "match)") \
	PHRASE(MAPPED_ADDRESS, " (an IPv4-mapped IPv6 address, which libldap compares with IPv6 " \
	    "addresses only, not with IP:%s)") \
	PHRASE(SANS_ONLY, " (its %s would match, but with LDAPTLS_REQSAN=%s libldap compares the " \
	    "subjectAltNames only)") \
	PHRASE(REQSAN_TRY, "try") \
	PHRASE(REQSAN_DEMAND, "demand") \
	PHRASE(REQSAN_HARD, "hard") \
	/* libldap's other checks once the handshake is done */ \
	PHRASE(NO_SAN, "certificate has no subjectAltName, which LDAPTLS_REQSAN demands") \
	PHRASE(NO_MATCHING_NAME, "certificate has no matching subjectAltName and no CN") \
	PHRASE(PIN, "the server's public key does not match LDAPTLS_PEERKEY_HASH") \
	/* the handshake */ \
	PHRASE(HANDSHAKE_FAILED, "TLS handshake failed : %s") \
	PHRASE(RIGHT_AFTER, "%s right after the TLS handshake") \
	PHRASE(TIMED_OUT, "the TLS handshake did not end within %d s (LDAPNETWORK_TIMEOUT)") \
	PHRASE(PLAIN_LDAP, "no TLS on that port : the server answered in plain LDAP") \
	PHRASE(DEMANDS, "the server demands a client certificate and %s") \
	PHRASE(REFUSED_CERTIFICATE, "the server refused the client certificate %s%s with the alert " \
	    "\"%s\"") \
	PHRASE(ASKED_THEN_ALERT, "the server asked for a client certificate, %s, then it sent the " \
	    "alert \"%s\"") \
	PHRASE(ALERT, "the server sent the alert \"%s\"") \
	PHRASE(NONE_CONFIGURED, "none is configured (LDAPTLS_CERT, LDAPTLS_KEY)") \
	PHRASE(WAS_SENT, "was sent %s%s") \
	PHRASE(NONE_SENT, "none was sent, though %s is configured%s") \
	PHRASE(TAKES_FROM, " (the server takes certificates from %s)") \
	PHRASE(IN_QUOTES, "\"%s\"") \
	PHRASE(WHICH_EXPIRED, ", which expired on %s") \
	PHRASE(WHICH_NOT_YET_VALID, ", which is not valid before %s") \
	/* how a connection ended, and after what */ \
	PHRASE(HOW_CLOSED, "closed the connection") \
	PHRASE(HOW_BROKE, "broke the connection (%s)") \
	PHRASE(HOW_TLS_ENDED, "ended the TLS session") \
	PHRASE(WHEN_LATE, "%lld s after the %s request") \
	PHRASE(WHEN_AFTER_HANDSHAKE, "right after the TLS handshake") \
	PHRASE(WHEN_AFTER_REQUEST, "after the %s request") \
	PHRASE(WHEN_DURING_HANDSHAKE, "during the TLS handshake") \
	PHRASE(NOT_LDAP_THEN, "the answer to the %s request is not LDAP, then the server %s") \
	PHRASE(NOT_LDAP, "the answer to the %s request is not LDAP") \
	PHRASE(CUT_SHORT, "the server %s partway through its answer to the %s request") \
	PHRASE(ASKED_THEN, "the server asked for a client certificate, %s%sthen it %s") \
	PHRASE(SERVER_ENDED, "the server %s %s") \
	PHRASE(JOINED, "%s %s") \
	PHRASE(JOINED_TIGHT, "%s%s") \
	/* a wait that the user's bound ended, and what came while it lasted */ \
	PHRASE(ANSWER_NOT_BEGUN, "the server accepted the connection%s and did not answer the %s " \
	    "request within %d s (LDAPTIMEOUT)") \
	PHRASE(AFTER_ITS_HANDSHAKE, ", finished the TLS handshake") \
	PHRASE(ANSWER_STOPPED, "the server sent %d message%s in answer to the %s request, then " \
	    "nothing more within %d s (LDAPTIMEOUT)") \
	PHRASE(ANSWER_LATE, "%s to the %s request did not come within %d s (LDAPTIMEOUT)") \
	PHRASE(THE_ANSWER, "the answer") \
	PHRASE(THE_NEXT_MESSAGE, "the next message of the answer") \
	PHRASE(WHAT_CAME, " : %s") \
	PHRASE(PLURAL, "s") \
	PHRASE(BYTE_AT_A_TIME, " a byte at a time") \
	PHRASE(SEEN_PLAIN, "%zu byte%s arrived%s") \
	PHRASE(SEEN_MORE_OF_A_RECORD, "%zu more byte%s of a TLS record arrived%s") \
	PHRASE(SEEN_ONE_RECORD_CUT, "%zu byte%s of one TLS record arrived%s") \
	PHRASE(SEEN_RECORDS_CUT, "%zu byte%s arrived%s in %u TLS records, the last of them not whole") \
	PHRASE(SEEN_RECORDS_NO_ANSWER, "%zu byte%s arrived%s in %u TLS record%s, with nothing of an " \
	    "answer") \
	PHRASE(SEEN_RECORDS_ANSWER, "%zu byte%s arrived%s in %u TLS record%s, with %zu byte%s of an " \
	    "answer") \
	/* hosts libldap could not connect to, and the report */ \
	PHRASE(NO_ANSWER_BOUNDED, "no answer within %d s (LDAPNETWORK_TIMEOUT)") \
	PHRASE(NO_ANSWER, "no answer within %lld s") \
	PHRASE(NO_ANSWER_UNTIMED, "no answer") \
	PHRASE(SOURCE_ADDRESS, "%s (source address %s)") \
	PHRASE(AT_ADDRESS, "%s (%s)") \
	PHRASE(PIECES, ", ") \
	PHRASE(ENTRY, "%s : %s") \
	PHRASE(ENTRY_PORT, "%s%s%s:%d : %s") \
	PHRASE(LOCAL_DEFAULT, "ldapi://") \
	PHRASE(ENTRIES, "; ") \
	/* a bind the server refused, where the fix is known */ \
	PHRASE(HINT_TLS, "the server requires TLS : use ldaps:// or the x-starttls extension " \
	    "(ldap://host/????x-starttls)") \
	PHRASE(HINT_NO_DN, "no bind DN was given (-b) : the password went with an empty DN") \
	PHRASE(HINT_AFTER, "%s; %s")

enum phrase {
#define PHRASE(name, text) P_##name,
	PHRASES
#undef PHRASE
};

/* The words of p. */
const char *phrase(enum phrase p);

/* The words of p, their arguments filled in, into out. */
void phrase_say(char *out, size_t size, enum phrase p, ...);

/*
 * The same, appended to out after separator where out holds something;
 * with once, not where out holds the piece already.
 */
void phrase_add(char *out, size_t size, int once, enum phrase separator, enum phrase p, ...);

/*
 * The words of p filled with the pieces a table row names: args are
 * indexes into pieces, in the order the words take them.
 */
void phrase_fill(char *out, size_t size, enum phrase p, const char *const *pieces,
    const unsigned char args[3]);

#endif
