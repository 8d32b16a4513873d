// The Debian package of this build: made by CPack, unpacked with dpkg -x
// into a temporary root, and its programs run from there: the version, and
// a serial upgrade of the installed tarnoset-cli against the installed
// handset-sim with the program folder under $XDG_DATA_HOME.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/run_cli.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

namespace fs = std::filesystem;

CliRun Tool(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  return RunProgram(program, args, folder);
}

TEST(PackageTest, InstallsAndRunsASerialUpgradeFromTheInstalledFiles) {
  TempDir dir;
  const CliRun pack =
      Tool("/usr/bin/cpack",
           {"-G", "DEB", "-B", dir.File("out"), "--config", std::string(TARNOSET_BUILD_DIR) + "/CPackConfig.cmake"},
           dir.path());
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  std::string deb;
  for (const auto& e : fs::directory_iterator(dir.File("out"))) {
    if (e.path().extension() == ".deb") deb = e.path().string();
  }
  ASSERT_FALSE(deb.empty()) << pack.out;

  // The dependencies come from the programs themselves.
  const CliRun depends = Tool("/usr/bin/dpkg-deb", {"--field", deb, "Depends"}, dir.path());
  ASSERT_EQ(depends.status, 0) << depends.err;
  EXPECT_NE(depends.out.find("libc6"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libstdc++6"), std::string::npos) << depends.out;

  const std::string root = dir.File("root");
  ASSERT_EQ(Tool("/usr/bin/dpkg", {"-x", deb, root}, dir.path()).status, 0);
  for (const char* file : {"usr/bin/tarnoset-cli", "usr/bin/handset-sim", "usr/bin/orvask-ctl", "usr/bin/orvask-trace",
                           "usr/share/tarnoset/FlashChip.ini", "usr/share/man/man1/tarnoset-cli.1",
                           "usr/share/man/man1/handset-sim.1", "usr/share/man/man1/orvask-ctl.1",
                           "usr/share/bash-completion/completions/tarnoset-cli", "usr/share/doc/tarnoset/events.md"}) {
    EXPECT_TRUE(fs::exists(root + "/" + file)) << file;
  }
  // Every udev rule of the tree.
  for (const auto& rule : fs::directory_iterator(SourcePath("packaging/udev"))) {
    const std::string name = rule.path().filename().string();
    EXPECT_TRUE(fs::exists(root + "/lib/udev/rules.d/" + name) || fs::exists(root + "/usr/lib/udev/rules.d/" + name))
        << name;
  }

  const std::string bin = root + "/usr/bin/";
  const std::string xdg = dir.File("xdg");
  const RunAs user{{"XDG_DATA_HOME=" + xdg, "-TARNOSET_HOME"}};
  const CliRun version = RunProgram(bin + "tarnoset-cli", {"--version"}, dir.path(), user);
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out.rfind("tarnoset-cli ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("Program folder: " + xdg + "/tarnoset/ (XDG_DATA_HOME)"), std::string::npos)
      << version.out;

  // The installed emulator and the installed CLI.
  ASSERT_EQ(setenv("TARNOSET_BIN", (root + "/usr/bin").c_str(), 1), 0);
  HandsetSimProcess sim({"serial", "--chip", "EC,A1", "--bad", "2,9", "--image", dir.File("flash.img")});
  unsetenv("TARNOSET_BIN");
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const CliRun upgrade = RunProgram(bin + "tarnoset-cli",
                                    {"--port", sim.PtyPath(), "--baud", "921600", "--json", "upgrade", "--ptt",
                                     SourcePath("samples/demo/demo.ptt"), "--verify"},
                                    dir.path(), user);
  EXPECT_EQ(upgrade.status, 0) << upgrade.err
                               << upgrade.out.substr(upgrade.out.size() > 2000 ? upgrade.out.size() - 2000 : 0);
  const std::string last = upgrade.out.substr(upgrade.out.rfind('\n', upgrade.out.size() - 2) + 1);
  const auto final = nlohmann::json::parse(last, nullptr, false);
  EXPECT_EQ(final.value("event", ""), "result") << last;
  EXPECT_EQ(final["verify"]["ok"], true) << last;
  // The check's read-back went to the user's program folder.
  EXPECT_TRUE(fs::exists(xdg + "/tarnoset/upload_nand/verify/upload.ptt"));
}

}  // namespace
}  // namespace tarnoset::test
