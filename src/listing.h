/* SPDX-License-Identifier: ISC */
/*
 * The listing of an entry on standard output: each attribute's name on a
 * line, then each of its values behind a tab, in the visible form.
 */
#ifndef QUORVEL_LISTING_H
#define QUORVEL_LISTING_H

#include "ldap_compat.h"

/*
 * Lists the attributes of entry; on_terminal, a known OID among the
 * values is followed by what it stands for.  A decoding error is left as
 * ld's result code.  Returns errno of a failed write, or 0.
 */
int listing_print_entry(LDAP *ld, LDAPMessage *entry, int on_terminal);

#endif
