/* SPDX-License-Identifier: ISC */
#include "text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "visible.h"

/* Makes room for more bytes and the final zero, within TEXT_MOST; 0 when there is none. */
static int
grow(struct text *t, size_t more)
{
	// An empty text starts at 256 bytes, and room doubles until it passes length + more so that
	// the final zero fits: with length 200 and more 100, 256 becomes 512.
	size_t room = t->room != 0 ? t->room : 256;
	char *bytes;

	// A text never reaches TEXT_MOST bytes with its zero, and past that, growing fails.
	if (t->length + more >= TEXT_MOST)
		return 0;
	if (t->length + more < t->room)
		return 1;
	while (room <= t->length + more)
		room *= 2;
	if ((bytes = (char *)realloc(t->bytes, room)) == NULL)
		return 0;
	t->bytes = bytes;
	t->room = room;
	return 1;
}

void
text_vadd(struct text *t, const char *format, va_list ap)
{
	va_list again;
	int n;

	va_copy(again, ap);
	// The copy is measured so that ap stays unread for the write below.
	n = vsnprintf(NULL, 0, format, again);
	va_end(again);
	// Once cut, every later piece is dropped too, so the text never goes on after a missing piece.
	if (n < 0 || t->cut || !grow(t, (size_t)n)) {
		t->cut = 1;
		return;
	}
	vsnprintf(t->bytes + t->length, t->room - t->length, format, ap);
	t->length += (size_t)n;
}

void
text_add(struct text *t, const char *format, ...)
{
	va_list ap;

	va_start(ap, format);
	text_vadd(t, format, ap);
	va_end(ap);
}

void
text_piece(struct text *t, const char *separator, const char *format, ...)
{
	va_list ap;

	if (t->length > 0)
		text_add(t, "%s", separator);
	va_start(ap, format);
	text_vadd(t, format, ap);
	va_end(ap);
}

void
text_quote(struct text *t, const char *bytes, size_t length, size_t room)
{
	char *shown = (char *)malloc(room);

	if (shown == NULL) {
		t->cut = 1;
		return;
	}
	visible_quote(bytes, length, shown, room);
	text_add(t, "%s", shown);
	free(shown);
}

size_t
words_length(const char *words, size_t length)
{
	// "Bad name. \n" with length 11 gives 8, "Bad name".
	while (length > 0 && (words[length - 1] == '.' || words[length - 1] == ' ' ||
	    words[length - 1] == '\n'))
		length--;
	return length;
}

const char *
text_of(const struct text *t)
{
	return t->bytes != NULL ? t->bytes : "";
}

void
text_free(struct text *t)
{
	free(t->bytes);
	t->bytes = NULL;
	t->length = t->room = 0;
	t->cut = 0;
}
