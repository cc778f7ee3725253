/* SPDX-License-Identifier: ISC */
/*
 * A server's bytes, shown on a terminal or written to a log without
 * letting them drive the one or forge a line in the other.
 */
#ifndef QUORVEL_VISIBLE_H
#define QUORVEL_VISIBLE_H

#include <stddef.h>
#include <stdio.h>

/* For failure reports: as put_value_visible, but a tab and a zero byte are escaped too. */
void put_visible(const char *text, size_t length, FILE *out);

/*
 * The form of every text a server sent, listed or reported, on any
 * stream: the C0 controls but a tab, DEL, the C1 controls (raw or UTF-8)
 * and bytes that are not valid UTF-8 as \xhh; a backslash as \x5c where
 * an x and two hex digits follow it, and as it is elsewhere, so that a
 * DN's own escapes read as they are.  Replacing each \xhh by its byte
 * gives the text back.  A listed value ends at its first zero byte.
 */
void put_value_visible(const char *text, size_t length, FILE *out);

/* How much of the start of text needs no escaping; read 16 bytes at a time. */
size_t visible_plain_run(const char *text, size_t length);

/* The same for an attribute's name, but a tab that begins it, written
 * \x09: a line that begins with a tab is a value's. */
void put_name_visible(const char *text, size_t length, FILE *out);

/* A value's visible form, in memory of its own, or null when memory runs out. */
char *value_visible_copy(const char *text, size_t length, size_t *shown_length);

/* The form of put_visible, in memory of its own, or null when memory runs out. */
char *visible_copy(const char *text, size_t length, size_t *shown_length);

#define VISIBLE_CUT_MARK "...(cut)"

void visible_quote(const char *text, size_t length, char *out, size_t size);

/*
 * separator and text are in the visible form already.  What does not fit
 * is cut at the edge of a character or an escape and marked, once.
 */
void visible_append(char *out, size_t size, const char *separator, const char *text);

#endif
