/*
 * Checks the text and number helpers, mostly by running tables of inputs through one function at a
 * time and comparing exact results. The tables concentrate on edge cases such as empty text,
 * counts below zero or past the end, and values an int cannot hold. The tests share no data, but
 * the numeric locale belongs to the whole process, and both str and val follow it. The test that
 * changes it therefore runs its checks between two setlocale calls.
 */
#include "helpers/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/process.h"

namespace torbelk {
namespace {

TEST(TextTest, InstrAndInstrrev) {
  struct Case {
    std::string text, search;
    int first, last;
  } cases[] = {
      {"a.b.c", ".", 2, 4},         {"abc", ".", 0, 0},         {"abc", "", 0, 0},
      {"aaa", "aa", 1, 2},  // overlapping occurrences count
      {"/home/u.v/pic", ".", 8, 8}, {"/home/u/pic", ".", 0, 0}, {"", ".", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.search);
    // Positions count from 1 and 0 means not found, which is also the answer for an empty search.
    // A start of -1 searches from the beginning.
    EXPECT_EQ(instr(c.text, c.search, -1), c.first);
    EXPECT_EQ(instrrev(c.text, c.search), c.last);
  }
  // Starting at the third character skips the dot at 2, and the result still counts from the
  // beginning of the text.
  EXPECT_EQ(instr("a.b.c", ".", 3), 4);
  EXPECT_EQ(instr("a.b.c", ".", 0), 2);
  EXPECT_EQ(instr("a.b.c", ".", 99), 0);
}

TEST(TextTest, Mid) {
  struct Case {
    int start, length;
    const char* want;
  } cases[] = {
      {3, 2, "cd"},     {3, -1, "cdef"},    {3, -5, "cdef"},  {5, 9, "ef"},
      {0, 2, "abcdef"}, {-4, 1, "abcdef"},  {6, 1, "f"},      {7, 1, ""},
      {2, 0, ""},       {3, 3 - 9, "cdef"}, {1, 6, "abcdef"}, {1, 2147483647, "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.length));
    // A start below 1 returns the whole text whatever the length, and a negative length runs to
    // the end. With start 1 and length 2147483647, adding the two would overflow an int.
    EXPECT_EQ(mid("abcdef", c.start, c.length), c.want);
  }
}

TEST(TextTest, Left) {
  struct Case {
    int n;
    const char* want;
  } cases[] = {{2, "ab"}, {0, ""}, {-1, "abcdef"}, {6, "abcdef"}, {9, "abcdef"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(left("abcdef", c.n), c.want);
  }
}

TEST(TextTest, LcaseChopReplace) {
  EXPECT_EQ(lcase("PnG.XPM"), "png.xpm");
  EXPECT_EQ(lcase("\xc3\x84"), "\xc3\x84");  // UTF-8 bytes pass unchanged

  EXPECT_EQ(chop(" \t\r\n \n"), "");
  EXPECT_EQ(chop("  640 480 3 1\n"), "640 480 3 1");
  EXPECT_EQ(chop("a\nb\n"), "a\nb");
  EXPECT_EQ(chop(""), "");
  EXPECT_EQ(chop("\va\v"), "\va\v");  // only CR, LF, TAB and space

  EXPECT_EQ(replace("1 920 ", " ", ""), "1920");
  EXPECT_EQ(replace("abc", "", "x"), "abc");
  EXPECT_EQ(replace("aaa", "aa", "b"), "ba");     // no overlap
  EXPECT_EQ(replace("aXa", "a", "aa"), "aaXaa");  // replacements are not searched
}

TEST(TextTest, Str) {
  struct Case {
    double number;
    const char* want;
  } cases[] = {
      {2, "2"},
      {-3, "-3"},
      {0, "0"},
      {1.5, "1.5"},
      {4.0 / 3.0, "1.33333"},
      {0.75, "0.75"},
      {640.0 / 480.0, "1.33333"},
      {1e-5, "1e-05"},
      {1234567.5, "1.23457e+06"},
      {std::numeric_limits<double>::infinity(), "-2147483648"},
      {3e9, "-2147483648"},
      {std::nan(""), "nan"},
      {-std::nan(""), "-nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Fractions keep six significant digits, so 1234567.5 becomes 1.23457e+06. Infinity and 3e9,
    // which do not fit an int, both give the lowest int.
    EXPECT_EQ(str(c.number), c.want);
  }
}

TEST(TextTest, Split) {
  struct Case {
    std::string text;
    char delimiter;
    std::vector<std::string> want;
  } cases[] = {
      {"png jpg bmp ico tiff", ' ', {"png", "jpg", "bmp", "ico", "tiff"}},
      {"640|480", '|', {"640", "480"}},
      {"640|480\n48|48\n", '\n', {"640|480", "48|48", ""}},
      {"a  b", ' ', {"a", "", "b"}},
      {"a ", ' ', {"a", ""}},
      {" a", ' ', {"", "a"}},
      {"", ' ', {}},
      {"|", '|', {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each delimiter ends a field even if nothing follows, so "|" gives two empty fields, yet
    // empty text gives none.
    EXPECT_EQ(split(c.text, c.delimiter), c.want);
  }
}

TEST(TextTest, Val) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {{"640|", 640},   {" 48", 48}, {"123\" y", 123}, {"1 920", 1}, {"abc", 0},
               {"  -12x", -12}, {"", 0},     {"1.5", 1.5},     {"2e3", 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reading stops at the first character that cannot continue the number, so "1 920" gives 1.
    EXPECT_EQ(val(c.text), c.want);
  }
}

TEST(TextTest, RoundHalfToEven) {
  struct Case {
    double value;
    bool ok;
    int want;
  } cases[] = {{2.5, true, 2},
               {3.5, true, 4},
               {-2.5, true, -2},
               {64.0, true, 64},
               {2147483647.0, true, 2147483647},
               {2147483648.0, false, 0},
               {std::nan(""), false, 0},
               {-std::numeric_limits<double>::infinity(), false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    int got = 0;
    EXPECT_EQ(round_even_i32(c.value, &got), c.ok);
    // Rejected rows check only the return value; their want of 0 is never compared.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Numbers are written and read with the decimal separator of the locale.
TEST(TextTest, StrAndValFollowADecimalCommaLocale) {
  // Must come before setlocale, which looks for the locale's files in this folder.
  setenv("LOCPATH", TEST_LOCALE_DIR, 1);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "locale not built in " TEST_LOCALE_DIR;
  EXPECT_EQ(str(4.0 / 3.0), "1,33333");
  EXPECT_EQ(str(1.5), "1,5");
  EXPECT_EQ(str(2), "2");
  EXPECT_EQ(val("1,5"), 1.5);
  // The dot ends the number here, leaving 1.
  EXPECT_EQ(val("1.5"), 1);
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace torbelk
