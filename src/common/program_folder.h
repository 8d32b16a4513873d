#pragma once
// The program folder: where the settings file, FlashChip.ini, dl_log.txt and
// the read-back folder "upload_nand" live. It is the folder of the running
// executable; TARNOSET_HOME (or the CLI's --home) replaces it. Always ends in '/'.

#include <string>

namespace tarnoset {

std::string ProgramFolder();

// Replaces the folder for this process (the CLI's --home). An empty text
// returns to the default.
void SetProgramFolder(const std::string& folder);

// The executable's base name without extension ("tarnoset-cli").
std::string ProgramBaseName();

}  // namespace tarnoset
