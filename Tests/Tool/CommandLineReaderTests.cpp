/*
 * Checks how a byte stream is cut into command lines: which line ends are removed, how invalid
 * UTF-8 is replaced and what happens past the size limit. A helper drains the reader into a list,
 * so each case compares a whole input with its expected lines. An over-long line yields an entry
 * with the flag set and no text, and reading resumes after it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "QuorlenAccount/AccountTool.h"

namespace quorlen {
namespace {

struct ReadLine {
    std::string text;
    bool tooLarge;
    friend bool operator==(const ReadLine&, const ReadLine&) = default;
};

// GoogleTest finds this function through the namespace of its argument and uses it to print
// mismatches.
void PrintTo(const ReadLine& line, std::ostream* out) {
    *out << (line.tooLarge ? "(too large)" : "") << "[" << line.text << "]";
}

// An empty line is still a value, so the loop stops only when next() returns an empty optional.
std::vector<ReadLine> readAll(const std::string& input, std::size_t limit = Command::maximumLineBytes) {
    std::istringstream in(input);
    CommandLineReader reader(in, limit);
    std::vector<ReadLine> lines;
    while (auto line = reader.next()) lines.push_back({line->text, line->tooLarge});
    return lines;
}

TEST(CommandLineReader, SplitsLinesAndDropsTheirEnds) {
    EXPECT_EQ(readAll(""), std::vector<ReadLine>{});
    EXPECT_EQ(readAll("a\nb\n"), (std::vector<ReadLine>{{"a", false}, {"b", false}}));
    EXPECT_EQ(readAll("a\r\nb"), (std::vector<ReadLine>{{"a", false}, {"b", false}}));
    EXPECT_EQ(readAll("\n\n"), (std::vector<ReadLine>{{"", false}, {"", false}}));
    EXPECT_EQ(readAll("a\r\r\n"), (std::vector<ReadLine>{{"a\r", false}}));  // one "\r" only
    EXPECT_EQ(readAll("\r\n"), (std::vector<ReadLine>{{"", false}}));
    EXPECT_EQ(readAll("a\rb\n"), (std::vector<ReadLine>{{"a\rb", false}}));
}

TEST(CommandLineReader, InvalidUTF8BecomesReplacementCharacters) {
    // The literal is split because "\xffb" would be read as one hex escape, b being a hex digit.
    // "\xc3" starts a two-byte sequence that the line end cuts short.
    const std::vector<ReadLine> lines = readAll("a\xff" "b\n\xc3\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "a\xef\xbf\xbd" "b");
    EXPECT_EQ(lines[1].text, "\xef\xbf\xbd");
}

TEST(CommandLineReader, LimitAppliesWithoutTheLineEnd) {
    const std::size_t limit = 10;
    const std::string exact(limit, 'x');
    EXPECT_EQ(readAll(exact + "\n", limit), (std::vector<ReadLine>{{exact, false}}));
    EXPECT_EQ(readAll(exact + "\r\n", limit), (std::vector<ReadLine>{{exact, false}}));
    EXPECT_EQ(readAll(exact, limit), (std::vector<ReadLine>{{exact, false}}));
    // One byte over the limit loses the whole text; it is not shortened to ten bytes.
    EXPECT_EQ(readAll(exact + "y\n", limit), (std::vector<ReadLine>{{"", true}}));
    EXPECT_EQ(readAll(exact + "y", limit), (std::vector<ReadLine>{{"", true}}));
    EXPECT_EQ(readAll(exact + "\r", limit), (std::vector<ReadLine>{{"", true}}));  // no line feed: "\r" stays
    // A replacement character takes three bytes: nine bytes and one bad byte make twelve.
    EXPECT_EQ(readAll(std::string(9, 'x') + "\xff\n", limit), (std::vector<ReadLine>{{"", true}}));
}

TEST(CommandLineReader, AnOverLongLineIsSkippedWholeAndReadingGoesOn) {
    // Far more than the limit, so the reader must discard up to the next line feed for "next" to
    // come out whole.
    const std::string huge(3 * 1024 * 1024 + 17, 'z');
    const std::vector<ReadLine> lines = readAll("first\n" + huge + "\nnext\n" + std::string(65535, 'k') + "\r\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], (ReadLine{"first", false}));
    EXPECT_EQ(lines[1], (ReadLine{"", true}));
    EXPECT_EQ(lines[2], (ReadLine{"next", false}));
    // With its "\r\n" this line is 65537 bytes long, yet it passes because only the 65535 bytes of
    // text count.
    EXPECT_EQ(lines[3], (ReadLine{std::string(65535, 'k'), false}));
    EXPECT_EQ(readAll(std::string(65536, 'k') + "\n"), (std::vector<ReadLine>{{"", true}}));
}

}  // namespace
}  // namespace quorlen
