/* SPDX-License-Identifier: ISC */
#include "tls.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lber.h>

// Returns a heap copy of size bytes of der, which the caller frees, or null when the allocation
// fails; cert_facts_release frees the copy a certificate's facts keep.
unsigned char *
der_copy(const void *der, size_t size)
{
	unsigned char *copy = (unsigned char *)malloc(size);

	if (copy != NULL)
		memcpy(copy, der, size);
	return copy;
}

// Returns the index in t->certs of the certificate with these DER bytes. An identical DER already
// recorded gives its old index, so a certificate seen twice takes one slot and read runs only for
// a new one. It returns -1 for no bytes, a full table of RECORD_CERTS, or a failed allocation.
int
cert_slot(struct tls_part *t, const unsigned char *der, size_t size,
    int (*read)(const unsigned char *, size_t, struct cert_facts *))
{
	struct cert_facts *f;
	unsigned int i;

	if (der == NULL || size == 0)
		return -1;
	for (i = 0; i < t->cert_count; i++)
		if (t->certs[i].der_size == size && memcmp(t->certs[i].der, der, size) == 0)
			return (int)i;
	// cert_count never passes RECORD_CERTS, the number of entries the table is allocated with
	// below.
	if (t->cert_count == RECORD_CERTS)
		return -1;
	/* Made here, not with the connection: a read without TLS needs none. */
	if (t->certs == NULL && (t->certs = (struct cert_facts *)calloc(RECORD_CERTS, sizeof(*t->certs))) == NULL)
		return -1;
	f = &t->certs[t->cert_count];
	memset(f, 0, sizeof(*f));
	if ((f->der = der_copy(der, size)) == NULL)
		return -1;
	f->der_size = size;
	(void)read(der, size, f);
	// The count grows only after the DER copy is held, so a failed copy leaves the slot free for
	// the next call. read's result is ignored, so a certificate whose facts could not be read
	// still keeps its slot.
	return (int)t->cert_count++;
}

void
fact_set(struct fact_text *text, const void *bytes, size_t length)
{
	// Any text held before is freed first, so setting a fact twice does not leak. The dup argument
	// of 1 has ber_mem2bv copy the bytes, and present records whether that copy was made.
	fact_free(text);
	/* An empty subject comes from OpenSSL as no bytes at all. */
	text->present = ber_mem2bv(length > 0 ? (const char *)bytes : "", length, 1, &text->bv) != NULL;
}

void
fact_free(struct fact_text *text)
{
	// Leaves the text empty and absent, so it can be freed again or set anew.
	ber_memfree(text->bv.bv_val);
	text->bv.bv_val = NULL;
	text->bv.bv_len = 0;
	text->present = 0;
}

int
fact_same(const struct fact_text *a, const struct fact_text *b)
{
	// Two absent texts never count as the same, so a missing fact on both sides is no match.
	return a->present && b->present && ber_bvcmp(&a->bv, &b->bv) == 0;
}

void
cert_facts_release(struct cert_facts *f)
{
	unsigned int i;

	free(f->der);
	f->der = NULL;
	fact_free(&f->subject);
	fact_free(&f->issuer);
	for (i = 0; i < FACT_NAMES; i++)
		fact_free(&f->names[i]);
	fact_free(&f->last_cn);
	fact_free(&f->authority_key_id);
	fact_free(&f->subject_key_id);
}

int
cert_issuer_named(const struct cert_facts *crt, const struct cert_facts *issuer,
    issuer_name_match same_name)
{
	// Without a same_name hook, the issuer DN recorded in crt is compared byte for byte with the
	// subject DN recorded in issuer.
	return same_name != NULL ? same_name(crt, issuer) : fact_same(&crt->issuer, &issuer->subject);
}

// sent_issuers needs cert_count entries. Each gets the index in t->certs of the first certificate
// in the sent chain that names itself that certificate's issuer, or -1 when there is none. A
// certificate is never taken as its own issuer. Key identifiers rule a candidate out only when
// both are present and differ.
void
cert_sent_issuers(const struct tls_part *t, issuer_name_match same_name, int *sent_issuers)
{
	const struct cert_facts *crt, *ca;
	unsigned int i, j;

	for (i = 0; i < t->cert_count; i++) {
		crt = &t->certs[i];
		sent_issuers[i] = -1;
		for (j = 0; j < t->chain_length && sent_issuers[i] < 0; j++) {
			ca = &t->certs[t->chain[j]];
			if (t->chain[j] != (int)i && cert_issuer_named(crt, ca, same_name) &&
			    (!crt->authority_key_id.present || !ca->subject_key_id.present ||
			    fact_same(&crt->authority_key_id, &ca->subject_key_id)))
				sent_issuers[i] = t->chain[j];
		}
	}
}

/* A DER date, a UTCTime or a GeneralizedTime, as "YYYY-MM-DD HH:MM:SS UTC"; 0 when unreadable. */
static int
date_text(ber_tag_t tag, const char *t, size_t length, char *out, size_t size)
{
	int century, i;

	if (tag == 0x17 && length >= 12) {
		// UTCTime has two-digit years, read as 19xx from 50 and 20xx below it: "491231235959Z"
		// gives 2049-12-31 23:59:59 UTC, and "500101000000Z" gives 1950-01-01 00:00:00 UTC.
		century = (t[0] - '0') * 10 + (t[1] - '0') >= 50 ? 19 : 20;
		snprintf(out, size, "%d%.2s-%.2s-%.2s %.2s:%.2s:%.2s UTC", century, t, t + 2, t + 4, t + 6,
		    t + 8, t + 10);
	} else if (tag == 0x18 && length >= 14) {
		snprintf(out, size, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s UTC", t, t + 4, t + 6, t + 8, t + 10,
		    t + 12);
	} else {
		return 0;
	}
	// The text is refused unless it holds only digits and these separators, so a date with other
	// bytes gives 0 rather than a garbled date.
	for (i = 0; out[i] != '\0'; i++)
		if (!((out[i] >= '0' && out[i] <= '9') || strchr("-: UTC", out[i]) != NULL))
			return 0;
	return 1;
}

/*
 * Certificate, TBSCertificate, [version], serial, signature, issuer, then
 * validity with notBefore and notAfter.
 */
void
cert_der_dates(struct cert_facts *facts)
{
	struct berval bytes = { facts->der_size, (char *)facts->der }, text;
	char *dates[2] = { facts->not_before, facts->not_after };
	BerElement *ber;
	ber_len_t length;
	ber_tag_t tag;
	int i, ok;

	// Both dates start empty, so any failure below leaves them empty.
	facts->not_before[0] = facts->not_after[0] = '\0';
	if (facts->der == NULL || (ber = ber_init(&bytes)) == NULL)
		return;
	// Enters the Certificate and TBSCertificate sequences without skipping their contents.
	ok = ber_skip_tag(ber, &length) != LBER_ERROR && ber_skip_tag(ber, &length) != LBER_ERROR;
	// The version is optional and tagged [0] (0xa0), so it is skipped only when present.
	if (ok && ber_peek_tag(ber, &length) == 0xa0)
		ok = ber_skip_element(ber, &text) != LBER_ERROR;
	for (i = 0; i < 3 && ok; i++)	/* serial, signature, issuer */
		ok = ber_skip_element(ber, &text) != LBER_ERROR;
	// Enters the Validity sequence, which holds notBefore and then notAfter.
	ok = ok && ber_skip_tag(ber, &length) != LBER_ERROR;
	for (i = 0; i < 2 && ok; i++) {
		tag = ber_peek_tag(ber, &length);
		// Only UTCTime (0x17) and GeneralizedTime (0x18) are read; any other tag stops both dates.
		ok = (tag == 0x17 || tag == 0x18) && ber_get_stringbv(ber, &text, LBER_BV_NOTERM) != LBER_ERROR;
		if (!ok)
			break;
		// An unreadable text empties just this date, and the loop still tries the other.
		if (!date_text(tag, text.bv_val, text.bv_len, dates[i], sizeof(facts->not_before)))
			dates[i][0] = '\0';
	}
	// ber_init worked on its own copy of the DER, which this releases; facts->der is left as it
	// was.
	ber_free(ber, 1);
}
