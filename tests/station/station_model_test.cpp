// The station's own logic without child processes: reading isp-cli's event
// lines, what a device's line and the summary say, the exit status of the
// whole run, the record line, the command line and the port patterns.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "device_row.hpp"
#include "json.hpp"
#include "options.hpp"
#include "render.hpp"
#include "targets.hpp"

namespace isp::station {
namespace {

// --- JSON -----------------------------------------------------------------

TEST(StationJson, ReadsMembersByNameInAnyOrderAndIgnoresUnknownOnes) {
  // The unknown member "future" nests an object, an array and another object, so the parser has to
  // consume a whole nested value before it can reach "event" and "percent" behind it.
  const auto v = ParseJson(
      R"({"t":1.5,"seq":7,"future":{"a":[1,2,{"b":null}]},"event":"progress","percent":42})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text("event"), "progress");
  EXPECT_EQ(v->Integer("percent"), 42);
  EXPECT_FALSE(v->Integer("t"));  // not a whole number
  EXPECT_FALSE(v->Integer("missing"));
}

TEST(StationJson, DecodesEscapesAndSurrogatePairs) {
  // The raw string hands the backslashes to ParseJson untouched, so the escapes are decoded there
  // and not by the compiler. The pair d83d de00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // whose UTF-8 form is the four bytes f0 9f 98 80 expected below.
  const auto v = ParseJson(R"({"text":"a\r\nb \"q\" \u00e9 \ud83d\ude00 \/"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text("text"), "a\r\nb \"q\" \xc3\xa9 \xf0\x9f\x98\x80 /");
}

TEST(StationJson, RefusesWhatIsNotJson) {
  for (const char* bad :
       {"", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "{\"a\":\"\x01\"}", "{\"a\":1} x", "{'a':1}",
        "{\"a\":tru}", "{\"a\":\"\\ud800\"}", "{\"a\":-}", "{\"a\":1.}"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
  // A hundred nested arrays are well-formed JSON, so the refusal has to come from a nesting limit.
  // It must lie below 100 and still let through the four levels used in the first test.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_FALSE(ParseJson(deep));
}

TEST(StationJson, WritesValidUtf8AndEscapesControlCharacters) {
  EXPECT_EQ(JsonQuote("a\"b\\c\r\n\x01"), R"("a\"b\\c\r\n\u0001")");
  // A byte of a single-byte code page becomes U+FFFD; valid UTF-8 stays.
  EXPECT_EQ(JsonQuote("\xe9t\xc3\xa9"), "\"\xEF\xBF\xBDt\xc3\xa9\"");
  // A whole number is written without a fraction: 6 stays "6" and does not become "6.0".
  const Json o = Json::Object({{"n", Json::Number(6)}, {"x", Json::Number(0.5)}});
  EXPECT_EQ(o.Dump(), R"({"n":6,"x":0.5})");
  // What is written reads back the same.
  const auto back = ParseJson(Json::Object({{"s", Json::String("\xff\t")}}).Dump());
  ASSERT_TRUE(back);
  // The byte 0xFF is replaced while writing, so the round trip holds for the text as written and
  // not for the bytes that were handed in.
  EXPECT_EQ(back->Text("s"), "\xEF\xBF\xBD\t");
}

// --- one device's events ----------------------------------------------------

void Feed(DeviceRow& row, std::initializer_list<const char*> lines) {
  // The row is updated in place, so a second Feed on the same row carries on from the state the
  // first one left. The tests below use this to send an update in stages.
  for (const char* l : lines) ApplyEventLine(row, l);
}

// The events of an update as isp-cli --json writes them (abridged).
const std::initializer_list<const char*> kUpdate = {
    R"({"event":"version","seq":3,"text":"Communication module D139\r\n v1.20 2025-05-20 Demo"})",
    R"({"event":"version","seq":4,"text":""})",
    R"({"event":"line","line":1,"new":true,"seq":9,"text":"Starting ISP mode"})",
    R"({"attribute":0,"event":"status","line":1,"style":"plain","word":"ok"})",
    R"({"event":"line","line":3,"new":true,"text":"Firmware version in hardware"})",
    R"({"event":"status","line":3,"style":"plain","word":"1.10 2024-05-20 Demo      "})",
    R"({"event":"line","line":4,"new":true,"text":"Firmware version in file"})",
    R"({"event":"status","line":4,"style":"plain","word":"1.20 2025-05-20 Demo      "})",
    R"({"event":"line","line":5,"new":true,"text":"Erasing"})",
    R"({"event":"progress","line":5,"percent":25})",
};

TEST(StationRow, FoldsDeviceVersionsStepAndProgress) {
  DeviceRow row;
  Feed(row, kUpdate);
  // One version text supplies two fields: the part before the line break names the device, the
  // part after it, without its leading space, becomes fileLine.
  EXPECT_EQ(row.device, "Communication module D139");
  EXPECT_EQ(row.fileLine, "v1.20 2025-05-20 Demo");  // an emptied version line is not taken
  EXPECT_EQ(row.before, "1.10 2024-05-20 Demo");
  EXPECT_EQ(row.after, "1.20 2025-05-20 Demo");
  EXPECT_EQ(row.phase, "Erasing");
  EXPECT_EQ(row.percent, 25);
  EXPECT_TRUE(row.writing);
  // The short form ends at the first space, which drops the date and the name.
  EXPECT_EQ(ShortVersion(row.before), "1.10");
}

TEST(StationRow, WritingLastsFromEraseToVerifyAndNotBeyond) {
  DeviceRow row;
  Feed(row, kUpdate);
  Feed(row, {R"({"event":"status","line":5,"word":"ok","style":"plain"})",
             R"({"event":"line","line":6,"new":true,"text":"Programming 1/2"})"});
  EXPECT_TRUE(row.writing);
  // The blank line of the final word is no step of its own.
  Feed(row, {R"({"event":"line","line":7,"new":true,"text":"Verifying"})",
             R"({"event":"status","line":7,"word":"ok","style":"plain"})",
             R"({"event":"line","line":8,"new":true,"text":""})"});
  // Neither the "ok" of the last writing step nor the blank line clears the flag. It stays set
  // until a step with a name of its own begins, as "Restarting" does below.
  EXPECT_TRUE(row.writing);
  EXPECT_EQ(row.phase, "Verifying");
  Feed(row, {R"({"event":"line","line":9,"new":true,"text":"Restarting"})"});
  EXPECT_FALSE(row.writing);
}

TEST(StationRow, WritingStepsByTheirFirstWord) {
  struct Case {
    const char* text;
    bool writing;
  } cases[] = {{"Erasing", true},
               {"Erasing 2/2", true},
               {"Blank checking", true},
               {"Blank checking 1/3", true},
               {"Programming", true},
               {"Verifying", true},
               {"Starting ISP mode", false},
               {"Comparing", false},
               {"Restarting", false},
               {"ProgrammingX", false},
               {"Firmware version in file", false},
               {"", false}};
  // "ProgrammingX" shows that a matching prefix is not enough: the step name must be the whole
  // caption or be followed by a blank, as in "Erasing 2/2". Empty text is no writing step either,
  // yet a blank line leaves row.writing set, so the row cannot simply take this result for an
  // empty caption.
  for (const Case& c : cases) EXPECT_EQ(IsWritingStep(c.text), c.writing) << c.text;
}

TEST(StationRow, LinesThatAreNoJsonAreCountedNotFatal) {
  DeviceRow row;
  Feed(row, {"garbage", R"({"event":"line","text":"Comparing"})", "[1,2]", "{\"event\":",
             R"({"event":"progress","percent":140})", R"({"event":"progress","percent":"7"})"});
  // The three are "garbage", the cut-off object and "[1,2]", which is valid JSON but not an
  // object. The two progress events with unusable percentages are readable and do not count.
  EXPECT_EQ(row.unreadable, 3);
  EXPECT_EQ(row.phase, "Comparing");
  EXPECT_EQ(row.percent, -1);  // out of range and wrongly typed percentages are ignored
}

// One ended child: what its events and its process left behind, then the status and reason the row
// must show.
struct FinishCase {
  const char* name;
  std::vector<const char*> events;
  // It is -1 when a signal ended the child; the row then gets status 4.
  int exitStatus;
  int signal;
  // The end of the child's error output. It enters the reason without its final newline.
  const char* stderrTail;
  int status;
  const char* reason;
};

TEST(StationRow, TheExitStatusComesFromTheChildAndTheReasonFromItsEvents) {
  // The reason begins with a text chosen by the exit status, and details are added where there are
  // some: the current step and its status word in brackets, or the port error after a colon. In
  // the case without events the error output takes that place. "status wins" reported no step, so
  // its text stands alone.
  const std::vector<FinishCase> cases = {
      {"updated",
       {R"({"event":"result","exitCode":1622,"status":6,"region":"V"})"},
       6,
       0,
       "",
       6,
       ""},
      // The result event claims success, the process status does not: the
      // process status holds.
      {"status wins",
       {R"({"event":"result","exitCode":6,"status":6})"},
       4,
       0,
       "",
       4,
       "error, or the update did not reach its end"},
      {"error word",
       {R"({"event":"line","text":"Programming"})",
        R"({"event":"status","word":"ERROR","style":"error","attribute":9})"},
       4,
       0,
       "",
       4,
       "error, or the update did not reach its end (Programming: ERROR)"},
      {"silent",
       {R"({"event":"line","text":"Starting ISP mode"})",
        R"({"event":"status","word":"?","style":"plain"})"},
       3,
       0,
       "",
       3,
       "the device did not enter its boot loader (Starting ISP mode: ?)"},
      {"port",
       {R"({"event":"port_error","text":"no such port"})"},
       2,
       0,
       "",
       2,
       "the serial port could not be opened: no such port"},
      {"no events",
       {},
       64,
       0,
       "isp-cli: unknown option\n",
       64,
       "unexpected exit status: isp-cli: unknown option"},
      {"signal", {}, -1, 9, "", 4, "isp-cli ended by signal 9"},
  };
  for (const FinishCase& c : cases) {
    DeviceRow row;
    for (const char* e : c.events) ApplyEventLine(row, e);
    // This has to follow the events, because the reason is built from the step, word and port
    // error they left in the row.
    FinishRow(row, c.exitStatus, c.signal, 10, c.stderrTail);
    EXPECT_EQ(row.state, RowState::Done) << c.name;
    EXPECT_EQ(row.status, c.status) << c.name;
    EXPECT_EQ(row.reason, c.reason) << c.name;
  }
}

// --- lines, summary, exit status, record ------------------------------------

DeviceRow Ended(const char* port, int st, const char* reason = "") {
  // Fills a finished row directly, without ApplyEventLine or FinishRow, so the tests below do not
  // depend on event handling. Status 6 means updated and 5 already current; the other values used
  // here count as failures.
  DeviceRow r;
  r.port = port;
  r.state = RowState::Done;
  r.status = st;
  r.reason = reason;
  return r;
}

TEST(StationSummary, ExitStatusIsZeroOnlyWhenEveryDeviceHoldsTheImage) {
  EXPECT_EQ(StationExitStatus({Ended("a", 6), Ended("b", 5)}), 0);
  // The first failure in the order of the lines, not the largest.
  EXPECT_EQ(StationExitStatus({Ended("a", 6), Ended("b", 3), Ended("c", 2)}), 3);
  // Together with the case above this pins the rule down: there 3 wins over a smaller 2 behind it,
  // here 2 wins over a larger 3.
  EXPECT_EQ(StationExitStatus({Ended("a", 2), Ended("b", 3)}), 2);
  // A child that ended 0 (nothing failed, nothing updated) did not update.
  EXPECT_EQ(StationExitStatus({Ended("a", 0)}), 4);
  DeviceRow running;
  // A row that has not ended counts as a failure with status 4, even when the devices before it
  // were updated.
  running.state = RowState::Running;
  EXPECT_EQ(StationExitStatus({Ended("a", 6), running}), 4);
  // An empty list must not read as success, so it has a status of its own instead of 0.
  EXPECT_EQ(StationExitStatus({}), 1);
}

TEST(StationSummary, TableCountsEachOutcome) {
  DeviceRow a = Ended("/dev/ttyUSB0", 6);
  a.device = "Communication module D139";
  a.before = "1.10 x";
  a.after = "1.20 y";
  const std::string s =
      SummaryText({a, Ended("/dev/ttyUSB1", 5), Ended("/dev/ttyUSB2", 3, "silent")});
  // The versions appear in their short form, "1.10 x" as 1.10. The search text includes the blanks
  // between the columns, so a change of the column layout fails here too.
  EXPECT_NE(s.find("/dev/ttyUSB0  Communication module D139  1.10 -> 1.20     updated\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("FAILED 3: silent"), std::string::npos) << s;
  EXPECT_NE(s.find("1 updated, 1 already current, 1 failed\n"), std::string::npos) << s;
}

TEST(StationScreen, OneLineCutToTheWidthColouredByResult) {
  DeviceRow r;
  r.port = "/dev/ttyUSB0";
  r.state = RowState::Running;
  r.device = "Tester D013";
  r.before = "1.10";
  r.after = "1.20";
  r.phase = "Programming";
  r.percent = 50;
  r.writing = true;
  const std::string running = ScreenLine(r, 200, Colours{true}, 12);
  // The bar has 20 cells, so 50 percent fills 10 of them.
  EXPECT_NE(running.find("[##########..........] 50%"), std::string::npos) << running;
  // The three escaped bytes are one character, the arrow U+2192.
  EXPECT_NE(running.find("1.10 \xe2\x86\x92  1.20"), std::string::npos) << running;
  EXPECT_NE(running.find("writing"), std::string::npos);
  EXPECT_EQ(running.find('\x1b'), std::string::npos);  // no colour while running
  // size() counts bytes, not columns; a character such as the arrow takes three bytes for one
  // column.
  EXPECT_LE(ScreenLine(r, 30, Colours{}, 12).size(), 30u);
  DeviceRow failed = Ended("/dev/ttyUSB1", 3, "silent");
  const std::string f = ScreenLine(failed, 200, Colours{true}, 12);
  // rfind with position 0 can match at the very start only, so this asks whether the line begins
  // with the escape sequence for red; the last check does the same for green.
  EXPECT_EQ(f.rfind("\x1b[31m", 0), 0u) << f;
  EXPECT_NE(f.find("FAILED 3: silent"), std::string::npos);
  EXPECT_EQ(ScreenLine(Ended("x", 6), 200, Colours{true}, 4).rfind("\x1b[32m", 0), 0u);
}

TEST(StationRecord, OneJsonLineWithTheDevicesFacts) {
  DeviceRow r = Ended("/dev/ttyUSB0", 6);
  r.device = "Tester D013";
  r.before = "1.10 a";
  r.after = "1.20 b";
  r.region = "W";
  r.startedMs = 1000;
  r.endedMs = 3500;
  const std::string line =
      RecordLine(r, RecordContext{"bench1", "0.1.0", "/opt/isp-cli", 1'700'000'000'123});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto v = ParseJson(line);
  ASSERT_TRUE(v) << line;
  // The time comes from the context's milliseconds since 1970, not from startedMs: 1,700,000,000
  // seconds give the date and time, and the remaining 123 the fraction.
  EXPECT_EQ(v->Text("time"), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(v->Text("port"), "/dev/ttyUSB0");
  EXPECT_EQ(v->Text("device"), "Tester D013");
  EXPECT_EQ(v->Text("before"), "1.10 a");
  EXPECT_EQ(v->Text("after"), "1.20 b");
  EXPECT_EQ(v->Integer("status"), 6);
  EXPECT_EQ(v->Text("result"), "updated");
  EXPECT_EQ(v->Text("region"), "W");
  EXPECT_EQ(v->Text("host"), "bench1");
  ASSERT_NE(v->Get("duration_s"), nullptr);
  // The duration is endedMs - startedMs in seconds: 3500 - 1000 = 2500 ms.
  EXPECT_DOUBLE_EQ(v->Get("duration_s")->number(), 2.5);
  // An empty reason is written as null; the member itself stays in the record.
  EXPECT_EQ(v->Get("reason")->kind(), Json::Kind::Null);
}

// --- command line -------------------------------------------------------------

TEST(StationOptions, EachCliAppliesToThePortsAfterIt) {
  // Both spellings, "--cli x" and "--cli=y", are taken, and "--json" between two ports does not
  // disturb the program in force. After "--" an argument counts as a port even if it begins with
  // dashes, which makes "--odd" the fifth target.
  const StationOptions o = ParseStationOptions(
      {"/dev/a", "--cli", "x", "/dev/b", "--json", "/dev/c", "--cli=y", "usb:/s", "--", "--odd"});
  ASSERT_FALSE(o.error) << *o.error;
  ASSERT_EQ(o.targets.size(), 5u);
  EXPECT_EQ(o.targets[0].cli, "x");  // before the first --cli: that one
  EXPECT_EQ(o.targets[1].cli, "x");
  EXPECT_EQ(o.targets[2].cli, "x");
  EXPECT_EQ(o.targets[3].cli, "y");
  EXPECT_EQ(o.targets[4].pattern, "--odd");
  EXPECT_TRUE(o.json);
  // "--all" is bound by its place, as a port is: it keeps "a", and the later "b" applies to
  // /dev/x. Standing before the first "--cli", as in the next line, it takes that first one and
  // not the last.
  EXPECT_EQ(ParseStationOptions({"--cli", "a", "--all", "--cli", "b", "/dev/x"}).allCli, "a");
  EXPECT_EQ(ParseStationOptions({"--all", "--cli", "b", "--cli", "c"}).allCli, "b");
  EXPECT_EQ(ParseStationOptions({"/dev/x"}).targets[0].cli, "");  // the default isp-cli
}

TEST(StationOptions, WrongCommandLinesAreRefused) {
  // Apart from the empty list, each entry names a port, so the missing-port error cannot stand in
  // for the one being tested. "setsn" shows that the serial number parameter is refused in any
  // letter case and without a value too.
  const std::vector<std::vector<std::string>> bad = {
      {},                                 // no ports
      {"/dev/a", "--frobnicate"},         // unknown option
      {"/dev/a", "--mode", "SOMETIMES"},  // not a mode word
      {"/dev/a", "--param", "SetSN=12"},  // one serial number for every device
      {"/dev/a", "--param", "setsn"},
      {"/dev/a", "--cli-option", "slow"},  // not an option
      {"/dev/a", "--max-parallel", "0"},
      {"/dev/a", "--settle-ms", "-5"},
      {"/dev/a", "--record"},  // missing value
  };
  for (const auto& args : bad) {
    const StationOptions o = ParseStationOptions(args);
    // back() must not be called on an empty list, so the case without arguments is named "(none)"
    // in the message.
    EXPECT_TRUE(o.error) << (args.empty() ? "(none)" : args.back());
  }
  // The mode word is taken in lower case and stored in capitals. "--slow" is the value of
  // "--cli-option" here, not an option of the station.
  const StationOptions ok = ParseStationOptions(
      {"--all", "--mode", "fullauto", "--param", "REG=W", "--cli-option", "--slow"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.mode, "FULLAUTO");
  EXPECT_EQ(ok.params, std::vector<std::string>{"REG=W"});
  EXPECT_EQ(ok.cliArgs, std::vector<std::string>{"--slow"});
}

// --- ports ----------------------------------------------------------------------

TEST(StationPorts, NamesWithNumbersSortByValue) {
  // Runs of digits compare as numbers. A plain string comparison would put "ttyUSB10" first,
  // because '1' sorts before '2'.
  EXPECT_TRUE(NaturalLess("ttyUSB2", "ttyUSB10"));
  EXPECT_FALSE(NaturalLess("ttyUSB10", "ttyUSB2"));
  // The letters differ before the digits are reached, so 9 against 0 does not matter.
  EXPECT_TRUE(NaturalLess("ttyACM9", "ttyUSB0"));
  EXPECT_TRUE(NaturalLess("a", "a1"));
  // Equal names must give false: a sort needs a strict order.
  EXPECT_FALSE(NaturalLess("a1", "a1"));
}

// Gives each test an empty directory of its own, so that the patterns meet nothing but what the
// test put there.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/isp-station-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the links to
  // /dev/null leave the device alone.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempDir, GlobsNameOnlyCharacterDevicesAndSockets) {
  namespace fs = std::filesystem;
  // Links to a character device stand for pseudo-terminal links.
  fs::create_symlink("/dev/null", dir_ + "/tty10");
  // Created after tty10 but expected before it: the result follows the numeric order of
  // NaturalLess, not the order of creation or of the bytes.
  fs::create_symlink("/dev/null", dir_ + "/tty2");
  std::ofstream(dir_ + "/tty3") << "a plain file is no port";
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/tty4");  // a dangling link
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir_ + "/hid.sock";
  // sun_path is a short fixed array and snprintf cuts what does not fit. The directory name has to
  // stay short, or the socket would appear under a different name than sock.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind creates the socket file, which is all the pattern needs; nothing has to listen on it.
  // Closing the descriptor does not remove the file, TearDown does.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_EQ(ExpandPattern(dir_ + "/tty*", true),
            (std::vector<std::string>{dir_ + "/tty2", dir_ + "/tty10"}));
  // The "usb:" prefix is no part of the path: it is taken off before matching and put back on each
  // name found.
  EXPECT_EQ(ExpandPattern("usb:" + dir_ + "/*.sock", true),
            std::vector<std::string>{"usb:" + sock});
  // A plain path is named as given; in watch mode only while it is there.
  EXPECT_EQ(ExpandPattern(dir_ + "/tty4", false), std::vector<std::string>{dir_ + "/tty4"});
  EXPECT_TRUE(ExpandPattern(dir_ + "/tty4", true).empty());
  EXPECT_TRUE(PortPresent("usb:" + sock));
  ::close(s);
}

TEST_F(TempDir, AllFindsUsbSerialAdaptersWithADriverAndTheMakersUsbDevices) {
  namespace fs = std::filesystem;
  // ScanAll takes the root of the system tree as an argument, so a made-up tree keeps the result
  // independent of the adapters plugged into the machine running the test.
  const std::string sys = dir_ + "/sys";
  // ttyS0 gets a device and a driver like the adapters, so its name alone keeps it out of the
  // result; ttyUSB3 has a fitting name and is left out for want of a driver.
  for (const char* n : {"ttyUSB0", "ttyUSB10", "ttyACM0", "ttyS0", "ttyUSB3"})
    fs::create_directories(sys + "/class/tty/" + n + "/device");
  for (const char* n : {"ttyUSB0", "ttyUSB10", "ttyACM0", "ttyS0"})
    fs::create_directories(sys + "/class/tty/" + n + "/device/driver");  // ttyUSB3: none
  // The files end with a newline, so the reader has to cope with one after the vendor number and
  // drop it from the serial text.
  const auto usb = [&](const char* n, const char* vendor) {
    fs::create_directories(sys + "/bus/usb/devices/" + n);
    std::ofstream(sys + "/bus/usb/devices/" + n + "/idVendor") << vendor << "\n";
  };
  // The vendor is compared as a hexadecimal number, not as text: "1a2b" here and "1A2B" below both
  // match 0x1A2B, while "0403" is passed over.
  usb("1-1", "1a2b");
  usb("1-2", "0403");
  usb("2-1", "1A2B");
  std::ofstream(sys + "/bus/usb/devices/2-1/serial") << "SN 42\n";
  const AllScan s = ScanAll(sys, "/dev", 0x1A2B);
  // Directory iteration has no fixed order, so the scan has to sort: ttyACM before ttyUSB, and 0
  // before 10. The paths are formed from the "/dev" argument; these devices need not exist on the
  // test machine.
  EXPECT_EQ(s.serial, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB10"}));
  ASSERT_EQ(s.usbHid.size(), 2u);
  EXPECT_EQ(s.usbHid[0].name, "1-1");
  EXPECT_EQ(s.usbHid[0].serial, "");  // none reported
  EXPECT_EQ(s.usbHid[1].name, "2-1");
  EXPECT_EQ(s.usbHid[1].serial, "SN 42");
}

}  // namespace
}  // namespace isp::station
