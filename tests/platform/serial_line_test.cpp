// The line settings as the Windows serial driver gets them. A pseudo-terminal
// under Wine takes no parity, so the far end of the COM port check cannot
// see it: the block itself is checked here.

#include <gtest/gtest.h>

#include "platform/win32/serial_line.h"

namespace tarnoset::platform::test {
namespace {

TEST(SerialLineTest, TheBlockCarriesTheLineAndNoFlowControl) {
  struct Case {
    const char* name;
    SerialLine line;
    bool withParity;
    DWORD speed;
    BYTE parity;
    DWORD parityCheck;
    BYTE stopBits;
  };
  const Case cases[] = {
      {"boot ROM 115200 8E1", {115200, 8, true, false}, true, 115200, EVENPARITY, TRUE, ONESTOPBIT},
      {"loader 921600 8N1", {921600, 8, false, false}, true, 921600, NOPARITY, FALSE, ONESTOPBIT},
      {"loader 460800 8N1", {460800, 8, false, false}, true, 460800, NOPARITY, FALSE, ONESTOPBIT},
      {"8E1 on a driver that refused its parity", {115200, 8, true, false}, false, 115200, NOPARITY, FALSE, ONESTOPBIT},
      {"two stop bits", {9600, 8, false, true}, true, 9600, NOPARITY, FALSE, TWOSTOPBITS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DCB d = win32::LineDcb(c.line, c.withParity);
    EXPECT_EQ(d.DCBlength, sizeof(DCB));
    EXPECT_EQ(d.BaudRate, c.speed);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, c.parity);
    EXPECT_EQ(d.fParity, c.parityCheck);
    EXPECT_EQ(d.StopBits, c.stopBits);
    EXPECT_EQ(d.fBinary, static_cast<DWORD>(TRUE));
    EXPECT_FALSE(d.fOutxCtsFlow || d.fOutxDsrFlow || d.fOutX || d.fInX || d.fDsrSensitivity);
    EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
  }
}

}  // namespace
}  // namespace tarnoset::platform::test
