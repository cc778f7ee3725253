/* SPDX-License-Identifier: ISC */
/*
 * The names of TLS alerts as the IANA TLS Alerts registry gives them, for
 * an alert the TLS library has no name for (OpenSSL 3.5 has none for 86,
 * 109 and 116): its number and its name are facts of the protocol.
 */
#include "rules.h"

#include <stddef.h>

#include "phrases.h"

static const struct alert_row {
	int number;
	const char *name;
} registry[] = {
	{ 0, "close_notify" },
	{ 10, "unexpected_message" },
	{ 20, "bad_record_mac" },
	{ 21, "decryption_failed" },
	{ 22, "record_overflow" },
	{ 30, "decompression_failure" },
	{ 40, "handshake_failure" },
	{ 41, "no_certificate" },
	{ 42, "bad_certificate" },
	{ 43, "unsupported_certificate" },
	{ 44, "certificate_revoked" },
	{ 45, "certificate_expired" },
	{ 46, "certificate_unknown" },
	{ 47, "illegal_parameter" },
	{ 48, "unknown_ca" },
	{ 49, "access_denied" },
	{ 50, "decode_error" },
	{ 51, "decrypt_error" },
	{ 60, "export_restriction" },
	{ 70, "protocol_version" },
	{ 71, "insufficient_security" },
	{ 80, "internal_error" },
	{ 86, "inappropriate_fallback" },
	{ 90, "user_canceled" },
	{ 100, "no_renegotiation" },
	{ 109, "missing_extension" },
	{ 110, "unsupported_extension" },
	{ 111, "certificate_unobtainable" },
	{ 112, "unrecognized_name" },
	{ 113, "bad_certificate_status_response" },
	{ 114, "bad_certificate_hash_value" },
	{ 115, "unknown_psk_identity" },
	{ 116, "certificate_required" },
	{ 120, "no_application_protocol" },
};

const char *
alert_text(int alert, const char *library_name)
{
	size_t i;

	if (library_name != NULL)
		return library_name;
	for (i = 0; i < sizeof(registry) / sizeof(registry[0]); i++)
		if (registry[i].number == alert)
			return registry[i].name;
	return P_UNKNOWN_ALERT;
}
