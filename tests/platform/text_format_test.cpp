/*
 * Checks how numbers become text and text becomes numbers, mostly through tables of cases run by
 * one parameterised test body. The decimal separator is the shared state here: SetDecimalSeparator
 * changes it for later calls in the whole process, so the fixtures built on TextFormatTest put '.'
 * back. Output follows the separator, while ParseReal takes '.' and ',' whichever is set. The
 * parse tables also fix that a refused text leaves the caller's variable as it was.
 */
#include "platform/text_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace varnock {
namespace {

// Every test leaves the separator at '.'.
class TextFormatTest : public ::testing::Test {
 protected:
  // gtest runs TearDown after a failed assertion too, so a test may return early with ',' set and
  // the next one still starts from '.'.
  void TearDown() override { SetDecimalSeparator('.'); }
};

struct FixedCase {
  double value;
  int decimals;
  const char* expected;
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from TextFormatTest.
class FormatFixedTest : public TextFormatTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FormatFixedTest, Rounds) {
  const FixedCase& c = GetParam();
  EXPECT_EQ(FormatFixed(c.value, c.decimals), c.expected)
      << c.value << " to " << c.decimals << " decimals";
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. A value that rounds to zero drops
// its minus sign: -0.004999 gives 0.00, while -0.005 still reaches -0.01. A carry may lengthen the
// integer part, as 9.995 becomes 10.00, and a negative decimal count acts like 0.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatFixedTest,
    ::testing::Values(
        FixedCase{2.5, 0, "3"}, FixedCase{3.5, 0, "4"}, FixedCase{-2.5, 0, "-3"},
        FixedCase{0.125, 2, "0.13"}, FixedCase{-0.125, 2, "-0.13"},
        // 2.675 is stored just below 2.675; its 15-digit text is 2.67500000000000.
        FixedCase{2.675, 2, "2.68"}, FixedCase{1.005, 2, "1.01"}, FixedCase{0.045, 2, "0.05"},
        FixedCase{1.0 / 3.0, 3, "0.333"}, FixedCase{2.0 / 3.0, 3, "0.667"},
        FixedCase{-0.001, 2, "0.00"}, FixedCase{-0.004999, 2, "0.00"},
        FixedCase{-0.005, 2, "-0.01"}, FixedCase{-0.0, 1, "0.0"}, FixedCase{0.0, 3, "0.000"},
        FixedCase{-0.4, 0, "0"}, FixedCase{0.5, 0, "1"}, FixedCase{0.05, 1, "0.1"},
        FixedCase{0.0049, 2, "0.00"}, FixedCase{9.995, 2, "10.00"}, FixedCase{99.96, 1, "100.0"},
        FixedCase{999.5, 0, "1000"}, FixedCase{1e10, 0, "10000000000"},
        FixedCase{123456789.123, 2, "123456789.12"}, FixedCase{1.0, 6, "1.000000"},
        FixedCase{100, 0, "100"}, FixedCase{347, 2, "347.00"}, FixedCase{1e-20, 3, "0.000"},
        FixedCase{5e-6, 5, "0.00001"}, FixedCase{1e20, 1, "100000000000000000000.0"},
        // 15 significant digits, not more.
        FixedCase{0.1234567890123456789, 18, "0.123456789012346000"},
        FixedCase{-17.25, -3, "-17"}));

TEST_F(TextFormatTest, SeparatorIsUsedAndReadable) {
  EXPECT_EQ(DecimalSeparator(), '.');
  SetDecimalSeparator(',');
  EXPECT_EQ(DecimalSeparator(), ',');
  EXPECT_EQ(FormatFixed(0.125, 2), "0,13");
  EXPECT_EQ(FormatFixed(-3.5, 1), "-3,5");
  EXPECT_EQ(FormatFixed(12, 0), "12");
  // The pattern itself keeps '.' as its decimal mark; only the number put in its place takes the
  // ','.
  EXPECT_EQ(FormatPattern("Gamma (0.00):", 1.5), "Gamma (1,50):");
}

TEST_F(TextFormatTest, SeparatorIsSafeAcrossThreads) {
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = FormatFixed(1.5, 1);
        // A reader may see either separator but no third text. The ASSERT returns from the lambda
        // only, so it ends this reader and not the test.
        ASSERT_TRUE(text == "1.5" || text == "1,5") << text;
      }
    });
  }
  // The last round, i = 1999, sets ',' and leaves it to TearDown to restore '.' once the readers
  // are joined.
  for (int i = 0; i < 2000; ++i) SetDecimalSeparator(i % 2 ? ',' : '.');
  for (std::thread& reader : readers) reader.join();
}

struct PatternCase {
  const char* pattern;
  double value;
  const char* expected;
};

class FormatPatternTest : public TextFormatTest,
                          public ::testing::WithParamInterface<PatternCase> {};

TEST_P(FormatPatternTest, FillsTheNumber) {
  const PatternCase& c = GetParam();
  EXPECT_EQ(FormatPattern(c.pattern, c.value), c.expected);
}

// The zeros before the point give a minimum width that does not count the sign, so -7 in 000
// becomes -007, and a longer number is not cut. The digits after the point set the decimals. Only
// the first placeholder is filled, and a text without one comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FormatPatternTest,
    ::testing::Values(
        PatternCase{"0.000", 1.23456, "1.235"}, PatternCase{"0.00 s)", 12.5, "12.50 s)"},
        PatternCase{"Gamma (0.00):", 0.999, "Gamma (1.00):"}, PatternCase{"0", 1e10, "10000000000"},
        PatternCase{"0", -0.2, "0"}, PatternCase{"0.0", -7.25, "-7.3"},
        PatternCase{"#.##", 3.14159, "3.14"}, PatternCase{"000", 7, "007"},
        PatternCase{"000", -7, "-007"}, PatternCase{"Rot. (0.0 deg)", 12.34, "Rot. (12.3 deg)"},
        PatternCase{"no number", 5, "no number"}, PatternCase{"0.00 and 0.0", 1, "1.00 and 0.0"}));

TEST(StringPrintf, FormatsLikePrintf) {
  EXPECT_EQ(StringPrintf(" Processing ... %3d%%  (%s)", 7, "a.bmp"),
            " Processing ...   7%  (a.bmp)");
  EXPECT_EQ(StringPrintf("%s_%03d.bmp", "/out/slice", 5), "/out/slice_005.bmp");
  EXPECT_EQ(StringPrintf("Projection (%.2f deg):", 12.345), "Projection (12.35 deg):");
  EXPECT_EQ(StringPrintf("%s", ""), "");
  // Far longer than the other results, so a small fixed buffer that cuts the text would show.
  const std::string long_text(1000, 'x');
  EXPECT_EQ(StringPrintf("[%s]", long_text.c_str()), "[" + long_text + "]");
}

struct RealCase {
  const char* text;
  bool ok;
  double value;
};

class ParseRealTest : public TextFormatTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(ParseRealTest, Parses) {
  const RealCase& c = GetParam();
  // A value no case expects, so a write made by a failed parse is noticed.
  double value = -12345.0;
  EXPECT_EQ(ParseReal(c.text, &value) == 0, c.ok) << "'" << c.text << "'";
  EXPECT_EQ(value, c.ok ? c.value : -12345.0) << "'" << c.text << "'";
  // The separator chosen for output does not matter for input.
  SetDecimalSeparator(',');
  value = -12345.0;
  EXPECT_EQ(ParseReal(c.text, &value) == 0, c.ok) << "'" << c.text << "'";
  EXPECT_EQ(value, c.ok ? c.value : -12345.0);
}

// The range is judged on the whole number, not on the exponent: 0.00012e312 is 1.2e308 and fits,
// while 123456,7e305 is about 1.23e310 and is held at DBL_MAX. Syntax still counts, so 1e400x is
// refused and not clamped.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRealTest,
    ::testing::Values(
        RealCase{"0.5", true, 0.5}, RealCase{"0,5", true, 0.5}, RealCase{"  -1,25\t", true, -1.25},
        RealCase{"+2", true, 2.0}, RealCase{"1e10", true, 1e10}, RealCase{"1E-3", true, 1e-3},
        RealCase{"2,5e2", true, 250.0}, RealCase{".5", true, 0.5}, RealCase{"5.", true, 5.0},
        RealCase{"100", true, 100.0}, RealCase{"-0", true, -0.0}, RealCase{"", false, 0},
        RealCase{"   ", false, 0}, RealCase{"1.2.3", false, 0}, RealCase{"1,2.3", false, 0},
        RealCase{"abc", false, 0}, RealCase{"1.5x", false, 0}, RealCase{"1 5", false, 0},
        RealCase{"nan", false, 0}, RealCase{"inf", false, 0}, RealCase{"-infinity", false, 0},
        RealCase{"0x10", false, 0}, RealCase{"+-1", false, 0}, RealCase{"--1", false, 0},
        RealCase{"+", false, 0}, RealCase{"-", false, 0}, RealCase{".", false, 0},
        RealCase{"1e", false, 0}, RealCase{"e5", false, 0},
        // Beyond the range of double: the nearer limit, or zero.
        RealCase{"1e999", true, DBL_MAX}, RealCase{"1e400", true, DBL_MAX},
        RealCase{"-1e400", true, -DBL_MAX}, RealCase{"+1E400", true, DBL_MAX},
        RealCase{"1e-400", true, 0.0}, RealCase{"-1e-400", true, -0.0},
        RealCase{"123456,7e305", true, DBL_MAX}, RealCase{"0.000001e-320", true, 0.0},
        RealCase{"0.00012e312", true, 1.2e308}, RealCase{"1e99999999999999999999", true, DBL_MAX},
        RealCase{"-0.1e-99999999999999999999", true, -0.0}, RealCase{"1e400x", false, 0},
        RealCase{"inf1e400", false, 0}));

struct IntCase {
  const char* text;
  bool ok;
  int value;
};

class ParseIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseIntTest, Parses) {
  const IntCase& c = GetParam();
  int value = -777;
  EXPECT_EQ(ParseInt(c.text, &value) == 0, c.ok) << "'" << c.text << "'";
  EXPECT_EQ(value, c.ok ? c.value : -777) << "'" << c.text << "'";
}

// Unlike in ParseReal, a number out of range is refused, not clamped: 2147483647 passes and
// 2147483648 fails. Leading zeros do not mean octal, so 007 is 7.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseIntTest,
    ::testing::Values(IntCase{"200", true, 200}, IntCase{" -15 ", true, -15},
                      IntCase{"+7", true, 7}, IntCase{"007", true, 7},
                      IntCase{"2147483647", true, 2147483647},
                      IntCase{"-2147483648", true, std::numeric_limits<int>::min()},
                      IntCase{"2147483648", false, 0}, IntCase{"-2147483649", false, 0},
                      IntCase{"99999999999999999999999", false, 0}, IntCase{"", false, 0},
                      IntCase{"-", false, 0}, IntCase{"1.0", false, 0}, IntCase{"1,0", false, 0},
                      IntCase{"12a", false, 0}, IntCase{"0x10", false, 0}, IntCase{"1 2", false, 0},
                      IntCase{"+-3", false, 0}, IntCase{"1e3", false, 0}));

}  // namespace
}  // namespace varnock
