/* SPDX-License-Identifier: ISC */
/*
 * A cause's text.  It stops at TEXT_MOST bytes, more than a report holds,
 * so that the report's one cut falls before any stop.
 */
#ifndef QUORVEL_TEXT_H
#define QUORVEL_TEXT_H

#include <stdarg.h>
#include <stddef.h>

#define TEXT_MOST 16384

struct text {
	char *bytes;		/* null until something is added */
	size_t length, room;
	int cut;		/* a piece did not fit whole */
};

#define TEXT_EMPTY { NULL, 0, 0, 0 }

/* Appends the words of format, filled in. */
void text_add(struct text *t, const char *format, ...) __attribute__((format(printf, 2, 3)));
void text_vadd(struct text *t, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* The same after separator, where t holds something already. */
void text_piece(struct text *t, const char *separator, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/*
 * Appends a certificate's or a server's bytes in the visible form, cut
 * and marked as visible_quote cuts them to fit room bytes.
 */
void text_quote(struct text *t, const char *bytes, size_t length, size_t room);

/* The length of words without a final full stop, and the blanks or line ends after it. */
size_t words_length(const char *words, size_t length);

/* "" when nothing. */
const char *text_of(const struct text *t);

void text_free(struct text *t);

#endif
