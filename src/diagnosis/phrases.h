/* SPDX-License-Identifier: ISC */
/*
 * Every fixed text of the causes, in one place: each a name for its
 * words, a literal, so that the compiler checks each use's arguments
 * against the printf conversions where they go.
 */
#ifndef QUORVEL_PHRASES_H
#define QUORVEL_PHRASES_H

/* how a certificate of the path is named */
#define P_WHO_OWN "certificate"
/* named_as uses this for a certificate that could not be read (cert < 0), but only after checking
   whether it is the server's own. */
#define P_WHO_UNREADABLE "a certificate"
/* named_as takes this for a certificate found in the sent chain at position 1 or later, and
   P_WHO_TRUSTED_CA for any other; the %s is its quoted subject. */
#define P_WHO_SENT_CA "CA certificate \"%s\""
#define P_WHO_TRUSTED_CA "the trusted CA \"%s\""

/* the faults of the path: who, then what */
#define P_SELF_SIGNED "certificate \"%s\" is self-signed and not trusted (%s)"
/* Told both for a self-signed CA that is not the server's own and for a sent issuer that is
   self-signed; the first %s is the quoted DN, the second where trust came from. */
#define P_CHAIN_ENDS_UNTRUSTED "the chain ends in the CA \"%s\", which is not trusted (%s)"
/* Told when the issuer was neither sent nor matched by a trusted CA of the same name. */
#define P_ISSUER_UNKNOWN "issuer \"%s\" is neither sent by the server nor trusted (%s)"
#define P_ISSUER_SENT_UNTRUSTED "issuer \"%s\" is sent by the server but not trusted (%s)"
/* The arguments are the certificate as named_as names it, the quoted trusted CA that bears the
   issuer's name, and where trust came from. */
#define P_TWIN_CA "%s is not signed by the key of the trusted CA \"%s\", which bears its issuer's " \
    "name (%s)"
/* The date is the certificate's own text when it has one, else format_time's "%Y-%m-%d %H:%M:%S
   UTC", or the raw seconds when that fails. */
#define P_EXPIRED "%s expired on %s"
#define P_NOT_YET_VALID "%s not valid before %s"
/* The second %s is the signature algorithm recorded for that certificate. */
#define P_INSECURE "%s is signed with %s, which is not secure"
#define P_INSECURE_KEY "%s has a key the TLS library takes for an insecure algorithm : %s"
/* Told at most once for each certificate and each distinct wording of the library. */
#define P_LIBRARY_SAYS "%s : %s"
/* The %u takes an unsigned bit count after the algorithm's name. */
#define P_KEY_BITS "%s of %u bits"
/* The issuer comes first here but second in P_EITHER_SAYS, so the arguments must swap order
   between the two. */
#define P_ISSUER_SAYS "%s, the issuer of %s : %s"
#define P_EITHER_SAYS "%s, checked against its issuer %s : %s"
/* These OCSP texts match the literals ocsp_account writes word for word, so both accounts read
   alike. */
#define P_OCSP_REVOKED "certificate was revoked on %s, says the OCSP answer the server stapled"
#define P_OCSP_OUT_OF_DATE "the OCSP answer the server stapled is out of date : its next update " \
    "was due on %s"
#define P_OCSP_OTHER_CERTIFICATE "the OCSP answer the server stapled is for another certificate"
/* Used when the responder's name was recorded; P_OCSP_SIGNER otherwise. */
#define P_OCSP_SIGNER_NAMED "the OCSP answer the server stapled is signed by \"%s\", a responder " \
    "the TLS library does not take"
#define P_OCSP_SIGNER "the OCSP answer the server stapled is signed by a responder the TLS " \
    "library does not take"
#define P_OCSP_MISSING "certificate demands a stapled OCSP answer (TLS feature status_request), " \
    "and the server stapled none"
#define P_OCSP_WORDS "certificate : %s"

/* a verification the TLS library could not make, and what of the chain is why */
#define P_UNVERIFIED "the TLS library could not verify the chain (%s)"
/* Begins with " : " so it follows another phrase directly; both %u are counts of certificates. */
#define P_SENT_MORE " : the server sent %u certificates, and it verifies at most %u"
#define P_CANNOT_READ " : it cannot read %s"
/* The %d is the certificate's version number as recorded. */
#define P_EXTENSIONS_BEFORE_V3 ", which is of version %d and holds extensions (only version 3 has them)"
#define P_ALGORITHMS_DIFFER ", whose signature's algorithm is %s outside its signed part and %s within"

/* where the trusted CAs came from */
#define P_TRUSTED_CAS "trusted CAs : "
#define P_NO_TRUSTED_CA "no trusted CA is configured : LDAPTLS_CACERT"
/* The leading comma lets this follow a file's name with no joining text. */
#define P_FOUND_NONE ", in which libldap found no certificate"
#define P_AND " and "

/* what a file named in the settings is, where that is why */
#define P_FORM_MISSING ", which does not exist"
/* Every P_FORM_ text opens with ", which" so it can follow a file's name directly. */
#define P_FORM_NOT_DIRECTORY ", which is not a directory"
#define P_FORM_DIRECTORY_OF_CAS ", which is a directory (LDAPTLS_CACERTDIR names a directory of " \
    "CAs)"
#define P_FORM_DIRECTORY ", which is a directory"
#define P_FORM_DER_CERTIFICATE ", which holds a certificate in DER, where libldap reads PEM only"
#define P_FORM_DER ", which is in DER, where libldap reads PEM only"
#define P_FORM_ENCRYPTED_KEY ", which holds an encrypted key that needs a passphrase"
#define P_FORM_DER_KEY ", which holds a private key in DER, where libldap reads PEM only"
#define P_FORM_KEY ", which holds a private key, not a certificate"
#define P_FORM_CERTIFICATE ", which holds a certificate, not a private key"
#define P_FORM_PKCS7 ", which is PKCS#7, where libldap reads certificates in PEM only"
#define P_FORM_PKCS12 ", which is PKCS#12, where libldap reads PEM only"
#define P_FORM_EMPTY ", which is empty"
#define P_FORM_LOOP ", which is a loop of symbolic links"
/* The two %s are joined with no space, so the second must carry its own leading text, as each
   P_FORM_ phrase does. */
#define P_SETUP_FILE " : %s%s"
#define P_SETUP_PAIR " : %s and %s"
#define P_CRL_REFUSED "libldap could not use the CRL file %s (LDAPTLS_CRLFILE)"
#define P_CRL_WORDS " : %s"

/* the name libldap checked */
#define P_NAME_MISMATCH "certificate is for %s, not "
/* With P_KIND_DNS it gives "DNS:", a prefix for the name that follows. */
#define P_NAMED "%s:"
#define P_KIND_DNS "DNS"
#define P_KIND_IP "IP"
#define P_KIND_CN "CN"
#define P_NAMES_OR " or "
#define P_NO_CN "no CN"
#define P_NO_NAME "no DNS name or IP address"
#define P_BY_LOCALHOST " (libldap checks localhost as this machine's own name)"
/* The two adjacent literals join into one at compile time, leaving a single %s. */
#define P_FINAL_DOT " (libldap compares the name with its final dot; without it, %s would " "match)"
#define P_MAPPED_ADDRESS " (an IPv4-mapped IPv6 address, which libldap compares with IPv6 " \
    "addresses only, not with IP:%s)"
/* The second %s fits one of the three LDAPTLS_REQSAN words below. */
#define P_SANS_ONLY " (its %s would match, but with LDAPTLS_REQSAN=%s libldap compares the " \
    "subjectAltNames only)"
#define P_REQSAN_TRY "try"
#define P_REQSAN_DEMAND "demand"
#define P_REQSAN_HARD "hard"

/* libldap's other checks once the handshake is done */
#define P_NO_SAN "certificate has no subjectAltName, which LDAPTLS_REQSAN demands"
#define P_NO_MATCHING_NAME "certificate has no matching subjectAltName and no CN"
#define P_PIN "the server's public key does not match LDAPTLS_PEERKEY_HASH"

/* the handshake */
#define P_HANDSHAKE_FAILED "TLS handshake failed : "
#define P_RIGHT_AFTER " right after the TLS handshake"
/* The %d is a whole number of seconds. */
#define P_TIMED_OUT "the TLS handshake did not end within %d s (LDAPNETWORK_TIMEOUT)"
#define P_PLAIN_LDAP "no TLS on that port : the server answered in plain LDAP"
/* The trailing space lets the rest of the sentence follow directly. */
#define P_DEMANDS "the server demands a client certificate and "
#define P_REFUSED_CERTIFICATE "the server refused the client certificate %s"
#define P_WITH_THE_ALERT " with the alert \"%s\""
#define P_ASKED_THEN_ALERT "the server asked for a client certificate, %s, then it sent the alert " \
    "\"%s\""
#define P_ALERT "the server sent the alert \"%s\""
#define P_NONE_CONFIGURED "none is configured (LDAPTLS_CERT, LDAPTLS_KEY)"
#define P_WAS_SENT "was sent %s"
#define P_NONE_SENT "none was sent, though %s is configured"
#define P_TAKES_FROM " (the server takes certificates from %s)"
#define P_QUOTE_MARK "\""
#define P_WHICH_EXPIRED ", which expired on %s"
#define P_WHICH_NOT_YET_VALID ", which is not valid before %s"

/* how a connection ended, and after what */
#define P_HOW_CLOSED "closed the connection"
#define P_HOW_BROKE "broke the connection (%s)"
#define P_HOW_RESET "reset the connection"
#define P_HOW_TLS_ENDED "ended the TLS session"
/* %lld needs a long long count of seconds. */
#define P_WHEN_LATE "%lld s after the %s request"
#define P_WHEN_AFTER_HANDSHAKE "right after the TLS handshake"
#define P_WHEN_AFTER_REQUEST "after the %s request"
#define P_WHEN_BEFORE_REQUEST "before the %s request"
#define P_WHEN_DURING_HANDSHAKE "during the TLS handshake"
#define P_NOT_LDAP_THEN "the answer to the %s request is not LDAP, then the server %s"
#define P_NOT_LDAP "the answer to the %s request is not LDAP"
#define P_CUT_SHORT "the server %s partway through its answer to the %s request"
/* The second %s is "" or P_PLURAL, so 1 reads "message" and 2 "messages"; the fourth, such as
   P_AND_OF_THE_NEXT, may be "". */
#define P_SENT_THEN "the server sent %u message%s in answer to the %s request%s, then it %s"
/* %zu needs a size_t byte count. */
#define P_AND_OF_THE_NEXT " and %zu byte%s of the next"
/* No space sits before "then", so the second %s must end in its own separator, or be "". */
#define P_ASKED_THEN "the server asked for a client certificate, %s%sthen it %s"
#define P_SERVER_ENDED "the server %s "

/* a wait that the user's bound ended, and what came while it lasted */
#define P_ANSWER_NOT_BEGUN "the server accepted the connection%s and did not answer the %s " \
    "request within %d s (LDAPTIMEOUT)"
/* Its leading ", " fits the %s right after "accepted the connection" in P_ANSWER_NOT_BEGUN. */
#define P_AFTER_ITS_HANDSHAKE ", finished the TLS handshake"
/* Both %d are int: the count of messages and the seconds. */
#define P_ANSWER_STOPPED "the server sent %d message%s in answer to the %s request, then nothing " \
    "more within %d s (LDAPTIMEOUT)"
/* P_THE_ANSWER or P_THE_NEXT_MESSAGE below reads as the first %s. */
#define P_ANSWER_LATE "%s to the %s request did not come within %d s (LDAPTIMEOUT)"
#define P_THE_ANSWER "the answer"
#define P_THE_NEXT_MESSAGE "the next message of the answer"
#define P_WHAT_CAME " : "
#define P_PLURAL "s"
/* The leading space lets this fill the "%s" that follows "arrived" in the P_SEEN_ texts. */
#define P_BYTE_AT_A_TIME " a byte at a time"
#define P_SEEN_PLAIN "%zu byte%s arrived%s"
#define P_SEEN_MORE_OF_A_RECORD "%zu more byte%s of a TLS record arrived%s"
#define P_SEEN_ONE_RECORD_CUT "%zu byte%s of one TLS record arrived%s"
#define P_SEEN_RECORDS_CUT "%zu byte%s arrived%s in %u TLS records, the last of them not whole"
#define P_SEEN_RECORDS_NO_ANSWER "%zu byte%s arrived%s in %u TLS record%s, with nothing of an " \
    "answer"
#define P_SEEN_RECORDS_ANSWER "%zu byte%s arrived%s in %u TLS record%s, with %zu byte%s of an " \
    "answer"

/* hosts libldap could not connect to, and the report */
#define P_NO_ANSWER_BOUNDED "no answer within %d s (LDAPNETWORK_TIMEOUT)"
/* %lld takes a long long count of whole seconds. */
#define P_NO_ANSWER "no answer within %lld s"
#define P_NO_ANSWER_UNTIMED "no answer"
#define P_RESET_AT_ONCE "the server accepted the connection and reset it at once"
/* The source address fits the setting's word that start_try keeps in unbound_source when bind
   fails. */
#define P_SOURCE_ADDRESS "%s (source address %s)"
#define P_ASIDE " (%s)"
#define P_ASIDE_TWO " (%s; %s)"
#define P_LATER_CONNECTS "a later try connects"
#define P_LATER "a later try : %s"
/* look_local records one of the three kinds below only when a refused path exists and is not a
   socket: regular file, directory, or any other kind. */
#define P_NOT_SOCKET "%s, not a socket"
#define P_KIND_FILE "a regular file"
#define P_KIND_DIRECTORY "a directory"
#define P_KIND_OTHER "a file of another kind"
#define P_HOSTS_LEFT "%d more host%s"
/* Passed to text_piece as the separator between the pieces of an account. */
#define P_PIECES ", "
#define P_ENTRY " : %s"
#define P_ENTRY_PORT "%s:%d"
#define P_V6_OPEN "["
#define P_V6_CLOSE "]"
#define P_LOCAL_DEFAULT "ldapi://"
#define P_ENTRIES "; "

/* a bind the server refused, where the fix is known */
#define P_HINT_TLS "the server requires TLS : use ldaps:// or the x-starttls extension " \
    "(ldap://host/????x-starttls)"
#define P_HINT_NO_DN "no bind DN was given (-b) : the password went with an empty DN"
/* Joins two hints into one text, separated by "; ". */
#define P_HINT_AFTER "%s; %s"

/* what the TLS library calls nothing by a name */
#define P_DEFAULT_TRUST "OpenSSL's defaults, %s and %s"
#define P_SOME_ALGORITHM "an algorithm"
/* Stands in the alert's %s when the alert has no name. */
#define P_UNKNOWN_ALERT "unknown"

#endif
