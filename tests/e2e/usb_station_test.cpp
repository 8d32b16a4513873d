// Several handsets on USB in one tarnoset-cli call, over real TCP against
// several `handset-sim usbip` servers (the emulator serves one handset per
// server): tags, per-handset folders and logs, the summary and the exit
// status; and the USB failures that end a run at once with what to try.

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "e2e/serial_fixture.h"

namespace tarnoset::test {
namespace {

using json = nlohmann::json;

// A server's handset folder: HOST:PORT gives HOST_PORT.
std::string FolderName(std::string server) {
  std::replace(server.begin(), server.end(), ':', '_');
  return server;
}

class UsbStationTest : public SerialRunTest {
 protected:
  // handset-sim usbip on `image` with `extra` options.
  std::vector<std::string> UsbSim(const std::string& image, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = SimArgs();
    args.front() = "usbip";
    for (std::string& a : args) {
      if (a == image_) a = image;
    }
    args.insert(args.end(), {"--port", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// Three servers, the second one's handset failing its erase: every object is
// tagged by its server, each handset has its own final object, log and
// folder, the good ones are programmed, and the exit says one failed.
TEST_F(UsbStationTest, ServersSideBySideAndOneFailureFailsTheWhole) {
  WriteDefaultFirmware(3);
  HandsetSimProcess a(UsbSim(image_));
  HandsetSimProcess b(UsbSim(dir_.File("second.img"), {"--fail-erase", "3"}));
  HandsetSimProcess c(UsbSim(dir_.File("third.img")));
  ASSERT_TRUE(a.Started() && b.Started() && c.Started()) << a.Error() << b.Error() << c.Error();
  const std::vector<std::string> servers = {a.PtyPath(), b.PtyPath(), c.PtyPath()};
  std::vector<std::string> link = {"--home", home_, "--debug"};
  for (const std::string& s : servers) link.insert(link.end(), {"--usbip", s});

  std::vector<std::string> args = link;
  args.insert(args.end(), {"--json", "upgrade", "--ptt", fw_ + "fw.ptt"});
  const CliRun upgrade = RunCli(args, dir_.path());
  EXPECT_EQ(upgrade.status, 1) << upgrade.out << upgrade.err;
  const std::vector<json> lines = Lines(upgrade.out);
  ASSERT_FALSE(lines.empty());
  std::set<std::string> tagged;
  std::map<std::string, int> finalExit;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].is_object() && lines[i].contains("handset")) << lines[i].dump();
    tagged.insert(lines[i]["handset"]);
    if (lines[i]["event"] == "handset_result") finalExit[lines[i]["handset"]] = lines[i]["exit"];
  }
  EXPECT_EQ(tagged, (std::set<std::string>(servers.begin(), servers.end())));
  EXPECT_EQ(finalExit, (std::map<std::string, int>{{servers[0], 0}, {servers[1], 1}, {servers[2], 0}}));
  const json& summary = lines.back();
  EXPECT_EQ(summary["event"], "result");
  EXPECT_EQ(summary["exit"], 1);
  EXPECT_EQ(summary["explanation"], "2 of 3 handsets succeeded");
  // The good handsets were programmed all the same, each on its own flash.
  EXPECT_EQ(Inspect()["manager_block"]["copies"], json::array({199, 198}));
  const CommandResult third = RunHandsetSim({"inspect", "--image", dir_.File("third.img"), "--json"});
  EXPECT_EQ(json::parse(third.out, nullptr, false)["manager_block"]["copies"], json::array({199, 198})) << third.out;
  for (const std::string& s : servers) {
    EXPECT_TRUE(dir_.Exists("home/dl_log_" + FolderName(s) + ".txt")) << s;
  }

  // Each handset that reports a manager block gets its own bbm_rcb.bin in
  // its folder (the servers switch their handsets on again for a new run);
  // nothing lands where runs side by side would overwrite one another.
  args = link;
  args.insert(args.end(), {"info"});
  const CliRun info = RunCli(args, dir_.path());
  EXPECT_NE(info.out.find("handsets succeeded"), std::string::npos) << info.out << info.err;
  for (const std::string& s : {servers[0], servers[2]}) {
    EXPECT_TRUE(dir_.Exists("home/upload_nand/" + FolderName(s) + "/bbm_rcb.bin")) << s << info.err;
    EXPECT_NE(info.out.find("[" + s + "] done"), std::string::npos) << info.out;
  }
  EXPECT_FALSE(dir_.Exists("bbm_rcb.bin"));
  EXPECT_FALSE(dir_.Exists("home/bbm_rcb.bin"));
  EXPECT_FALSE(dir_.Exists("fw/bbm_rcb.bin"));
}

// What a person reads when a USB run cannot begin: what failed, on what,
// why, and what to try, in the text and in the final object; on several
// handsets only the one affected fails.
TEST_F(UsbStationTest, UnreachableServerAndMissingBusIdSayWhatToTry) {
  HandsetSimProcess sim(UsbSim(image_));
  ASSERT_TRUE(sim.Started()) << sim.Error();
  struct Case {
    std::vector<std::string> link;
    std::string error;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{"--usbip", "127.0.0.1:1"}, "cannot reach the USB/IP server 127.0.0.1:1: ", "no firewall blocks TCP port 1"},
      {{"--usbip", sim.PtyPath(), "--device", "9-9"},
       "no device with bus id 9-9 on the USB/IP server " + sim.PtyPath(),
       "it exports 1-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"--home", home_};
    args.insert(args.end(), c.link.begin(), c.link.end());
    args.insert(args.end(), {"--json", "info"});
    const CliRun inJson = RunCli(args, dir_.path());
    EXPECT_EQ(inJson.status, 1);
    const json final = Final(inJson);
    EXPECT_NE(final.value("error", "").find(c.error), std::string::npos) << inJson.out;
    EXPECT_NE(final.value("detail", "").find(c.detail), std::string::npos) << inJson.out;
    args.erase(std::find(args.begin(), args.end(), "--json"));
    const CliRun text = RunCli(args, dir_.path());
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.err.find(c.error), std::string::npos) << text.err;
    EXPECT_NE(text.err.find(c.detail), std::string::npos) << text.err;
  }
  EXPECT_NE(Final(RunCli({"--home", home_, "--usbip", "127.0.0.1:1", "--json", "info"}, dir_.path()))
                .value("error", "")
                .find("Connection refused"),
            std::string::npos);

  // Beside a handset that runs, a missing one fails alone.
  const CliRun both =
      RunCli({"--home", home_, "--usbip", sim.PtyPath(), "--usbip", "127.0.0.1:1", "--json", "info"}, dir_.path());
  EXPECT_EQ(both.status, 1) << both.out;
  std::map<std::string, int> exits;
  for (const json& o : Lines(both.out)) {
    if (o["event"] == "handset_result") exits[o["handset"]] = o["exit"];
  }
  EXPECT_EQ(exits, (std::map<std::string, int>{{sim.PtyPath(), 0}, {"127.0.0.1:1", 1}}));
}

// Combinations whose second stages could not be told apart are refused
// before anything runs, saying what to give instead.
TEST_F(UsbStationTest, CombinationsThatCannotBePairedAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--usbip", "127.0.0.1:5000", "--device", "1209:0001", "--device", "1-2"}, "bus id"},
      {{"--usb", "--device", "1-4.2", "--device", "1-4.2"}, "given twice"},
      {{"--usb", "--device", "1209:0001", "--device", "1-4.2"}, "bus id"},
      {{"--usbip", "127.0.0.1:5000", "--usbip", "127.0.0.1:5001", "--device", "1-1"}, "leave --device out"},
      {{"--usbip", "127.0.0.1:5000", "--usbip", "127.0.0.1:5000"}, "given twice"},
      {{"--usbip", "127.0.0.1", "--usbip", "127.0.0.1:3240"}, "given twice"},
      {{"--usb", "--device", "usb1"}, "port path"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--home", home_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("info");
    const CliRun run = RunCli(args, dir_.path());
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tarnoset::test
