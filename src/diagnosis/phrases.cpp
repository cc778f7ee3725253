/* SPDX-License-Identifier: ISC */
#include "phrases.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "visible.h"

// Each PHRASE entry of PHRASES becomes just its text here, so a phrase's position in that list is
// its index in texts.
static const char *const texts[] = {
#define PHRASE(name, text) text,
	PHRASES
#undef PHRASE
};

const char *
phrase(enum phrase p)
{
	return texts[p];
}

void
phrase_say(char *out, size_t size, enum phrase p, ...)
{
	va_list ap;

	va_start(ap, p);
	vsnprintf(out, size, texts[p], ap);
	va_end(ap);
}

void
phrase_add(char *out, size_t size, int once, enum phrase separator, enum phrase p, ...)
{
	char piece[CAUSE_PIECE];
	va_list ap;

	va_start(ap, p);
	vsnprintf(piece, sizeof(piece), texts[p], ap);
	va_end(ap);
	// With once set, a piece already found anywhere in out, even inside a longer piece, is not
	// added again.
	if (!once || strstr(out, piece) == NULL)
		visible_append(out, size, out[0] != '\0' ? texts[separator] : "", piece);
}

void
phrase_fill(char *out, size_t size, enum phrase p, const char *const *pieces,
    const unsigned char args[3])
{
	// args picks the three pieces by index: {2, 0, 0} passes pieces[2], pieces[0] and pieces[0],
	// in that order.
	phrase_say(out, size, p, pieces[args[0]], pieces[args[1]], pieces[args[2]]);
}
