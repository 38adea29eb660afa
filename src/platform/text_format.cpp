#include "platform/text_format.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace varnock {

namespace {

std::atomic<char> g_decimal_separator{'.'};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string TrimBlanks(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool IsPlaceholder(char c) {
  return c == '0' || c == '#';
}

// The value of a well-formed decimal text [first, last) that does not fit in
// a double: the largest double of its sign when the number is too large,
// zero of its sign when it is too small. Which of the two follows from the
// decimal exponent of its first significant digit.
double OutOfRangeLimit(const char* first, const char* last) {
  const bool negative = first < last && *first == '-';
  if (first < last && (*first == '-' || *first == '+')) ++first;
  // Position of the first nonzero digit relative to the decimal point.
  int64_t digits_before_point = 0;
  int64_t leading_zeros_after_point = 0;
  bool after_point = false;
  bool significant = false;
  const char* p = first;
  for (; p < last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      after_point = true;
    } else if (significant) {
      if (!after_point) ++digits_before_point;
    } else if (*p != '0') {
      significant = true;
      if (!after_point) ++digits_before_point;
    } else if (after_point) {
      ++leading_zeros_after_point;
    }
  }
  int64_t exponent = 0;
  if (p < last) {
    ++p;
    bool exponent_negative = false;
    if (p < last && (*p == '-' || *p == '+')) exponent_negative = *p++ == '-';
    for (; p < last; ++p) {
      // Far beyond any double either way; stop before the sum overflows.
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (*p - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  // The number is 0.d... x 10^magnitude.
  const int64_t magnitude =
      (digits_before_point > 0 ? digits_before_point : -leading_zeros_after_point) + exponent;
  const double limit = magnitude > 0 ? std::numeric_limits<double>::max() : 0.0;
  return negative ? -limit : limit;
}

}  // namespace

void SetDecimalSeparator(char separator) {
  g_decimal_separator.store(separator, std::memory_order_relaxed);
}

char DecimalSeparator() {
  return g_decimal_separator.load(std::memory_order_relaxed);
}

std::string FormatFixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 40) decimals = 40;
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The value's decimal text to 15 significant digits: d.dddddddddddddde+XX.
  char text[64];
  std::snprintf(text, sizeof text, "%.14e", value);
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::string digits;
  for (; *p != 'e' && *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') digits += *p;
  }
  const int exponent = *p == 'e' ? std::atoi(p + 1) : 0;

  // digits stands for 0.d1d2... x 10^(exponent + 1). Keep the digits down to
  // the requested decimal place and round half away from zero on the next one.
  int point = exponent + 1;  // digits before the decimal point
  const int keep = point + decimals;
  std::string kept;
  if (keep > 0) {
    kept = digits.substr(0, static_cast<size_t>(keep < 15 ? keep : 15));
    if (keep > 15) kept.append(static_cast<size_t>(keep - 15), '0');
  }
  const bool round_up = keep >= 0 && keep < static_cast<int>(digits.size()) && digits[keep] >= '5';
  if (round_up) {
    int i = static_cast<int>(kept.size()) - 1;
    while (i >= 0 && kept[i] == '9') kept[i--] = '0';
    if (i >= 0) {
      ++kept[i];
    } else {
      kept.insert(kept.begin(), '1');
      ++point;
    }
  }
  // kept holds the digits from 10^(point-1) down to 10^-decimals; pad or
  // extend it so that it has at least one integer digit.
  const int integer_digits = static_cast<int>(kept.size()) - decimals;
  if (integer_digits <= 0) kept.insert(0, static_cast<size_t>(1 - integer_digits), '0');
  const size_t split = kept.size() - static_cast<size_t>(decimals);

  bool all_zero = true;
  for (char c : kept) all_zero = all_zero && c == '0';

  std::string result;
  if (negative && !all_zero) result += '-';
  result.append(kept, 0, split);
  if (decimals > 0) {
    result += DecimalSeparator();
    result.append(kept, split, std::string::npos);
  }
  return result;
}

std::string FormatPattern(const std::string& pattern, double value) {
  // The number is the first run of '0', '#' and '.' that holds a digit
  // placeholder; its decimals are the placeholders after its first '.'.
  size_t begin = 0;
  while (begin < pattern.size()) {
    if (IsPlaceholder(pattern[begin]) || pattern[begin] == '.') {
      size_t end = begin;
      bool has_placeholder = false;
      while (end < pattern.size() && (IsPlaceholder(pattern[end]) || pattern[end] == '.')) {
        has_placeholder = has_placeholder || IsPlaceholder(pattern[end]);
        ++end;
      }
      if (has_placeholder) {
        int decimals = 0, integer_zeros = 0;
        bool after_point = false;
        for (size_t i = begin; i < end; ++i) {
          if (pattern[i] == '.') {
            after_point = true;
          } else if (after_point) {
            ++decimals;
          } else if (pattern[i] == '0') {
            ++integer_zeros;
          }
        }
        std::string number = FormatFixed(value, decimals);
        // "000" pads the integer part to three digits.
        const size_t sign = (!number.empty() && number[0] == '-') ? 1 : 0;
        size_t int_len =
            number.size() - sign - (decimals > 0 ? static_cast<size_t>(decimals) + 1 : 0);
        if (static_cast<size_t>(integer_zeros) > int_len) {
          number.insert(sign, static_cast<size_t>(integer_zeros) - int_len, '0');
        }
        return pattern.substr(0, begin) + number + pattern.substr(end);
      }
      begin = end;
    } else {
      ++begin;
    }
  }
  return pattern;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string result;
  if (needed < 0) {
    va_end(copy);
    return result;
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    result.assign(small, static_cast<size_t>(needed));
  } else {
    result.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(result.data(), result.size(), format, copy);
    result.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  return result;
}

int ParseReal(const std::string& text, double* value) {
  std::string t = TrimBlanks(text);
  if (t.empty()) return 1;
  for (char& c : t) {
    if (c == ',') c = '.';
    // Only plain decimal notation: no "inf", "nan" or hexadecimal.
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) {
      return 1;
    }
  }
  size_t start = 0;
  if (t[0] == '+') {
    start = 1;
    if (t.size() == 1 || t[1] == '-' || t[1] == '+') return 1;
  }
  double parsed = 0.0;
  const char* first = t.data() + start;
  const char* last = t.data() + t.size();
  const auto result = std::from_chars(first, last, parsed, std::chars_format::general);
  if (result.ptr != last) return 1;
  if (result.ec == std::errc::result_out_of_range) {
    parsed = OutOfRangeLimit(first, last);
  } else if (result.ec != std::errc()) {
    return 1;
  }
  *value = parsed;
  return 0;
}

int ParseInt(const std::string& text, int* value) {
  const std::string t = TrimBlanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return 1;
  int64_t magnitude = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 1;
    magnitude = magnitude * 10 + (t[i] - '0');
    if (magnitude > int64_t{1} << 31) return 1;
  }
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > 0x7fffffff || signed_value < -int64_t{0x80000000}) return 1;
  *value = static_cast<int>(signed_value);
  return 0;
}

}  // namespace varnock
