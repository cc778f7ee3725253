/* SPDX-License-Identifier: ISC */
/*
 * The few places where OpenLDAP's libldap differs from the classic LDAP C
 * SDK calls that quorvel is written against.
 */
#ifndef QUORVEL_LDAP_COMPAT_H
#define QUORVEL_LDAP_COMPAT_H

#define LDAP_DEPRECATED 1
#include <ldap.h>

/* Exported by libldap 2.5 and 2.6, declared only in its private header. */
extern "C" int ldap_url_parselist(LDAPURLDesc **ludlist, const char *url);
extern "C" void ldap_free_urllist(LDAPURLDesc *ludlist);
extern "C" char *ldap_url_list2urls(LDAPURLDesc *ludlist);

/*
 * quorvel only makes simple binds, and loading every SASL plugin costs
 * far more than the whole search.  Before the first libldap call.
 */
void compat_no_sasl_plugins(void);

/*
 * ldap_perror, also for the null handle a failed ldap_init leaves.  The
 * server's words are made visible first; own_message says the diagnostic
 * message is ours, already in that form.
 */
void compat_perror(LDAP *ld, const char *label, int own_message = 0);

/*
 * ldap_result, leaving the final search result's (or a notice of
 * disconnection's) code as the session's last, as the classic SDK does.
 * A message no search answers with leaves a decoding error; an earlier
 * error in the stream is kept, not overwritten.
 */
int compat_result(LDAP *ld, int msgid, int all, struct timeval *timeout,
    LDAPMessage **result);

int compat_get_lderrno(LDAP *ld);

/* Sets it, as the classic SDK's ldap_set_lderrno does. */
void compat_set_lderrno(LDAP *ld, int code);

#endif
