/* SPDX-License-Identifier: ISC */
/*
 * A server's bytes, shown on a terminal without letting them drive it.
 */
#ifndef QUORVEL_VISIBLE_H
#define QUORVEL_VISIBLE_H

#include <stddef.h>
#include <stdio.h>

/*
 * Writes text to out in a visible, unambiguous form: C0 and C1 controls
 * (raw or UTF-8), DEL and bytes that are not valid UTF-8 as \xHH, a
 * backslash as \\; printable ASCII and valid UTF-8 unchanged.
 */
void put_visible(const char *text, size_t length, FILE *out);

/*
 * The same form for a value that is read to be copied, a DN above all: a
 * backslash is doubled only where it could be read as the start of an
 * escape (before another backslash, an x, or a byte that is escaped).
 */
void put_copyable(const char *text, size_t length, FILE *out);

/*
 * Writes text as it is, but each line feed as \x0a and each carriage
 * return as \x0d, so that it takes one line whatever it holds.
 */
void put_on_one_line(const char *text, size_t length, FILE *out);

/*
 * The same for an attribute's name, which a leading tab, written \x09,
 * would make read as a value.
 */
void put_name_on_one_line(const char *text, size_t length, FILE *out);

/* The visible form of text, in memory of its own, or null when memory runs out. */
char *visible_copy(const char *text, size_t length, size_t *shown_length);

/* What marks a text that had to be cut to fit. */
#define VISIBLE_CUT_MARK "...(cut)"

/* The visible form of text in out, with the mark where it had to be cut. */
void visible_quote(const char *text, size_t length, char *out, size_t size);

/*
 * Appends separator and text, both in the visible form already (or plain
 * words), to the string out of size bytes.  What does not fit is cut at the
 * edge of a character or an escape and marked, once: nothing is appended
 * after the mark.
 */
void visible_append(char *out, size_t size, const char *separator, const char *text);

#endif
