/* SPDX-License-Identifier: ISC */
#include "certificate_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lber.h>

#include "tls_stack.h"
#include "visible.h"

void
cert_dn(const struct tls_cert *crt, int issuer, char *out, size_t size)
{
	size_t length = 0;
	char *dn;

	if (!tls_cert_dn(crt, issuer, &dn, &length)) {
		snprintf(out, size, "?");
		return;
	}
	visible_quote(dn, length, out, size);
	free(dn);
}

void
cert_format_time(time_t when, char *text, size_t size)
{
	struct tm tm;

	if (gmtime_r(&when, &tm) == NULL || strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
		snprintf(text, size, "%lld", (long long)when);
}

/*
 * A validity date of the certificate as its DER writes it, which a time_t
 * cannot always hold (a library may give 1970 for any date before it):
 * Certificate, TBSCertificate, [version], serial, signature, issuer, then
 * validity with notBefore and notAfter, a UTCTime or a GeneralizedTime.
 */
int
cert_der_date(const struct tls_der *der, int after, char *out, size_t size)
{
	BerElement *ber;
	struct berval bytes = { der->size, (char *)der->data }, text;
	ber_len_t length;
	ber_tag_t tag;
	char t[32] = "";
	int i, century, found = 0;

	if ((ber = ber_init(&bytes)) == NULL)
		return 0;
	tag = ber_skip_tag(ber, &length) == LBER_ERROR || ber_skip_tag(ber, &length) == LBER_ERROR ?
	    LBER_ERROR : ber_peek_tag(ber, &length);
	if (tag == 0xa0 && ber_skip_element(ber, &text) == LBER_ERROR)
		tag = LBER_ERROR;
	for (i = 0; i < 3 && tag != LBER_ERROR; i++)	/* serial, signature, issuer */
		if (ber_skip_element(ber, &text) == LBER_ERROR)
			tag = LBER_ERROR;
	if (tag != LBER_ERROR && (ber_skip_tag(ber, &length) == LBER_ERROR ||
	    (after && ber_skip_element(ber, &text) == LBER_ERROR)))
		tag = LBER_ERROR;
	if (tag != LBER_ERROR) {
		tag = ber_peek_tag(ber, &length);
		found = (tag == 0x17 || tag == 0x18) &&
		    ber_get_stringbv(ber, &text, LBER_BV_NOTERM) != LBER_ERROR;
		if (found)	/* the text lives in ber's own copy */
			snprintf(t, sizeof(t), "%.*s", (int)text.bv_len, text.bv_val);
	}
	ber_free(ber, 1);
	if (!found)
		return 0;
	text.bv_len = strlen(t);
	if (tag == 0x17 && text.bv_len >= 12) {
		century = (t[0] - '0') * 10 + (t[1] - '0') >= 50 ? 19 : 20;
		snprintf(out, size, "%d%.2s-%.2s-%.2s %.2s:%.2s:%.2s UTC", century, t, t + 2, t + 4, t + 6,
		    t + 8, t + 10);
	} else if (tag == 0x18 && text.bv_len >= 14) {
		snprintf(out, size, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s UTC", t, t + 4, t + 6, t + 8, t + 10,
		    t + 12);
	} else {
		return 0;
	}
	for (i = 0; out[i] != '\0'; i++)
		if (!((out[i] >= '0' && out[i] <= '9') || strchr("-: UTC", out[i]) != NULL))
			return 0;
	return 1;
}

