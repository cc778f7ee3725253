/* SPDX-License-Identifier: ISC */
/* A connection's part of the record: made when libldap makes the connection, released whole. */
#include "record.h"

#include <stdlib.h>

#include "tls.h"

struct connection *
connection_new(void)
{
	struct connection *c = (struct connection *)calloc(1, sizeof(*c));

	if (c != NULL)
		c->handshake.alert = -1;
	return c;
}

void
connection_free(struct connection *c)
{
	unsigned int i;

	if (c == NULL)
		return;
	/* Every slot: a slot past the count holds nothing, and a writer may have filled one. */
	for (i = 0; c->tls.certs != NULL && i < RECORD_CERTS; i++)
		cert_facts_release(&c->tls.certs[i]);
	free(c->tls.certs);
	fact_free(&c->tls.ocsp.responder);
	fact_free(&c->tls.unverified.subject);
	free(c);
}
