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
std::string FormatFixed(double value, int decimals);

// A pattern such as "0.000", "0.00 s)" or "Gamma (0.00):": the first run of
// '0', '#' and '.' is the number, every other character is copied.
std::string FormatPattern(const std::string& pattern, double value);

// printf into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blanks around the text are ignored; '.' and ',' both count as the decimal
// separator. False (and *value untouched) when the text is not one number.
bool ParseReal(const std::string& text, double* value);
// Optional sign and decimal digits, blanks around ignored; false when the text
// is not an integer or does not fit in 32 bits.
bool ParseInt(const std::string& text, int* value);

}  // namespace varnock
