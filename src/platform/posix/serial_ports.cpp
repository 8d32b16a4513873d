// The serial ports of the system as a person finds them: which exist and
// open, who holds one, and what to do when one would not open.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/serial_device.h"

namespace tarnoset::platform {
namespace {

// Who may open the device besides its owner.
struct Access {
  bool known = false;
  std::string owner;
  std::string group;
  bool groupMayUse = false;  // the group may read and write it
  bool groupIsRoot = false;
  unsigned mode = 0;
};

Access AccessOf(const std::string& path) {
  Access a;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return a;
  a.known = true;
  const passwd* u = ::getpwuid(st.st_uid);
  a.owner = u != nullptr ? u->pw_name : std::to_string(st.st_uid);
  const group* g = ::getgrgid(st.st_gid);
  a.group = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
  a.groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  a.groupIsRoot = st.st_gid == 0;
  a.mode = st.st_mode & 07777;
  return a;
}

// How a port that its group cannot share is given to the user.
constexpr const char* kGiveItToTheUser =
    "give it to your user with a udev rule for the adapter's vendor and product IDs: TAG+=\"uaccess\", or "
    "GROUP=\"dialout\", MODE=\"0660\" and then sudo usermod -aG dialout $USER and log in again (see the README)";

std::string CommandName(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::vector<std::string> SerialPortCandidates(const std::string& listFolder, const std::string& deviceFolder) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(listFolder, ec), end; !ec && it != end; it.increment(ec)) {
    // Virtual consoles and ptys have no device link; real ports do.
    std::error_code linkError;
    if (!fs::exists(it->path() / "device", linkError)) continue;
    found.push_back(deviceFolder + "/" + it->path().filename().string());
  }
  return found;
}

bool SerialPortOpens(const std::string& name) {
  // O_NONBLOCK: a modem line without carrier must not hang the search.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool usable = ::isatty(fd) == 1;
  // A port our own programs hold carries their flock.
  if (usable && ::flock(fd, LOCK_EX | LOCK_NB) != 0) usable = false;
  ::close(fd);
  return usable;
}

std::string ProcessesHolding(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return "";
  std::string found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return "";
  const std::string self = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // another user's process: not ours to see
    bool holds = false;
    while (const dirent* fd = ::readdir(fds)) {
      struct stat st {};
      if (fd->d_name[0] == '.') continue;
      if (::stat((fdDir + "/" + fd->d_name).c_str(), &st) == 0 && st.st_rdev == target.st_rdev && S_ISCHR(st.st_mode) &&
          st.st_ino == target.st_ino) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) found += (found.empty() ? "" : ", ") + pid + " (" + CommandName(pid) + ")";
  }
  ::closedir(proc);
  return found;
}

std::string BadPortNameAdvice(const std::string& name) {
  return "'" + name +
         "' is not a port name: give a device path (/dev/ttyUSB0, /dev/ttyACM0, a pty) or COMn with n "
         "from 1 to 1024";
}

std::string SerialOpenAdvice(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
      return std::string(std::strerror(error)) +
             ". Check the name and the cable; ls /dev/ttyUSB* /dev/ttyACM* lists the "
             "adapters that are plugged in";
    case EACCES:
    case EPERM: {
      const Access a = AccessOf(path);
      if (a.known && !a.groupMayUse) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", a.mode);
        return std::string(std::strerror(error)) + ". Only its owner (" + a.owner + ") may open it (mode " + mode +
               "): " + kGiveItToTheUser;
      }
      // Joining root's group would hand out far more than one port.
      if (a.known && a.groupIsRoot) {
        return std::string(std::strerror(error)) + ". It belongs to the group root: " + kGiveItToTheUser;
      }
      return std::string(std::strerror(error)) + ". Join the group that owns it" +
             (a.group.empty() ? "" : " (" + a.group + ")") + ": sudo usermod -aG " +
             (a.group.empty() ? "dialout" : a.group) +
             " $USER, then log in again; or give the adapter TAG+=\"uaccess\" with a udev rule for its vendor and "
             "product IDs (see the README)";
    }
    case EBUSY: {
      const std::string holders = ProcessesHolding(path);
      return std::string(std::strerror(error)) +
             (holders.empty() ? ". Another program holds it: close it (a terminal program, ModemManager, another "
                                "tarnoset-cli) and try again"
                              : ". It is held by " + holders + ": close that program and try again");
    }
    case ENOTTY:
      return "not a terminal. Give a serial device (/dev/ttyUSB0, /dev/ttyACM0, /dev/ttyS0) or the pty that "
             "handset-sim printed";
    case 0: return "the reason is not known";
    default: return std::strerror(error);
  }
}

}  // namespace tarnoset::platform
