// SPDX-License-Identifier: ISC
// The visible forms, byte by byte: a row on each side of every edge where
// one value decides between shown as it is and escaped.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "visible.h"

namespace {

// What write makes of text.  The value is followed in memory by a
// continuation byte that is not its own: a sequence cut short at the end
// must not take it in.
std::string written_by(void (*write)(const char *, size_t, FILE *), const std::string &text)
{
	std::string held = text + "\x80";
	char *buf = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&buf, &size);
	write(held.data(), text.size(), out);
	fclose(out);
	std::string result(buf, size);
	free(buf);
	return result;
}

std::string shown(const std::string &text) { return written_by(put_visible, text); }

struct Row {
	const char *name;
	std::string text, visible;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class Visible : public testing::TestWithParam<Row> {};

// Each value also stands between two plain letters, so that a wrong
// length for a sequence shows in what follows it.
TEST_P(Visible, ShowsEachByteAsATerminalMayTakeIt)
{
	const Row &r = GetParam();
	EXPECT_EQ(shown(r.text), r.visible);
	EXPECT_EQ(shown("a" + r.text + "z"), "a" + r.visible + "z");
}

INSTANTIATE_TEST_SUITE_P(Edges, Visible, testing::Values(
    // ASCII: controls below the blank, DEL, and the first byte above ASCII.
    Row{"Us1f", "\x1f", "\\x1f"},
    Row{"Blank20", " ", " "},
    Row{"Tilde7e", "~", "~"},
    Row{"Del7f", "\x7f", "\\x7f"},
    Row{"Raw80", "\x80", "\\x80"},
    Row{"Raw9f", "\x9f", "\\x9f"},
    Row{"RawA0", "\xa0", "\\xa0"},
    Row{"ZeroByte", std::string("\0", 1), "\\x00"},
    // The C1 controls in UTF-8, U+0080 to U+009F, and the first after them.
    Row{"U0080", "\xc2\x80", "\\xc2\\x80"},
    Row{"U009F", "\xc2\x9f", "\\xc2\\x9f"},
    Row{"U00A0", "\xc2\xa0", "\xc2\xa0"},
    // Two-byte leads from C2 to DF; C0 and C1 only make overlong forms.
    Row{"OverlongC080", "\xc0\x80", "\\xc0\\x80"},
    Row{"OverlongC1BF", "\xc1\xbf", "\\xc1\\xbf"},
    Row{"U07FF", "\xdf\xbf", "\xdf\xbf"},
    Row{"U0800", "\xe0\xa0\x80", "\xe0\xa0\x80"},
    Row{"OverlongE09FBF", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
    // Surrogates (U+D800 to U+DFFF) are no characters.
    Row{"UD7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
    Row{"SurrogateEDA080", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    Row{"UE000", "\xee\x80\x80", "\xee\x80\x80"},
    Row{"UFFFF", "\xef\xbf\xbf", "\xef\xbf\xbf"},
    Row{"U10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
    Row{"OverlongF08FBFBF", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
    Row{"U10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    Row{"AboveU10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    Row{"LeadF5", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
    // Continuation bytes run from 80 to BF.
    Row{"ContinuationBF", "\xc3\xbf", "\xc3\xbf"},
    Row{"ContinuationC0", "\xc3\xc0", "\\xc3\\xc0"},
    Row{"Continuation7F", "\xc3\x7f", "\\xc3\\x7f"},
    Row{"ThirdByteOutOfRange", "\xe2\x82\xc0", "\\xe2\\x82\\xc0"},
    Row{"FourthByteOutOfRange", "\xf0\x9f\x94\x7f", "\\xf0\\x9f\\x94\\x7f"},
    // A sequence cut short, at the end of a value and in its middle.
    Row{"CutAtTheEnd", "ok\xe2\x98", "ok\\xe2\\x98"},
    Row{"FourByteCutAtTheEnd", "\xf0\x9f\x94", "\\xf0\\x9f\\x94"},
    Row{"CutInTheMiddle", "\xe2\x98 ok", "\\xe2\\x98 ok"},
    // A backslash is escaped only where it would read as an escape, so an
    // escape cannot be forged and a DN's own escapes read as they are.
    Row{"BackslashBeforeAnEscapedByte", "\\\x1b", "\\\\x1b"},
    Row{"BackslashAfterAnEscape", "\x1b\\", "\\x1b\\"},
    Row{"BackslashPair", "\\\\", "\\\\"},
    Row{"TextThatLooksEscaped", "\\x41", "\\x5cx41"}),
    [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The form of everything a server sent: bytes are escaped as above (the
// pieces below take each kind to every place), but a tab, and a backslash
// is written \x5c only where \x and two hex digits follow it, so a DN
// reads as it is.
std::string value_shown(const std::string &text) { return written_by(put_value_visible, text); }
std::string name_shown(const std::string &text) { return written_by(put_name_visible, text); }

class Listed : public testing::TestWithParam<Row> {};

TEST_P(Listed, EscapesWhatReadsAsAnEscapeAndNothingElse)
{
	EXPECT_EQ(value_shown(GetParam().text), GetParam().visible);
}

INSTANTIATE_TEST_SUITE_P(Edges, Listed, testing::Values(
    Row{"BackslashBeforeALetter", "a\\b", "a\\b"},
    Row{"BackslashBeforeACapitalX", "\\X41", "\\X41"},
    Row{"BackslashBeforeAnEscape", "\\x41", "\\x5cx41"},
    Row{"BackslashBeforeAnEscapeInCapitals", "\\xAF", "\\x5cxAF"},
    Row{"BackslashBeforeOneHexDigit", "\\x4", "\\x4"},
    Row{"BackslashBeforeANonHexDigit", "\\x4g", "\\x4g"},
    Row{"BackslashPair", "\\\\", "\\\\"},
    Row{"BackslashPairBeforeAnEscape", "\\\\x0a", "\\\\x5cx0a"},
    Row{"BackslashAtTheEnd", "a\\", "a\\"},
    Row{"BackslashBeforeAnEscapedByte", "\\\x1b", "\\\\x1b"},
    Row{"BackslashBeforeValidUtf8", "\\\xc3\xa9", "\\\xc3\xa9"},
    Row{"EscapedDnComma", "CN=Smith\\, John", "CN=Smith\\, John"},
    Row{"EscapedDnHexPair", "CN=a\\2Cb", "CN=a\\2Cb"},
    Row{"TabInsideAValue", "a\tb", "a\tb"},
    Row{"TabThatBeginsAValue", "\tb", "\tb"},
    Row{"EndsAtAZeroByte", std::string("ab\0\x1b", 4), "ab"},
    // Where the blocks of 16 bytes and the halves of 8 meet.
    Row{"EscapeAfterOneBlock", std::string(16, 'a') + "\x1b", std::string(16, 'a') + "\\x1b"},
    Row{"EscapeEndingAShortText", std::string(14, 'a') + "\x1b", std::string(14, 'a') + "\\x1b"},
    Row{"EscapeEndingEightBytes", std::string(7, 'a') + "\x7f", std::string(7, 'a') + "\\x7f"},
    Row{"ZeroByteAfterTwoBlocks", std::string(33, 'a') + std::string("\0b", 2), std::string(33, 'a')}),
    [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// A name is a value but for a tab that begins it: that line would be a value's.
TEST(ListedName, EscapesATabThatBeginsIt)
{
	EXPECT_EQ(name_shown("\tdc=forged"), "\\x09dc=forged");
	EXPECT_EQ(name_shown("a\tb"), "a\tb");
	EXPECT_EQ(name_shown("\t\t"), "\\x09\t");
	EXPECT_EQ(name_shown(""), "");
}

// Each \xhh back to its byte: the form's own inverse.
std::string undone(const std::string &shown)
{
	std::string text;
	for (size_t at = 0; at < shown.size(); at++) {
		if (shown.compare(at, 2, "\\x") == 0 && at + 3 < shown.size() && isxdigit((unsigned char)shown[at + 2]) &&
		    isxdigit((unsigned char)shown[at + 3])) {
			text += (char)std::stoi(shown.substr(at + 2, 2), nullptr, 16);
			at += 3;
		} else {
			text += shown[at];
		}
	}
	return text;
}

// Every piece that needs the form, at every place of texts up to three
// blocks long: what is shown holds no control but a tab, no DEL, and
// gives the text back.
TEST(Listed, EveryPieceAtEveryPlaceIsShownAndUndone)
{
	const std::string pieces[] = {"\x01", "\t", "\x1b", "\\x41", "\\x4-", "\\\\", "\x7f", "\x80", "\xc2\x85",
	    "\xc3\xa9", "\xe2\x98\x83", "\xf0\x9f\x94", "\xff"};
	for (size_t length = 1; length <= 48; length++) {
		for (size_t at = 0; at < length; at++) {
			for (const std::string &piece : pieces) {
				std::string text = std::string(length, 'a').replace(at, 1, piece);
				std::string shown = value_shown(text);
				EXPECT_EQ(undone(shown), text) << length << " " << at << " " << piece;
				for (unsigned char c : shown)
					ASSERT_TRUE((c >= 0x20 && c != 0x7f) || c == '\t') << length << " " << at << " " << piece;
				bool plain = piece == "\t" || piece == "\\x4-" || piece == "\\\\" || piece == "\xc3\xa9" ||
				             piece == "\xe2\x98\x83";
				EXPECT_EQ(shown == text, plain) << length << " " << at << " " << piece;
			}
		}
	}
}

struct Join {
	const char *name;
	std::string before, separator, text;
	size_t size;
	std::string joined;
};

void PrintTo(const Join &j, std::ostream *os) { *os << j.name; }

class Joined : public testing::TestWithParam<Join> {};

// Visible text joined into a buffer of a fixed size: what does not fit is
// cut at the edge of an escape or a character, and marked.
TEST_P(Joined, IsCutAtAnEdgeAndMarked)
{
	const Join &j = GetParam();
	std::vector<char> out(j.size, 'Z');
	memcpy(out.data(), j.before.c_str(), j.before.size() + 1);
	visible_append(out.data(), j.size, j.separator.c_str(), j.text.c_str());
	EXPECT_EQ(std::string(out.data()), j.joined);
}

INSTANTIATE_TEST_SUITE_P(Edges, Joined, testing::Values(
    Join{"Fits", "a", "; ", "b", 5, "a; b"},
    Join{"NoRoomForTheSeparator", "a", "; ", "bcdefgh", 10, "a...(cut)"},
    // Each text is longer than its buffer; keep counts the bytes left
    // before the mark: 3, then 6.
    Join{"EscapeNotSplit", "", "", "ab\\x0dcdefghijklmnop", 12, "ab...(cut)"},
    Join{"EscapeKept", "", "", "ab\\x0dcdefghijklmnop", 15, "ab\\x0d...(cut)"},
    Join{"BackslashPairIsTwoBytes", "", "", "abc\\\\defghijklmnop", 13, "abc\\...(cut)"},
    Join{"Utf8NotSplit", "", "", "ab\xe2\x98\x83" "defghijklmnop", 13, "ab...(cut)"},
    Join{"Utf8Kept", "", "", "ab\xe2\x98\x83" "defghijklmnop", 14, "ab\xe2\x98\x83...(cut)"},
    // A lone backslash (in a file's name, say) is one byte like any other.
    Join{"LoneBackslash", "", "", "ab\\qrstuvwxyz", 12, "ab\\...(cut)"},
    // Room for the mark is taken from what the buffer held, at an edge too.
    Join{"MarkTakesRoomFromBefore", "abcdef\\x01", ", ", "more", 16, "abcdef...(cut)"},
    // Once cut, nothing follows the mark.
    Join{"NothingAfterTheMark", "abc...(cut)", ", ", "d", 13, "abc...(cut)"},
    // A whole text may end like the mark: what comes after it still goes in.
    Join{"WholeTextEndingLikeTheMark", "DNS:a...(cut)", " or ", "IP:1", 40, "DNS:a...(cut) or IP:1"}),
    [](const testing::TestParamInfo<Join> &info) { return std::string(info.param.name); });

}  // namespace
