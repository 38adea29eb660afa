/*
 * Adds options to a CLI11 command so that a bad value is refused with a message before anything is
 * stored. A validator looks at the text first and returns an empty string to accept it or the
 * error text to refuse it. For numbers and choices a callback then reads the same text again and
 * stores the result; paths and flags are stored by CLI11 itself. The target variable is kept by
 * address, so it must outlive the parsing of the command line.
 */
#include "cli/options.h"

#include <climits>

#include "platform/text_format.h"

namespace varnock {
namespace {

std::string Range(int low, int high) {
  return std::to_string(low) + ".." + std::to_string(high);
}

// "ray or voxel", "a, b or c".
std::string Alternatives(const std::vector<std::string>& choices) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) {
    // Only the last of several choices is preceded by "or"; a single choice gets no separator.
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

std::string Joined(const std::vector<std::string>& choices, const char* separator) {
  std::string text;
  for (size_t i = 0; i < choices.size(); ++i) text += (i > 0 ? separator : "") + choices[i];
  return text;
}

// A check with no description of its own (the type name says it all).
CLI::Validator Check(std::function<std::string(std::string&)> check,
                     const std::string& description = "") {
  return CLI::Validator(std::move(check), description);
}

}  // namespace

// Both bounds are allowed. A number out of range is quoted as parsed: 12 against 1 to 10 gives "12
// not in 1..10".
std::string CheckWholeNumber(const std::string& text, int low, int high) {
  int value = 0;
  if (ParseInt(text, &value) != 0) return "'" + text + "' is not a whole number";
  if (value < low || value > high) return std::to_string(value) + " not in " + Range(low, high);
  return std::string();
}

// The match is exact, upper and lower case included.
std::string CheckChoice(const std::string& text, const std::vector<std::string>& choices) {
  for (const std::string& choice : choices) {
    if (text == choice) return std::string();
  }
  return "'" + text + "' is not " + Alternatives(choices);
}

// The callback can drop ParseInt's result because CLI11 runs the check first, so the text is known
// to parse. The range serves both as the test and as the description shown in the help.
CLI::Option* AddIntOption(CLI::App* app, const std::string& name, int* value,
                          const std::string& type, int low, int high, const std::string& help) {
  return app
      ->add_option_function<std::string>(
          name, [value](const std::string& text) { (void)ParseInt(text, value); }, help)
      ->type_name(type)
      ->check(CLI::Validator(
          [low, high](std::string& text) { return CheckWholeNumber(text, low, high); },
          Range(low, high)));
}

CLI::Option* AddIntOption(CLI::App* app, const std::string& name, int* value,
                          const std::string& type, const std::string& help) {
  return app
      ->add_option_function<std::string>(
          name, [value](const std::string& text) { (void)ParseInt(text, value); }, help)
      ->type_name(type)
      ->check(Check([](std::string& text) { return CheckWholeNumber(text, INT_MIN, INT_MAX); }));
}

CLI::Option* AddRealOption(CLI::App* app, const std::string& name, double* value,
                           const std::string& type, const std::string& help) {
  return app
      ->add_option_function<std::string>(
          name, [value](const std::string& text) { (void)ParseReal(text, value); }, help)
      ->type_name(type)
      ->check(Check([](std::string& text) {
        double real = 0.0;
        return ParseReal(text, &real) == 0 ? std::string() : "'" + text + "' is not a number";
      }));
}

// Both lambdas hold their own copy of the choices because they run after this function has
// returned. What is stored is the position in the list: with "ray" and "voxel", the text "voxel"
// stores 1.
CLI::Option* AddChoiceOption(CLI::App* app, const std::string& name, int* index,
                             const std::vector<std::string>& choices, const std::string& help) {
  return app
      ->add_option_function<std::string>(
          name,
          [index, choices](const std::string& text) {
            for (size_t i = 0; i < choices.size(); ++i) {
              if (text == choices[i]) *index = static_cast<int>(i);
            }
          },
          help)
      ->type_name(Joined(choices, "|"))
      ->check(Check([choices](std::string& text) { return CheckChoice(text, choices); }));
}

CLI::Option* AddPathOption(CLI::App* app, const std::string& name, std::string* value,
                           const std::string& type, const std::string& help) {
  // Only an empty name is refused; whether the file exists is not tested here.
  return app->add_option(name, *value, help)->type_name(type)->check(Check([](std::string& text) {
    return text.empty() ? std::string("needs a file name") : std::string();
  }));
}

CLI::Option* AddFlag(CLI::App* app, const std::string& name, bool* value, const std::string& help) {
  return app->add_flag(name, *value, help);
}

}  // namespace varnock
