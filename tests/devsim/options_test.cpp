/*
 * Checks how the simulator's command line turns into options, without starting a device or opening
 * a port. ParseDevsimArgs takes the argument list and returns a result holding both an error text
 * and the options, so the tests first require an empty error and then read the values. The help
 * text is compared with the parser's own list of option names, and ChooseRawKind is tested apart
 * from parsing, on a given kind and an image size. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "devsim/options.hpp"

namespace isp::devsim {
namespace {

// Gives values that differ from one another, so a value stored in the wrong field shows up. The
// list also mixes the two spellings: --raw-kind carries its value after an equals sign, while the
// others take it from the next argument.
TEST(DevsimOptionsTest, ParsesEveryKindOfOption) {
  const DevsimParse r = ParseDevsimArgs({"--device",
                                         "0x28",
                                         "--link",
                                         "/tmp/x/ttyDEV",
                                         "--image",
                                         "img.bin",
                                         "--raw-kind=0x10004",
                                         "--version",
                                         "5.01",
                                         "--ident",
                                         "V",
                                         "--baud",
                                         "57600",
                                         "--prompt-ms",
                                         "100",
                                         "--protected",
                                         "--dump",
                                         "flash.bin",
                                         "--transcript",
                                         "t.txt",
                                         "--once",
                                         "--seed",
                                         "42",
                                         "--loss",
                                         "1",
                                         "--flip",
                                         "0.5",
                                         "--noise",
                                         "0.25",
                                         "--noise-max",
                                         "3",
                                         "--fault-dir",
                                         "to-tool",
                                         "--silent-after",
                                         "7",
                                         "--power-loss-block",
                                         "12",
                                         "--unplug-after",
                                         "1500"});
  // Stops here on a parse error, since the option values below would then mean nothing.
  ASSERT_EQ(r.error, "");
  const DevsimOptions& o = r.options;
  // Hexadecimal input is accepted: 0x28 is 2 * 16 + 8 = 40.
  EXPECT_EQ(o.deviceCode, 40);
  EXPECT_EQ(o.linkPath, "/tmp/x/ttyDEV");
  EXPECT_EQ(o.imagePath, "img.bin");
  EXPECT_EQ(o.rawKind, 0x10004u);
  EXPECT_EQ(o.version, "5.01");
  EXPECT_EQ(o.identForm, IdentForm::V);
  EXPECT_EQ(o.baud, 57600u);
  EXPECT_EQ(o.promptMs, 100u);
  EXPECT_TRUE(o.readProtected);
  EXPECT_EQ(o.dumpPath, "flash.bin");
  EXPECT_EQ(o.transcriptPath, "t.txt");
  EXPECT_TRUE(o.once);
  EXPECT_EQ(o.faults.seed, 42u);
  // Percentages are held as whole parts per million, so fractions stay exact: 1 % is 10,000, 0.5 %
  // is 5,000 and 0.25 % is 2,500.
  EXPECT_EQ(o.faults.lossPpm, 10'000u);
  EXPECT_EQ(o.faults.flipPpm, 5'000u);
  EXPECT_EQ(o.faults.burstPpm, 2'500u);
  EXPECT_EQ(o.faults.burstMax, 3u);
  // Naming one direction switches faults off in the other.
  EXPECT_FALSE(o.faults.toDevice);
  EXPECT_TRUE(o.faults.toTool);
  EXPECT_EQ(o.faults.silentAfter, 7u);
  EXPECT_EQ(o.faults.powerLossAtBlock, 12u);
  // Given in milliseconds, held in microseconds: 1500 * 1000.
  EXPECT_EQ(o.faults.unplugAtUs, 1'500'000u);
}

TEST(DevsimOptionsTest, BadCommandLinesNameTheirFault) {
  struct Case {
    std::vector<std::string> args;
    const char* fault;
  };
  // Apart from the rows about --device and --link themselves, each row supplies valid values for
  // both, so the option under test is the only thing wrong. Several values sit just past a limit,
  // such as 101 for a percentage.
  const Case cases[] = {
      {{"--link", "p"}, "--device CODE is required"},
      {{"--device", "40"}, "--link PATH is required"},
      {{"--device", "70000", "--link", "p"}, "--device: expected a number up to 65535"},
      {{"--device", "40", "--link"}, "--link: missing PATH"},
      {{"--device", "40", "--link", "p", "--loss", "101"}, "--loss: expected a percentage"},
      {{"--device", "40", "--link", "p", "--version", "2.1"}, "--version: expected digit"},
      {{"--device", "40", "--link", "p", "--ident", "X"}, "--ident: expected old"},
      {{"--device", "40", "--link", "p", "--once=1"}, "--once: takes no value"},
      {{"--device", "40", "--link", "p", "--bogus"}, "unknown argument '--bogus'"},
      {{"--device", "40", "--link", "p", "--fault-dir", "up"}, "--fault-dir: expected both"},
      {{"--device", "40", "--link", "p", "--state", "boot"}, "--state: expected running"},
      {{"--device", "40", "--link", "p", "--latency", "16:"}, "--latency: expected MS"},
      {{"--device", "40", "--link", "p", "--latency", "10001"}, "--latency: expected MS"},
      {{"--device", "40", "--link", "p", "--latency", "a:2"}, "--latency: expected MS"},
  };
  for (const Case& c : cases) {
    const DevsimParse r = ParseDevsimArgs(c.args);
    // rfind with position 0 matches only at the start, so the message must begin with this text
    // but may go on, for example with the accepted values.
    EXPECT_EQ(r.error.rfind(c.fault, 0), 0u) << r.error;
  }
  // Help is accepted alone, without the otherwise required --device and --link.
  EXPECT_EQ(ParseDevsimArgs({"--help"}).error, "");
  EXPECT_TRUE(ParseDevsimArgs({"--help"}).options.help);
}

TEST(DevsimOptionsTest, TheAdapterLatencyIsMillisecondsWithAnOptionalJitter) {
  const DevsimParse plain = ParseDevsimArgs({"--device", "40", "--link", "p", "--latency", "16"});
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(plain.options.latency.us, 16'000u);
  EXPECT_EQ(plain.options.latency.jitterUs, 0u);
  // The part after the colon is the jitter, also in milliseconds: "2:1" gives 2,000 and 1,000
  // microseconds.
  const DevsimParse jitter = ParseDevsimArgs({"--device", "40", "--link", "p", "--latency", "2:1"});
  ASSERT_EQ(jitter.error, "");
  EXPECT_EQ(jitter.options.latency.us, 2'000u);
  EXPECT_EQ(jitter.options.latency.jitterUs, 1'000u);
  // Without the option no delay is added.
  EXPECT_EQ(ParseDevsimArgs({"--device", "40", "--link", "p"}).options.latency.us, 0u);
}

TEST(DevsimOptionsTest, TheStartStateIsChosenOrLeftToTheFamily) {
  const std::vector<std::string> base{"--device", "5", "--link", "p"};
  // An absent --state stays empty instead of becoming a default, so later code can tell it from an
  // explicit choice.
  EXPECT_FALSE(ParseDevsimArgs(base).options.state.has_value());
  for (const auto& [word, state] : {std::pair{"running", DevsimState::Running},
                                    std::pair{"bootloader", DevsimState::BootLoader}}) {
    // A fresh copy each round, so only one --state is ever on the line.
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--state", word});
    const DevsimParse r = ParseDevsimArgs(args);
    ASSERT_EQ(r.error, "") << word;
    EXPECT_EQ(r.options.state, state) << word;
  }
}

TEST(DevsimOptionsTest, HelpDocumentsEveryOption) {
  const std::string help = DevsimHelp();
  // The spaces around the name make the match exact: "--noise" is not satisfied by the entry for
  // "--noise-max".
  for (const std::string& name : DevsimOptionNames())
    EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
  // A fixed list as well, because the loop above would pass unnoticed if a name vanished from both
  // the option list and the help.
  for (const char* name : {"--device", "--link", "--image", "--dump", "--once", "--seed", "--loss",
                           "--silent-after", "--power-loss-block", "--unplug-after"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

TEST(DevsimOptionsTest, TheRawKindComesFromTheOptionTheImageSizeOrTheDefault) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::optional<std::size_t> size;
    std::uint32_t kind;  // 0: refused
  };
  // A given kind wins over the image size, provided the image fits. Without one the size must
  // match a kind exactly: 0x8000 selects 0x8004, but one byte more is refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0x8004},  // blank flash
      {std::nullopt, 0x8000, 0x8004},
      {std::nullopt, 0x1E000, 0x1E004},
      {0x10004, std::nullopt, 0x10004},
      {0x10004, 0x8000, 0x10004},  // a smaller image fits
      {std::nullopt, 0x8001, 0},   // no kind of that size
      {0x1234, std::nullopt, 0},   // unknown kind
      {0x8004, 0x10000, 0},        // image larger than the kind
  };
  for (const Case& c : cases) {
    const RawKindChoice r = ChooseRawKind(c.given, c.size);
    // A refusal is recognised by its error text alone; rawKind is not checked then.
    if (c.kind == 0) {
      EXPECT_NE(r.error, "");
    } else {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.rawKind, c.kind);
    }
  }
}

}  // namespace
}  // namespace isp::devsim
