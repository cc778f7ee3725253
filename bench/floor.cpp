// SPDX-License-Identifier: ISC
// The floor of a root DSE read: a program that links libldap as quorvel
// does and returns at once, paying only for loading and relocating the
// library and what it depends on.
#define LDAP_DEPRECATED 1
#include <ldap.h>

int main()
{
	// Referenced, never called, so that the linker keeps libldap.
	volatile auto keep = &ldap_init;
	return keep == nullptr;
}
