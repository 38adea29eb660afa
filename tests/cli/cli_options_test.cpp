// The command line: the help of the program and of every command, the
// version, and bad command lines refused (exit code 2) with a message that
// names the option and what it takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "tests/cli/cli_test_util.h"

namespace varnock {
namespace {

using testing::RunCli;

TEST(CliOptions, ValueChecksNameTheRangeOrTheChoices) {
  // An empty message means the text is accepted. Both ends belong to the range: 1 and 10 pass for
  // 1..10, while 11 is refused. Text that is no whole number gets its own message, quoted, without
  // the range.
  const struct {
    const char* text;
    int low, high;
    const char* message;
  } numbers[] = {
      {"5", 1, 10, ""},
      {"1", 1, 10, ""},
      {"10", 1, 10, ""},
      {"0", 1, 1024, "0 not in 1..1024"},
      {"-3", 0, 3600000, "-3 not in 0..3600000"},
      {"11", 1, 10, "11 not in 1..10"},
      {"ten", 1, 10, "'ten' is not a whole number"},
      {"2.5", 1, 10, "'2.5' is not a whole number"},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(CheckWholeNumber(c.text, c.low, c.high), c.message) << c.text;
  }
  EXPECT_EQ(CheckChoice("voxel", {"ray", "voxel"}), "");
  // The match is case sensitive, and the message repeats the text as typed.
  EXPECT_EQ(CheckChoice("Voxel", {"ray", "voxel"}), "'Voxel' is not ray or voxel");
  // With three choices a comma parts the first two and "or" comes before the last.
  EXPECT_EQ(CheckChoice("x", {"a", "b", "c"}), "'x' is not a, b or c");
}

TEST(CliOptions, EveryCommandHasItsHelpOnStdout) {
  // help is in the list too, so "help --help" and "help help" must work like the others. The
  // element is a std::string because the lines below join it to literals with +.
  for (const std::string command :
       {"phantom", "filter", "reconstruct", "slice", "render", "help"}) {
    SCOPED_TRACE(command);
    std::string err;
    std::string out;
    ASSERT_EQ(RunCli(command + " --help", &err, &out), 0) << err;
    // Help that was asked for goes to stdout alone; stderr must stay empty, unlike the run without
    // a command at the end of this test.
    EXPECT_EQ(err, "");
    EXPECT_NE(out.find("Usage: varnock-cli " + command + " [OPTIONS]"), std::string::npos) << out;
    EXPECT_NE(out.find("-h,--help"), std::string::npos) << out;
    std::string via_help;
    ASSERT_EQ(RunCli("help " + command, &err, &via_help), 0) << err;
    // Both ways of asking must print the same text, byte for byte.
    EXPECT_EQ(via_help, out);
  }
  std::string err;
  std::string out;
  ASSERT_EQ(RunCli("--help", &err, &out), 0) << err;
  for (const char* command : {"phantom", "filter", "reconstruct", "slice", "render", "help"}) {
    // Looks for a row of the command list: a line start, two spaces, the name, then a space. The
    // space after it stops a longer name with the same beginning from matching, and the line start
    // rules out a mention inside a description.
    EXPECT_NE(out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
  ASSERT_EQ(RunCli("--version", &err, &out), 0) << err;
  // rfind with position 0 can match at index 0 alone, so this tests that the output begins with
  // the program name, whatever version follows.
  EXPECT_EQ(out.rfind("varnock-cli ", 0), 0u) << out;
  // Without a command: the help, on stderr, as a bad command line.
  EXPECT_EQ(RunCli("", &err, &out), 2);
  EXPECT_NE(err.find("Subcommands:"), std::string::npos) << err;
}

TEST(CliOptions, BadCommandLinesNameTheOptionAndWhatItTakes) {
  // The files named here are not created by this test. Exit code 2 together with the option's
  // message therefore shows that the command line is refused before a setup or a volume is needed.
  // Each message ends in a newline, so the text must stop there: "11 not in 1..10" followed by
  // more words on that line would fail.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"reconstruct s.ini --threads 0", "varnock-cli reconstruct: --threads: 0 not in 1..1024\n"},
      {"reconstruct s.ini --mode sideways",
       "varnock-cli reconstruct: --mode: 'sideways' is not ray or voxel\n"},
      {"reconstruct s.ini --resampling cubic",
       "varnock-cli reconstruct: --resampling: 'cubic' is not nearest or linear\n"},
      {"reconstruct s.ini --update-ms -1",
       "varnock-cli reconstruct: --update-ms: -1 not in 0..3600000\n"},
      {"reconstruct s.ini --decimation 11",
       "varnock-cli reconstruct: --decimation: 11 not in 1..10\n"},
      {"reconstruct", "varnock-cli reconstruct: SETUP is required\n"},
      {"phantom out --size ten", "varnock-cli phantom: --size: 'ten' is not a whole number\n"},
      {"phantom out --supersample 17", "varnock-cli phantom: --supersample: 17 not in 1..16\n"},
      {"filter s.ini --threads 2000 --raw f.raw",
       "varnock-cli filter: --threads: 2000 not in 1..1024\n"},
      {"filter s.ini", "varnock-cli filter: --raw is required\n"},
      {"slice --volume v.raw --slice s.bmp", "varnock-cli slice: --orientation is required\n"},
      {"slice --volume v.raw --slice s.bmp --orientation o.bmp --offset x",
       "varnock-cli slice: --offset: 'x' is not a whole number\n"},
      {"slice --volume v.raw --slice s.bmp --orientation o.bmp --gamma much",
       "varnock-cli slice: --gamma: 'much' is not a number\n"},
      {"slice s.ini --volume v.raw --slice s.bmp --orientation o.bmp",
       "varnock-cli slice: name either a SETUP to reconstruct or a --volume RAW\n"},
      {"slice --volume v.raw --decimation 2 --slice s.bmp --orientation o.bmp",
       "varnock-cli slice: --decimation applies to a SETUP, not to a --volume\n"},
      {"render --volume v.raw --width 20000 --height 10 --out r.bmp",
       "varnock-cli render: --width: 20000 not in 1..16384\n"},
      {"render s.ini --setup t.ini --width 8 --height 8 --out r.bmp",
       "varnock-cli render: --setup goes with --volume (a SETUP gives its own view)\n"},
      {"render --volume v.raw --mode ray --width 8 --height 8 --out r.bmp",
       "varnock-cli render: --mode applies to a SETUP, not to a --volume\n"},
      {"frob", "varnock-cli: unknown command 'frob'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string err;
    // 2 stands for a bad command line; a load that fails exits with 1 in the other command tests.
    EXPECT_EQ(RunCli(c.args, &err), 2) << err;
    // The message must come first on stderr; what may follow it is left open.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
  }
}

}  // namespace
}  // namespace varnock
