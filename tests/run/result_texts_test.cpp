// The English explanations of a run's end: the same code means different
// things on the two links before the operation phase.

#include "run/result_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run/engine.h"
#include "run/usb_loader.h"

namespace tarnoset {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Preparation(LinkKind link, int32_t result) {
  ResultContext context;
  context.link = link;
  return ResultExplanation(result, context);
}

TEST(ResultExplanation, PreparationCodesAreExplainedForTheirLink) {
  const struct Case {
    LinkKind link;
    int32_t result;
    const char* says;
  } cases[] = {
      {LinkKind::kSerial, 100, "initial bad-block table (IBT)"},
      {LinkKind::kUsb, kUsbNoSecondStage, "did not come back as the second-stage USB device"},
      {LinkKind::kSerial, -1, "boot ROM did not answer"},
      {LinkKind::kUsb, kUsbNoDevice, "no DFU or bulk pipe link"},
      {LinkKind::kSerial, -2, "RAM loader could not be sent"},
      {LinkKind::kUsb, kUsbOpenFailed, "DFU device could not be opened"},
      {LinkKind::kUsb, kUsbLoadFailed, "RAM loader could not be loaded over DFU"},
      {LinkKind::kUsb, kUsbChipUnknown, "could not be identified"},
      {LinkKind::kUsb, kUsbIbtFailed, "initial bad-block table (IBT)"},
      {LinkKind::kSerial, -8, "did not take the NAND parameters"},
      {LinkKind::kUsb, kUsbNandParamFailed, "did not take the NAND parameters"},
      {LinkKind::kUsb, kUsbManagerBlockFailed, "manager block"},
      {LinkKind::kUsb, kUsbSdiFailed, "SDI check"},
  };
  for (const Case& c : cases) {
    const std::string text = Preparation(c.link, c.result);
    EXPECT_THAT(text, HasSubstr(c.says)) << c.result;
    EXPECT_THAT(text, HasSubstr("(result " + std::to_string(c.result) + ")"));
  }
  // The serial run's port codes mean nothing on USB.
  EXPECT_THAT(Preparation(LinkKind::kUsb, -3001), Not(HasSubstr("serial port")));
}

}  // namespace
}  // namespace tarnoset
