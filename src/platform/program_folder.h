#pragma once
// What the program folder is found from: the running program's own file
// and the user's data folder. Paths are UTF-8 with '/' between folders.

#include <string>

namespace tarnoset::platform {

// The running program's file ("" when the system does not say).
std::string ExecutablePath();

// True when this process may create files in `folder`.
bool FolderWritable(const std::string& folder);

// The user's folder for this program's data, ending in '/':
// $XDG_DATA_HOME/tarnoset/ (~/.local/share/tarnoset/ without it) on POSIX,
// %LOCALAPPDATA%/Tarnoset/ on Windows. Not made here.
std::string UserDataFolder();

}  // namespace tarnoset::platform
