// The Debian package of this build, made by CPack and installed the way
// dpkg installs it, into a scratch root laid out as a merged-/usr system
// (bin, lib and sbin are links into usr/): two files of the package on one
// path, a file it lacks or a maintainer script that fails stops the install
// as it would on the machine. Then the installed programs run from there:
// the version, a serial upgrade with --verify of the installed tarnoset-cli
// against the installed handset-sim with the program folder under
// $XDG_DATA_HOME, and every man page in a C and a UTF-8 locale; and the
// package is removed again without leftovers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/run_cli.h"
#include "support/handset_sim_process.h"
#include "support/temp_dir.h"

namespace tarnoset::test {
namespace {

namespace fs = std::filesystem;

// dpkg looks for ldconfig and start-stop-daemon on the PATH.
const RunAs kTools{{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"}};

CliRun Tool(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  return RunProgram(program, args, folder, kTools);
}

// An empty merged-/usr system with a dpkg database of its own.
void MakeScratchRoot(const std::string& root) {
  for (const char* dir : {"usr/bin", "usr/lib", "usr/sbin", "usr/lib64", "var/lib/dpkg/info", "var/lib/dpkg/updates",
                          "var/lib/dpkg/triggers"}) {
    fs::create_directories(root + "/" + dir);
  }
  for (const char* link : {"bin", "lib", "sbin", "lib64"})
    fs::create_directory_symlink(std::string("usr/") + link, root + "/" + link);
  std::ofstream(root + "/var/lib/dpkg/status").flush();
}

// dpkg as it installs into another root: the root's own database, the
// dependencies (this machine's libraries, not the root's) not required, and
// maintainer scripts run without a chroot (the root has no shell).
std::vector<std::string> Dpkg(const std::string& root, std::vector<std::string> args) {
  std::vector<std::string> all{"--root=" + root, "--log=/dev/null", "--force-depends", "--force-script-chrootless"};
  if (geteuid() != 0) all.push_back("--force-not-root");
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::string Tail(const std::string& text) { return text.substr(text.size() > 2000 ? text.size() - 2000 : 0); }

TEST(PackageTest, InstallsIntoAMergedUsrRootRunsTheInstalledProgramsAndRemovesCleanly) {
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

  // The dependencies come from the programs themselves; the completion
  // script needs bash-completion.
  const CliRun fields = Tool("/usr/bin/dpkg-deb", {"--field", deb, "Depends", "Recommends"}, dir.path());
  ASSERT_EQ(fields.status, 0) << fields.err;
  for (const char* needed : {"libc6", "libstdc++6", "libqt6widgets6", "bash-completion", "udev"}) {
    EXPECT_NE(fields.out.find(needed), std::string::npos) << needed << "\n" << fields.out;
  }

  const std::string root = dir.File("root");
  MakeScratchRoot(root);
  const CliRun install = Tool("/usr/bin/dpkg", Dpkg(root, {"-i", deb}), dir.path());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const CliRun status = Tool("/usr/bin/dpkg-query",
                             {"--admindir=" + root + "/var/lib/dpkg", "-W", "-f=${Status}", "tarnoset"}, dir.path());
  EXPECT_EQ(status.out, "install ok installed") << status.err;

  for (const char* file :
       {"usr/bin/tarnoset", "usr/bin/tarnoset-cli", "usr/bin/handset-sim", "usr/bin/orvask-ctl", "usr/bin/orvask-trace",
        "usr/share/tarnoset/FlashChip.ini", "usr/share/bash-completion/completions/tarnoset-cli",
        "usr/share/applications/tarnoset.desktop", "usr/share/doc/tarnoset/copyright",
        "usr/share/doc/tarnoset/changelog.gz", "usr/share/doc/tarnoset/events.md"}) {
    EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << file;
  }
  // Every udev rule of the tree, where Debian 12's udev reads them.
  for (const auto& rule : fs::directory_iterator(SourcePath("packaging/udev"))) {
    const std::string name = rule.path().filename().string();
    EXPECT_TRUE(fs::is_regular_file(root + "/usr/lib/udev/rules.d/" + name)) << name;
  }

  // A man page for every program, readable in a C locale too: no troff
  // warnings, and no text that the locale cannot show left as "".
  std::set<std::string> pages;
  for (const auto& e : fs::directory_iterator(root + "/usr/share/man/man1")) pages.insert(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(root + "/usr/bin")) {
    EXPECT_TRUE(pages.count(e.path().filename().string() + ".1.gz")) << e.path().filename();
  }
  for (const std::string& page : pages) {
    for (const char* locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(page + " in " + locale);
      const RunAs reader{{"PATH=/usr/bin:/bin", std::string("LC_ALL=") + locale, "MANWIDTH=80", "-MANPAGER", "-PAGER"}};
      const CliRun man = RunProgram("/usr/bin/man", {"-l", root + "/usr/share/man/man1/" + page}, dir.path(), reader);
      EXPECT_EQ(man.status, 0) << man.err;
      EXPECT_EQ(man.err, "");
      EXPECT_NE(man.out.find("NAME"), std::string::npos) << man.out;
      EXPECT_EQ(man.out.find("\"\""), std::string::npos) << man.out;
    }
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
  {
    ASSERT_EQ(setenv("TARNOSET_BIN", (root + "/usr/bin").c_str(), 1), 0);
    HandsetSimProcess sim({"serial", "--chip", "EC,A1", "--bad", "2,9", "--image", dir.File("flash.img")});
    unsetenv("TARNOSET_BIN");
    ASSERT_TRUE(sim.Started()) << sim.Error();
    const CliRun upgrade = RunProgram(bin + "tarnoset-cli",
                                      {"--port", sim.PtyPath(), "--baud", "921600", "--json", "upgrade", "--ptt",
                                       SourcePath("samples/demo/demo.ptt"), "--verify"},
                                      dir.path(), user);
    EXPECT_EQ(upgrade.status, 0) << upgrade.err << Tail(upgrade.out);
    const std::string last = upgrade.out.substr(upgrade.out.rfind('\n', upgrade.out.size() - 2) + 1);
    const auto final = nlohmann::json::parse(last, nullptr, false);
    EXPECT_EQ(final.value("event", ""), "result") << last;
    EXPECT_EQ(final["verify"]["ok"], true) << last;
    // The check's read-back went to the user's program folder.
    EXPECT_TRUE(fs::exists(xdg + "/tarnoset/upload_nand/verify/upload.ptt"));
  }

  // Removed, the package leaves no file of its own behind.
  const CliRun purge = Tool("/usr/bin/dpkg", Dpkg(root, {"--purge", "tarnoset"}), dir.path());
  ASSERT_EQ(purge.status, 0) << purge.out << purge.err;
  for (const auto& e : fs::recursive_directory_iterator(root + "/usr")) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

}  // namespace
}  // namespace tarnoset::test
