/* SPDX-License-Identifier: ISC */
/*
 * Why a server could not be reached.  After the bind or StartTLS failed to
 * reach it, each host of the session is looked at once more: its name, the
 * connection, StartTLS, the TLS handshake and the whole certificate chain.
 * That second look sends no bind, no password and no search.
 */
#ifndef QUORVEL_DIAGNOSIS_H
#define QUORVEL_DIAGNOSIS_H

#include "ldap_compat.h"

/*
 * When the session's last error is a failure to reach the server, sets
 * its diagnostic message to the cause of each host tried, as
 * "host:port : cause; host:port : cause".  Where nothing wrong can be
 * found, libldap's own message stays.  Call it before the report.
 */
void diagnose_reach_failure(LDAP *ld);

#endif
