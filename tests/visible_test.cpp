// SPDX-License-Identifier: ISC
// The visible form, byte by byte: a row on each side of every edge where
// one value decides between shown as it is and escaped.
#include <gtest/gtest.h>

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
    // A backslash is doubled, so an escape cannot be forged.
    Row{"BackslashBeforeAnEscape", "\\\x1b", "\\\\\\x1b"},
    Row{"BackslashAfterAnEscape", "\x1b\\", "\\x1b\\\\"},
    Row{"TextThatLooksEscaped", "\\x41", "\\\\x41"}),
    [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The form for values read to be copied: a backslash is doubled only where
// it could be read as the start of an escape, so a DN reads as it is.
class Copyable : public testing::TestWithParam<Row> {};

TEST_P(Copyable, DoublesABackslashOnlyBeforeWhatReadsAsAnEscape)
{
	EXPECT_EQ(written_by(put_copyable, GetParam().text), GetParam().visible);
}

INSTANTIATE_TEST_SUITE_P(Edges, Copyable, testing::Values(
    Row{"BeforeALetter", "a\\b", "a\\b"},
    Row{"BeforeACapitalX", "\\X41", "\\X41"},
    Row{"BeforeAnX", "\\x41", "\\\\x41"},
    Row{"BeforeABackslash", "\\\\", "\\\\\\"},
    Row{"BeforeABackslashAndAnX", "\\\\x", "\\\\\\\\x"},
    Row{"AtTheEnd", "a\\", "a\\"},
    Row{"BeforeAControl", "\\\x01", "\\\\\\x01"},
    Row{"BeforeDel", "\\\x7f", "\\\\\\x7f"},
    Row{"BeforeInvalidUtf8", "\\\xff", "\\\\\\xff"},
    Row{"BeforeAC1ControlInUtf8", "\\\xc2\x85", "\\\\\\xc2\\x85"},
    Row{"BeforeValidUtf8", "\\\xc3\xa9", "\\\xc3\xa9"},
    Row{"EscapedDnComma", "CN=Smith\\, John", "CN=Smith\\, John"},
    Row{"EscapedDnHexPair", "CN=a\\2Cb", "CN=a\\2Cb"}),
    [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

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
    Join{"BackslashPairNotSplit", "", "", "abc\\\\defghijklmnop", 13, "abc...(cut)"},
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
