/* SPDX-License-Identifier: ISC */
/* The faults of the OCSP answer the server stapled, each a piece of the path's account. */
#include "rules.h"

#include "phrases.h"

/* The faults of the stapled OCSP answer, in the order they are told. */
static const unsigned int ocsp_faults[] = {
	OCSP_REVOKED, OCSP_OUT_OF_DATE, OCSP_OTHER_CERTIFICATE, OCSP_SIGNER, OCSP_MISSING, OCSP_OTHER,
};

/* A fault of the stapled answer; 0 where what it quotes is not there. */
static void
ocsp_piece(struct text *out, const struct ocsp_facts *o, unsigned int fault)
{
	struct text responder = TEXT_EMPTY;
	char when[DATE_TEXT];

	switch (fault) {
	case OCSP_REVOKED:
		format_time(o->revoked_at, when);
		text_piece(out, P_PIECES, P_OCSP_REVOKED, when);
		break;
	case OCSP_OUT_OF_DATE:
		format_time(o->next_update, when);
		text_piece(out, P_PIECES, P_OCSP_OUT_OF_DATE, when);
		break;
	case OCSP_OTHER_CERTIFICATE:
		text_piece(out, P_PIECES, P_OCSP_OTHER_CERTIFICATE);
		break;
	case OCSP_SIGNER:
		if (!o->responder.present) {
			text_piece(out, P_PIECES, P_OCSP_SIGNER);
			break;
		}
		fact_quote(&o->responder, &responder);
		text_piece(out, P_PIECES, P_OCSP_SIGNER_NAMED, text_of(&responder));
		text_free(&responder);
		break;
	case OCSP_MISSING:
		text_piece(out, P_PIECES, P_OCSP_MISSING);
		break;
	case OCSP_OTHER:
		if (o->words[0] != '\0')
			text_piece(out, P_PIECES, P_OCSP_WORDS, o->words);
		break;
	}
}

void
ocsp_pieces(const struct ocsp_facts *o, struct text *out)
{
	size_t i;

	for (i = 0; i < sizeof(ocsp_faults) / sizeof(ocsp_faults[0]); i++)
		if (o->faults & ocsp_faults[i])
			ocsp_piece(out, o, ocsp_faults[i]);
}
