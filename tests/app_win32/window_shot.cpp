// window-shot FILE.png: writes what the (Wine) desktop shows now as a PNG.
// The screenshot script keeps it as the window's artefact.

#include <cstdio>

#include "png_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window-shot FILE.png\n");
    return 2;
  }
  const tarnoset::win32::Pixels screen = tarnoset::win32::CaptureScreen();
  if (screen.width <= 0 || !tarnoset::win32::WritePng(screen, argv[1])) {
    std::fprintf(stderr, "window-shot: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %dx%d\n", argv[1], screen.width, screen.height);
  return 0;
}
