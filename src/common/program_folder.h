#pragma once
// The program folder: where the settings file, FlashChip.ini, dl_log.txt and
// the read-back folder "upload_nand" live. Always ends in '/'.
//
// In order: the CLI's --home (SetProgramFolder), TARNOSET_HOME; the folder
// of the running executable when it holds FlashChip.ini and can be written
// (a build tree); otherwise $XDG_DATA_HOME/tarnoset/ (~/.local/share/
// tarnoset/ without it), made on first use and given a copy of the shipped
// FlashChip.ini (share/tarnoset/ beside the installed programs).

#include <string>

namespace tarnoset {

// The folder as found now, with where it came from and, for the user's
// data folder, why it could not be made or given its FlashChip.ini ("" when
// nothing went wrong).
struct ProgramHome {
  std::string folder;
  std::string source;  // as ProgramFolderSource
  std::string problem;
};
ProgramHome FindProgramHome();

// FindProgramHome().folder.
std::string ProgramFolder();

// Replaces the folder for this process (the CLI's --home). An empty text
// returns to the default.
void SetProgramFolder(const std::string& folder);

// The executable's base name without extension ("tarnoset-cli").
std::string ProgramBaseName();

// Where the program folder came from, for --version and --help: "--home",
// "TARNOSET_HOME", "program's own folder" or "XDG_DATA_HOME".
std::string ProgramFolderSource();

// The FlashChip.ini the package ships (share/tarnoset/), or "" when none
// is found.
std::string ShippedChipFile();

}  // namespace tarnoset
