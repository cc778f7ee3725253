/* SPDX-License-Identifier: ISC */
#include "visible.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/*
 * 0 when not valid: overlong forms, surrogates and code points above
 * U+10FFFF are not.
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
 * ASCII or valid UTF-8 other than a C1 control; 0 when the byte must be
 * escaped.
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

static int
is_hex_digit(unsigned char c)
{
	return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

static int
reads_as_escape(const unsigned char *s, size_t left)
{
	return left >= 4 && s[0] == '\\' && s[1] == 'x' && is_hex_digit(s[2]) &&
	    is_hex_digit(s[3]);
}

/*
 * The form of the failure reports' quotes: a zero byte is escaped as any
 * other control, for a certificate's name goes on past one.
 */
static void
put_quoted(const unsigned char *s, size_t length, FILE *out)
{
	size_t at = 0, clean = 0, n;

	/* Runs of bytes that need nothing go out in one write. */
	while (at < length) {
		if (s[at] == '\\') {
			if (reads_as_escape(s + at, length - at)) {
				fwrite_unlocked(s + clean, 1, at - clean, out);
				put_escaped(s[at], out);
				clean = at + 1;
			}
			at++;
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
	put_quoted((const unsigned char *)text, length, out);
}

/*
 * A byte that may need a look is a control (zero included), DEL, a
 * backslash, or above ASCII, which reads as negative.
 */
typedef signed char block16 __attribute__((vector_size(16)));
typedef uint64_t halves16 __attribute__((vector_size(16)));

static inline int
block_needs_a_look(block16 b)
{
	halves16 hit = (halves16)((b < 0x20) | (b == 0x7f) | (b == '\\'));

	return (hit[0] | hit[1]) != 0;
}

/*
 * Every load stays in bounds; from the block where a byte may need a look
 * on, the caller reads byte by byte.
 */
static inline size_t
plain_run(const unsigned char *s, size_t length)
{
	block16 b;
	uint64_t half[2];
	size_t at = 0;

	if (length >= 16) {
		for (; at + 16 <= length; at += 16) {
			memcpy(&b, s + at, 16);
			if (block_needs_a_look(b))
				return at;
		}
		if (at == length)
			return at;
		/* The last block ends where the text ends, over bytes already tested. */
		memcpy(&b, s + length - 16, 16);
		return block_needs_a_look(b) ? at : length;
	}
	if (length >= 8) {
		/* Two halves that overlap where the text is shorter than 16. */
		memcpy(&half[0], s, 8);
		memcpy(&half[1], s + length - 8, 8);
		memcpy(&b, half, 16);
		return block_needs_a_look(b) ? 0 : length;
	}
	while (at < length && s[at] >= 0x20 && s[at] < 0x7f && s[at] != '\\')
		at++;
	return at;
}

/*
 * The listing's form, from at on: see put_value_visible.  A tab at the
 * start is escaped where lone_tab says so.
 */
static void
put_shown(const unsigned char *s, size_t at, size_t length, int lone_tab, FILE *out)
{
	size_t clean = 0, n;
	unsigned char c;

	while (at < length) {
		c = s[at];
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			at++;
			continue;
		}
		if ((c == '\t' && (at > 0 || !lone_tab)) ||
		    (c == '\\' && !reads_as_escape(s + at, length - at))) {
			at++;
			continue;
		}
		if (c == '\0')
			break;
		if (c >= 0x80 && (n = printable_length(s + at, length - at)) > 0) {
			at += n;
			continue;
		}
		fwrite_unlocked(s + clean, 1, at - clean, out);
		/* A C1 control in UTF-8 is two bytes, each escaped. */
		n = c == 0xc2 && utf8_length(s + at, length - at) == 2 ? 2 : 1;
		while (n-- > 0)
			put_escaped(s[at++], out);
		clean = at;
	}
	fwrite_unlocked(s + clean, 1, at - clean, out);
}

size_t
visible_plain_run(const char *text, size_t length)
{
	return plain_run((const unsigned char *)text, length);
}

void
put_value_visible(const char *text, size_t length, FILE *out)
{
	const unsigned char *s = (const unsigned char *)text;
	size_t plain = plain_run(s, length);

	/* A value of plain ASCII, the common case, in one write. */
	if (plain == length)
		fwrite_unlocked(text, 1, length, out);
	else
		put_shown(s, plain, length, 0, out);
}

void
put_name_visible(const char *text, size_t length, FILE *out)
{
	const unsigned char *s = (const unsigned char *)text;

	if (plain_run(s, length) == length)
		fwrite_unlocked(text, 1, length, out);
	else
		put_shown(s, 0, length, 1, out);
}

static char *
copy_of(void (*put)(const char *, size_t, FILE *), const char *text, size_t length,
    size_t *shown_length)
{
	char *shown = NULL;
	FILE *stream;

	if ((stream = open_memstream(&shown, shown_length)) == NULL)
		return NULL;
	put(text, length, stream);
	if (fclose(stream) != 0) {
		free(shown);
		return NULL;
	}
	return shown;
}

char *
value_visible_copy(const char *text, size_t length, size_t *shown_length)
{
	return copy_of(put_value_visible, text, length, shown_length);
}

char *
visible_copy(const char *text, size_t length, size_t *shown_length)
{
	return copy_of(put_visible, text, length, shown_length);
}

/*
 * A unit is an escape (\xhh), a valid UTF-8 sequence, or one byte.
 */
static size_t
unit_length(const unsigned char *s, size_t left)
{
	size_t n;

	if (reads_as_escape(s, left))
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
