/* SPDX-License-Identifier: ISC */
/* The report: the causes of the hosts libldap tried, joined, and cut where they must be. */
#ifndef QUORVEL_REPORT_H
#define QUORVEL_REPORT_H

#include <stddef.h>

#include "network.h"

#define REPORT_SIZE 8192

/*
 * Appends to message (of size bytes) each host's cause as "host:port :
 * cause", and how many hosts past them libldap tried (left).
 */
void report_join(const struct tried *hosts, int count, int left, char *message, size_t size);

#endif
