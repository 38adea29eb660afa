// Number texts: the decimal separator chosen by the caller (the desktop passes
// the locale's, the command-line tool '.'), patterned fixed-decimal texts and
// tolerant parsing that accepts '.' or ',' as the separator.
#pragma once

#include <string>

namespace varnock {

void SetDecimalSeparator(char separator);
char DecimalSeparator();

// value rounded half away from zero to `decimals` decimals (as the decimal
// text of the value to 15 significant digits), with the current separator,
// a leading '-' for a negative result and no thousands separator.
// FormatFixed(2.5, 0) == "3", FormatFixed(0.125, 2) == "0.13".
// The result never reads "-0.00": a value that rounds to zero has no sign.
// decimals is taken within 0..40; NaN and infinities give "nan", "inf", "-inf".
std::string FormatFixed(double value, int decimals);

// A pattern such as "0.000", "0.00 s)" or "Gamma (0.00):": the first run of
// '0', '#' and '.' that holds a '0' or '#' is the number, every other
// character is copied. The number has as many decimals as the run has '0'/'#'
// after its '.', and at least as many integer digits as '0's before it
// ("000" writes 7 as "007").
std::string FormatPattern(const std::string& pattern, double value);

// printf into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blanks around the text are ignored; '.' and ',' both count as the decimal
// separator. Returns 0, or 1 (and *value untouched) when the text is not one
// number.
// Accepted: an optional sign, digits with at most one separator and an
// optional exponent ("1e10", "-2,5E-3", ".5"); not "inf", "nan" or
// hexadecimal. A number beyond the range of double reads as the nearer limit,
// the largest double of its sign ("1e400", "-1e400"), and one too small for
// any double as zero ("1e-400").
[[nodiscard]] int ParseReal(const std::string& text, double* value);
// Optional sign and decimal digits, blanks around ignored: 0, or 1 when the
// text is not an integer or does not fit in 32 bits.
[[nodiscard]] int ParseInt(const std::string& text, int* value);

}  // namespace varnock
