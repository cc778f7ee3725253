/* SPDX-License-Identifier: ISC */
#include "oid_names.h"

#include <string.h>
#include <strings.h>

static const struct oid_name known_oids[] = {
#define OID(oid, name, document) { oid, name, document },
#include "oid_names.def"
#undef OID
};

/* RFC 4512, section 5.1, and Active Directory's own list. */
static const char *const oid_attributes[] = {
	"supportedControl", "supportedExtension", "supportedFeatures", "supportedCapabilities",
};

/* Attribute names are matched as LDAP matches them, in any case. */
int
attribute_lists_oids(const char *name, size_t length)
{
	size_t i;

	for (i = 0; i < sizeof(oid_attributes) / sizeof(oid_attributes[0]); i++)
		if (strlen(oid_attributes[i]) == length &&
		    strncasecmp(name, oid_attributes[i], length) == 0)
			return 1;
	return 0;
}

const struct oid_name *
oid_name_of(const char *value, size_t length)
{
	size_t i;

	for (i = 0; i < sizeof(known_oids) / sizeof(known_oids[0]); i++)
		if (strlen(known_oids[i].oid) == length &&
		    memcmp(value, known_oids[i].oid, length) == 0)
			return &known_oids[i];
	return NULL;
}
