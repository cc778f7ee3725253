/* SPDX-License-Identifier: ISC */
/*
 * What the OIDs of a root DSE's lists of controls, extensions, features
 * and capabilities stand for, from the table in oid_names.def.
 */
#ifndef QUORVEL_OID_NAMES_H
#define QUORVEL_OID_NAMES_H

#include <stddef.h>

struct oid_name {
	const char *oid;
	const char *name;	/* what it is, in a few words */
	const char *document;	/* where it is defined */
};

/* Whether the attribute of this name lists OIDs that the table may know. */
int attribute_lists_oids(const char *name, size_t length);

/* The row of the OID that value is, or null. */
const struct oid_name *oid_name_of(const char *value, size_t length);

#endif
