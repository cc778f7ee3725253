/* SPDX-License-Identifier: ISC */
#include "visible.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

/*
 * The length of the valid UTF-8 sequence that starts at s, 0 when the
 * bytes there are not one.  Overlong forms, surrogates and code points
 * above U+10FFFF are not valid.
 */
static size_t
utf8_length(const unsigned char *s, size_t left)
{
	unsigned char lo = 0x80, hi = 0xbf;
	size_t length, i;

	if (s[0] >= 0xc2 && s[0] <= 0xdf)
		length = 2;
	else if (s[0] >= 0xe0 && s[0] <= 0xef)
		length = 3;
	else if (s[0] >= 0xf0 && s[0] <= 0xf4)
		length = 4;
	else
		return 0;
	if (s[0] == 0xe0)
		lo = 0xa0;
	else if (s[0] == 0xed)
		hi = 0x9f;
	else if (s[0] == 0xf0)
		lo = 0x90;
	else if (s[0] == 0xf4)
		hi = 0x8f;
	if (left < length || s[1] < lo || s[1] > hi)
		return 0;
	for (i = 2; i < length; i++)
		if (s[i] < 0x80 || s[i] > 0xbf)
			return 0;
	return length;
}

static void
put_escaped(unsigned char byte, FILE *out)
{
	static const char hex[] = "0123456789abcdef";

	putc_unlocked('\\', out);
	putc_unlocked('x', out);
	putc_unlocked(hex[byte >> 4], out);
	putc_unlocked(hex[byte & 0xf], out);
}

/*
 * The length of the printable character at s (ASCII or valid UTF-8 other
 * than a C1 control), 0 when the byte there must be escaped.
 */
static size_t
printable_length(const unsigned char *s, size_t left)
{
	size_t n;

	if (s[0] >= 0x20 && s[0] < 0x7f)
		return 1;
	if (s[0] < 0x80 || (n = utf8_length(s, left)) == 0)
		return 0;
	/* U+0080 to U+009F are the C1 controls, as C2 80 to C2 9F. */
	return s[0] == 0xc2 && s[1] <= 0x9f ? 0 : n;
}

/*
 * Whether the backslash at s[at] could be read as the start of an escape:
 * another backslash, an x, or an escape of the next byte follows it.
 */
static int
backslash_is_ambiguous(const unsigned char *s, size_t at, size_t length)
{
	if (at + 1 >= length)
		return 0;
	return s[at + 1] == '\\' || s[at + 1] == 'x' ||
	    printable_length(s + at + 1, length - at - 1) == 0;
}

/*
 * The visible form; every_backslash says whether each backslash is doubled
 * or only one that could be read as the start of an escape.
 */
static void
put_shown(const unsigned char *s, size_t length, int every_backslash, FILE *out)
{
	size_t at = 0, clean = 0, n;

	/* Runs of bytes that need nothing go out in one write. */
	while (at < length) {
		if (s[at] == '\\') {
			if (!every_backslash && !backslash_is_ambiguous(s, at, length)) {
				at++;
				continue;
			}
			fwrite_unlocked(s + clean, 1, at - clean, out);
			fputs_unlocked("\\\\", out);
			clean = ++at;
			continue;
		}
		if ((n = printable_length(s + at, length - at)) > 0) {
			at += n;
			continue;
		}
		fwrite_unlocked(s + clean, 1, at - clean, out);
		/* A C1 control in UTF-8 is two bytes, each escaped. */
		n = s[at] == 0xc2 && utf8_length(s + at, length - at) == 2 ? 2 : 1;
		while (n-- > 0)
			put_escaped(s[at++], out);
		clean = at;
	}
	fwrite_unlocked(s + clean, 1, at - clean, out);
}

void
put_visible(const char *text, size_t length, FILE *out)
{
	put_shown((const unsigned char *)text, length, 1, out);
}

void
put_copyable(const char *text, size_t length, FILE *out)
{
	put_shown((const unsigned char *)text, length, 0, out);
}

void
put_on_one_line(const char *text, size_t length, FILE *out)
{
	const char *end = text + length, *at;

	/* The common case, a value without either, in one write. */
	if (memchr(text, '\n', length) == NULL && memchr(text, '\r', length) == NULL) {
		fwrite_unlocked(text, 1, length, out);
		return;
	}
	for (at = text; at < end; at++) {
		if (*at != '\n' && *at != '\r')
			continue;
		fwrite_unlocked(text, 1, (size_t)(at - text), out);
		put_escaped((unsigned char)*at, out);
		text = at + 1;
	}
	fwrite_unlocked(text, 1, (size_t)(end - text), out);
}

void
put_name_on_one_line(const char *text, size_t length, FILE *out)
{
	/* A line that begins with a tab is a value's. */
	if (length > 0 && text[0] == '\t') {
		put_escaped('\t', out);
		text++;
		length--;
	}
	put_on_one_line(text, length, out);
}

char *
visible_copy(const char *text, size_t length, size_t *shown_length)
{
	char *shown = NULL;
	FILE *stream;

	if ((stream = open_memstream(&shown, shown_length)) == NULL)
		return NULL;
	put_visible(text, length, stream);
	if (fclose(stream) != 0) {
		free(shown);
		return NULL;
	}
	return shown;
}

/*
 * The length of the unit of visible text at s: an escape (\\ or \xHH), a
 * valid UTF-8 sequence, or one byte.
 */
static size_t
unit_length(const unsigned char *s, size_t left)
{
	size_t n;

	if (s[0] == '\\' && left >= 2 && s[1] == '\\')
		return 2;
	if (s[0] == '\\' && left >= 4 && s[1] == 'x' && isxdigit(s[2]) && isxdigit(s[3]))
		return 4;
	if (s[0] >= 0x80 && (n = utf8_length(s, left)) > 0)
		return n;
	return 1;
}

/* The longest start of text, at most limit bytes, that splits no unit. */
static size_t
edge_before(const char *text, size_t length, size_t limit)
{
	const unsigned char *s = (const unsigned char *)text;
	size_t at = 0, n;

	while (at < length && (n = unit_length(s + at, length - at)) <= limit - at)
		at += n;
	return at;
}

void
visible_quote(const char *text, size_t length, char *out, size_t size)
{
	size_t mark = strlen(VISIBLE_CUT_MARK), shown_length = 0, keep;
	char *shown;

	if (size <= mark) {
		if (size > 0)
			out[0] = '\0';
		return;
	}
	if ((shown = visible_copy(text, length, &shown_length)) == NULL) {
		strcpy(out, VISIBLE_CUT_MARK);
		return;
	}
	/* Cut at an edge, so no escape or character is split. */
	keep = shown_length < size - mark ? shown_length :
	    edge_before(shown, shown_length, size - mark - 1);
	memcpy(out, shown, keep);
	strcpy(out + keep, keep < shown_length ? VISIBLE_CUT_MARK : "");
	free(shown);
}

void
visible_append(char *out, size_t size, const char *separator, const char *text)
{
	size_t used = strlen(out), mark = strlen(VISIBLE_CUT_MARK), sep = strlen(separator);
	size_t length = strlen(text), keep, edge;

	/*
	 * A cut out ends with the mark, and fills out but for the few bytes an
	 * edge or a separator took back: a whole text that ends with the mark
	 * leaves more room than that.
	 */
	if (used >= mark && strcmp(out + used - mark, VISIBLE_CUT_MARK) == 0 && used + 8 >= size)
		return;
	if (used + sep + length < size) {
		memcpy(out + used, separator, sep);
		memcpy(out + used + sep, text, length + 1);
		return;
	}
	if (size <= mark + 1)
		return;
	/* Room for the mark, taken from what out holds if need be. */
	if (used > size - 1 - mark)
		used = edge_before(out, used, size - 1 - mark);
	keep = size - 1 - mark - used;
	if (sep <= keep) {
		edge = edge_before(text, length, keep - sep);
		memcpy(out + used, separator, sep);
		memcpy(out + used + sep, text, edge);
		used += sep + edge;
	}
	memcpy(out + used, VISIBLE_CUT_MARK, mark + 1);
}
