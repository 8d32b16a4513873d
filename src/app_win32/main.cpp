// tarnoset.exe: the desktop application on Windows. One copy runs at a
// time, and none beside the multi-port download program; the program ends
// when its main window closes.

#include <windows.h>

#include <commctrl.h>

#include "app_win32/main_window.h"
#include "app_win32/usb_choice.h"
#include "common/program_folder.h"
#include "ui/single_instance.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  // Held until the program ends.
  tarnoset::NamedMutex instance;
  const std::string refusal = tarnoset::CheckSingleInstance(instance);
  if (!refusal.empty()) {
    tarnoset::win32::ShowMessage(nullptr, refusal, "Tarnoset", tarnoset::MessageIcon::kNone);
    return 0;
  }

  tarnoset::win32::MainWindowOptions options;
  options.programFolder = tarnoset::ProgramFolder();
  options.programBaseName = tarnoset::ProgramBaseName();
  options.usbBackend = tarnoset::win32::WindowUsbBackend();
  tarnoset::win32::MainWindow window(options);
  if (!window.Create()) return 0;
  return window.Run();
}
