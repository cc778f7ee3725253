/* SPDX-License-Identifier: ISC */
/* Prints the TLS library libldap was built with, as libldap names it. */
#include <stdio.h>

#include <ldap.h>

int
main(void)
{
	char *package = NULL;

	if (ldap_get_option(NULL, LDAP_OPT_X_TLS_PACKAGE, &package) != LDAP_OPT_SUCCESS ||
	    package == NULL)
		return 1;
	printf("%s", package);
	ldap_memfree(package);
	return 0;
}
