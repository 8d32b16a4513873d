#include "cli/port_diagnosis.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "link/uart/serial_port.h"

namespace tarnoset {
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

std::string DescribePortFailure(const std::string& name, int error) {
  std::string path;
  uint32_t number = 0;
  if (!PortDevicePath(name, path, number)) {
    return "'" + name +
           "' is not a port name: give a device path (/dev/ttyUSB0, /dev/ttyACM0, a pty) or COMn with n "
           "from 1 to 1024";
  }
  const std::string head = "cannot open serial port " + path + ": ";
  switch (error) {
    case ENOENT:
      return head + std::strerror(error) +
             ". Check the name and the cable; ls /dev/ttyUSB* /dev/ttyACM* lists the "
             "adapters that are plugged in";
    case EACCES:
    case EPERM: {
      const Access a = AccessOf(path);
      if (a.known && !a.groupMayUse) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", a.mode);
        return head + std::strerror(error) + ". Only its owner (" + a.owner + ") may open it (mode " + mode +
               "): " + kGiveItToTheUser;
      }
      // Joining root's group would hand out far more than one port.
      if (a.known && a.groupIsRoot) {
        return head + std::strerror(error) + ". It belongs to the group root: " + kGiveItToTheUser;
      }
      return head + std::strerror(error) + ". Join the group that owns it" +
             (a.group.empty() ? "" : " (" + a.group + ")") + ": sudo usermod -aG " +
             (a.group.empty() ? "dialout" : a.group) +
             " $USER, then log in again; or give the adapter TAG+=\"uaccess\" with a udev rule for its vendor and "
             "product IDs (see the README)";
    }
    case EBUSY: {
      const std::string holders = ProcessesHolding(path);
      return head + std::strerror(error) +
             (holders.empty() ? ". Another program holds it: close it (a terminal program, ModemManager, another "
                                "tarnoset-cli) and try again"
                              : ". It is held by " + holders + ": close that program and try again");
    }
    case ENOTTY:
      return head +
             "not a terminal. Give a serial device (/dev/ttyUSB0, /dev/ttyACM0, /dev/ttyS0) or the pty that "
             "handset-sim printed";
    case 0: return head + "the reason is not known";
    default: return head + std::strerror(error);
  }
}

}  // namespace tarnoset
