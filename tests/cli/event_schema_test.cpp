// Every object tarnoset-cli prints with --json, from real runs on a real
// handset-sim, against docs/events.schema.json.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/json_schema.h"
#include "cli/run_cli.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

// Runs tarnoset-cli against simulated handsets and checks each line it prints against the
// project's JSON schema. SetUp loads the schema into the checker, Cli adds the common options, and
// CheckRun validates one run's output, counts the run and returns its objects for further checks.
// The serial runs share one simulator, so they go one after another on the same port and flash
// image.
class EventSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Write("FlashChip.ini", ReadFile(SourcePath("resources/FlashChip.ini")));
    const nlohmann::json schema =
        nlohmann::json::parse(ReadFile(SourcePath("docs/events.schema.json")), nullptr, false);
    // A file that does not parse gives a discarded value, which is no object. The fatal failure
    // here makes gtest skip the test body, so checker_ is set whenever CheckRun is called.
    ASSERT_TRUE(schema.is_object()) << "docs/events.schema.json does not parse";
    checker_ = std::make_unique<SchemaChecker>(schema);
  }

  // Checks every line of a --json run; returns the objects.
  std::vector<nlohmann::json> CheckRun(const std::string& what, const CliRun& run) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // A bad line is reported and left out, so the remaining lines are still checked.
      if (!j.is_object()) {
        ADD_FAILURE() << what << ": not a JSON object: " << line;
        continue;
      }
      for (const std::string& p : checker_->Check(j)) ADD_FAILURE() << what << ": " << p << "\n  in " << line;
      objects.push_back(j);
    }
    EXPECT_FALSE(objects.empty()) << what << " printed nothing on stdout; stderr: " << run.err;
    // back() on an empty vector is undefined, and the expectation above does not stop the
    // function.
    if (!objects.empty()) {
      EXPECT_EQ(objects.back()["event"], "result") << what;
      EXPECT_EQ(objects.back()["exit"], run.status) << what;
    }
    // Together with the check on the last object, a count of one means that no result comes
    // earlier in the stream.
    size_t results = 0;
    for (const auto& o : objects) results += o["event"] == "result" ? 1 : 0;
    EXPECT_EQ(results, 1u) << what << ": one final object";
    ++runs_;
    return objects;
  }

  // Puts the options in front of the subcommand.
  CliRun Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--home", home_.path(), "--json"});
    return RunCli(args, home_.path());
  }

  TempDir home_;
  std::unique_ptr<SchemaChecker> checker_;
  int runs_ = 0;
};

TEST_F(EventSchemaTest, EveryObjectOfRealRunsConforms) {
  const std::string demo = SourcePath("samples/demo/demo.ptt");
  HandsetSimProcess sim({"serial", "--chip", "EC,A1", "--bad", "2,9,1015", "--image", home_.File("flash.img")});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const std::string port = sim.PtyPath();

  // The widget calls too (--debug), and a run through every kind of phase.
  const auto info = CheckRun("info", Cli({"--port", port, "--debug", "info"}));
  bool widget = false;
  for (const auto& o : info) widget = widget || o["event"] == "bar_color";
  EXPECT_TRUE(widget) << "--json --debug carries the widget calls";

  const auto upgrade =
      CheckRun("upgrade", Cli({"--port", port, "--baud", "921600", "upgrade", "--ptt", demo, "--verify"}));
  EXPECT_EQ(upgrade.back()["exit"], 0) << upgrade.back().dump();
  std::set<std::string> phases;
  for (const auto& o : upgrade) {
    if (o["event"] == "phase") phases.insert(o["phase"]);
    // Without --debug no widget call comes.
    EXPECT_NE(o["event"], "bar_color");
  }
  // Compares the whole set, so a phase that is missing and a phase that is new both fail; repeats
  // of one phase collapse.
  EXPECT_EQ(phases, (std::set<std::string>{"erase", "manager-block", "partition", "boot-image", "read-back"}));

  CheckRun("read", Cli({"--port", port, "--baud", "921600", "read", "--range", "code"}));
  CheckRun("erase", Cli({"--port", port, "erase", "--range", "area", "--start", "0x20000", "--end", "0x3FFFF"}));
  // An area that reaches block 0, refused without --yes.
  const auto guarded =
      CheckRun("guarded erase", Cli({"--port", port, "erase", "--range", "area", "--start", "0x1", "--end", "0x2"}));
  bool area = false;
  // The event has to be tested first: `o` is const, and operator[] on a const object must not be
  // given a key that is absent.
  for (const auto& o : guarded) area = area || (o["event"] == "erase_area" && o["reaches"].size() == 1);
  EXPECT_TRUE(area) << "an erase_area event that names block 0";
  CheckRun("ptt show", Cli({"ptt", "show", demo}));
  // Called without --home and --json, yet its output has to pass the same checks, final result
  // object included.
  CheckRun("ptt dump", RunCli({"ptt", "dump", demo}, home_.path()));
  CheckRun("dry run", Cli({"upgrade", "--dry-run", "--ptt", demo, "--chip", "EC,A1"}));
  CheckRun("usage error", Cli({"upgarde"}));
  CheckRun("missing option", Cli({"--port", port, "erase"}));
  CheckRun("port failure", Cli({"--port", home_.File("no-such-port"), "info"}));
  // One port works and the other does not exist; a single failure has to make the whole run exit
  // with 1.
  const auto several = CheckRun("two handsets", Cli({"--port", port, "--port", home_.File("no-such-port"), "info"}));
  EXPECT_EQ(several.back()["exit"], 1);

  // The USB side: the device list of a USB/IP server, and a server that
  // cannot be reached.
  HandsetSimProcess usb({"usbip", "--port", "0"});
  ASSERT_TRUE(usb.Started()) << usb.Error();
  // For the usbip simulator PtyPath() supplies the value for --usbip, not a terminal's path.
  const auto devices = CheckRun("devices", Cli({"--usbip", usb.PtyPath(), "devices"}));
  // One device object and the final result, whose `devices` count has to agree.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices.front()["event"], "device");
  EXPECT_EQ(devices.back()["devices"], 1);
  const auto unreachable = CheckRun("unreachable server", Cli({"--usbip", "127.0.0.1:1", "info"}));
  EXPECT_TRUE(unreachable.back().contains("detail")) << unreachable.back().dump();
  // Twelve runs up to the two handsets and two on the USB side. A run added to or removed from
  // this test changes the number.
  EXPECT_EQ(runs_, 14);
}

}  // namespace
}  // namespace tarnoset::test
