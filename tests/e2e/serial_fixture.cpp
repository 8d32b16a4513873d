#include "e2e/serial_fixture.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "common/format.h"

namespace tarnoset::test {

// A xorshift generator giving the top byte of each state. Zero would stay zero forever, hence the
// | 1; seeds 2 and 3 therefore give the same bytes. Seed 1 becomes 0x00042021 after one round, so
// its first byte is 0.
std::string Filler(uint32_t seed, size_t length) {
  std::string out;
  uint32_t x = seed | 1;
  while (out.size() < length) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x >> 24));
  }
  return out;
}

SerialRunTest::SerialRunTest() {
  home_ = dir_.File("home/");
  fw_ = dir_.File("fw/");
  image_ = dir_.File("flash.img");
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(fw_);
  dir_.Write("home/FlashChip.ini",
             "[VERSION]\r\nDATE=2024-01-01\r\nVER=e2e\r\n[EC,F1]\r\nBLOCK_NUM=200\r\nBLOCK_SIZE=16\r\n"
             "PAGE_SIZE=2048\r\nSPARE_SIZE=64\r\nERASE_TIME=1\r\nWRITE_TIME=1\r\n"
             "[EC,35]\r\nBLOCK_NUM=100\r\nBLOCK_SIZE=16\r\nPAGE_SIZE=512\r\nSPARE_SIZE=16\r\nERASE_TIME=1\r\n"
             "WRITE_TIME=1\r\n");
}

// The three fields change together, and the id's first two bytes match the [EC,35] section. bad_
// keeps its defaults, of which 150 and 197 lie beyond block 99, so the caller sets a fitting list
// too.
void SerialRunTest::UseSmallPageChip() {
  blocks_ = 100;
  geometry_ = "100,16K,512,16";
  chipId_ = "EC,35,EC,35";
}

std::vector<std::string> SerialRunTest::SimArgs() const {
  std::string badList;
  for (uint32_t b : bad_) badList += (badList.empty() ? "" : ",") + std::to_string(b);
  // The mode must stay the first element, because RunUsb() overwrites it.
  std::vector<std::string> args = {"serial", "--geometry", geometry_, "--id", chipId_, "--image", image_};
  if (!badList.empty()) {
    args.push_back("--bad");
    args.push_back(badList);
  }
  return args;
}

void SerialRunTest::WriteFirmware(uint8_t bootVersion, const std::vector<PartitionSpec>& partitions) {
  partitions_ = partitions;
  boot_ = Filler(0xB007, 0x4000);
  // Bytes 0x20 to 0x23 hold 0x01234567, low byte first, over the filler.
  boot_[0x20] = 0x67;
  boot_[0x21] = 0x45;
  boot_[0x22] = 0x23;
  boot_[0x23] = 0x01;
  boot_[0xFE] = static_cast<char>(bootVersion);
  dir_.Write("fw/boot.bin", boot_);
  std::string ptt =
      Format("[partition_table_config_start]\r\nnumber_of_partition=%zu\r\nBootNand=boot.bin\r\n", partitions.size());
  for (size_t i = 0; i < partitions.size(); ++i) {
    const PartitionSpec& p = partitions[i];
    dir_.Write("fw/" + p.file, p.bytes);
    ptt += Format(
        "[partition#%02zu]\r\npartition_id=0x%X\r\npartition_name=%s\r\npartition_path=%s\r\n"
        "partition_size=0x%X\r\npartition_offset=0x%X\r\npartition_protected=0\r\n",
        i + 1, p.id, p.name.c_str(), p.file.c_str(), p.size, p.offset);
  }
  dir_.Write("fw/fw.ptt", ptt);
}

void SerialRunTest::WriteDefaultFirmware(uint8_t bootVersion) {
  // The contents end inside a block on purpose: 0x9000 bytes fill two blocks of 0x4000 and two
  // pages of the third, and rootfs puts 100 bytes in its fourth. nvram is counted in raw blocks of
  // 8 * 2112 = 16896 bytes.
  WriteFirmware(bootVersion,
                {
                    {0x10, "kernel", "kernel.bin", 1 * kBlockSize, 4 * kBlockSize, Filler(1, 0x9000)},
                    {0x20, "rootfs", "rootfs.bin", 5 * kBlockSize, 5 * kBlockSize, Filler(2, 3 * kBlockSize + 100)},
                    {0x75, "nvram", "nvram.bin", 10 * kBlockSize, 3 * kBlockSize, Filler(3, 2 * kRawBlockSize)},
                });
}

CliRun SerialRunTest::Run(const std::vector<std::string>& args, const std::vector<std::string>& simExtra) {
  std::vector<std::string> simArgs = SimArgs();
  simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
  // The emulator lives until this function returns, so it outlasts the command line run below.
  HandsetSimProcess sim(simArgs);
  if (!sim.Started()) {
    ADD_FAILURE() << "handset-sim: " << sim.Error();
    return {};
  }
  std::vector<std::string> cli = {"--home", home_, "--port", sim.PtyPath(), "--baud", "921600", "--json"};
  cli.insert(cli.end(), args.begin(), args.end());
  return RunCli(cli, dir_.path());
}

CliRun SerialRunTest::RunUsb(const std::vector<std::string>& args, const std::vector<std::string>& simExtra) {
  std::vector<std::string> simArgs = SimArgs();
  simArgs.front() = "usbip";
  simArgs.insert(simArgs.end(), {"--port", "0"});
  simArgs.insert(simArgs.end(), simExtra.begin(), simExtra.end());
  HandsetSimProcess sim(simArgs);
  if (!sim.Started()) {
    ADD_FAILURE() << "handset-sim usbip: " << sim.Error();
    return {};
  }
  std::vector<std::string> cli = {"--home", home_, "--usbip", sim.PtyPath(), "--json"};
  cli.insert(cli.end(), args.begin(), args.end());
  return RunCli(cli, dir_.path());
}

std::vector<nlohmann::json> SerialRunTest::Lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

nlohmann::json SerialRunTest::Final(const CliRun& run) {
  // The last line that is a final object.
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto j = nlohmann::json::parse(*it, nullptr, false);
    // The is_object() test comes first because value() throws on a discarded or non-object line.
    if (j.is_object() && j.value("event", "") == "result") return j;
  }
  // Without a result line the caller gets a null value, whose fields compare unequal to the
  // expected ones.
  return {};
}

nlohmann::json SerialRunTest::Inspect() const {
  const CommandResult r = RunHandsetSim({"inspect", "--image", image_, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

std::string SerialRunTest::DataBlock(uint32_t block) const {
  // DataBlock() and RawBlock() share this file, and each call reads it into its own string before
  // the next overwrites it.
  const std::string out = dir_.File("block.bin");
  const CommandResult r =
      RunHandsetSim({"inspect", "--image", image_, "--data-block", std::to_string(block), "--out", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir_.Read("block.bin");
}

std::string SerialRunTest::RawBlock(uint32_t block) const {
  const std::string out = dir_.File("block.bin");
  const CommandResult r =
      RunHandsetSim({"inspect", "--image", image_, "--raw-block", std::to_string(block), "--out", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir_.Read("block.bin");
}

void SerialRunTest::ProgramBlock(uint32_t block, const std::string& bytes) const {
  dir_.Write("program.bin", bytes);
  // The scope ends this emulator before the program command opens the image.
  if (!std::filesystem::exists(image_)) {
    // The image is made by the first emulator that runs on it.
    HandsetSimProcess sim(SimArgs());
    EXPECT_TRUE(sim.Started()) << sim.Error();
  }
  const CommandResult r = RunHandsetSim(
      {"program", "--image", image_, "--block", std::to_string(block), "--file", dir_.File("program.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
}

std::vector<uint32_t> SerialRunTest::BlocksWithData() const {
  std::vector<uint32_t> blocks;
  // A named value keeps the array alive while the loop walks it.
  const nlohmann::json flash = Inspect();
  for (const auto& b : flash["blocks_with_data"]) {
    const auto block = b.get<uint32_t>();
    bool bad = false;
    for (uint32_t x : bad_) bad = bad || x == block;
    if (!bad) blocks.push_back(block);
  }
  return blocks;
}

std::string SerialRunTest::Ibt() const {
  std::string ibt(2048, '\0');
  // One bit per block, low bit first, set for a good block; bits past the last block stay 0. With
  // 200 blocks the first 25 bytes become 0xFF, then bad block 6 turns byte 0 into 0xBF and 197
  // turns byte 24 into 0xDF.
  for (uint32_t b = 0; b < blocks_; ++b) ibt[b / 8] = static_cast<char>(ibt[b / 8] | (1 << (b % 8)));
  for (uint32_t b : bad_) ibt[b / 8] = static_cast<char>(ibt[b / 8] & ~(1 << (b % 8)));
  return ibt;
}

CliRun RunActingAt(const std::vector<std::string>& args, const std::string& trigger,
                   const std::function<void(pid_t)>& act) {
  CliRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  const std::string program = BinDir() + "tarnoset-cli";
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  bool acted = false;
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<size_t>(n));
    if (!acted && run.out.find(trigger) != std::string::npos) {
      act(pid);
      acted = true;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (acted) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return run;
}

CliRun InterruptedRun(const std::vector<std::string>& args, const std::string& trigger, int signal) {
  return RunActingAt(args, trigger, [signal](pid_t pid) { kill(pid, signal); });
}

std::string CliOnTerminal(const std::vector<std::string>& args, const std::string& folder, int* status,
                          const std::string& question, const std::string& answer) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv;
    const std::string program = BinDir() + "tarnoset-cli";
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string out;
  bool answered = question.empty();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
    if (!answered && out.find(question) != std::string::npos) {
      answered = true;
      const std::string line = answer == "\x03" ? answer : answer + "\n";
      if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  close(master);
  return out;
}

}  // namespace tarnoset::test
