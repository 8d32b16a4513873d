#include "flash/flash_context.h"

#include "common/tick.h"
#include "run/core/message_pump.h"

namespace tarnoset {

ExchangeContext FlashContext::Exchange() const {
  ExchangeContext exchange;
  exchange.stopRequested = [this] { return Stopping(); };
  exchange.pumpMessages = [] { PumpMessages(); };
  exchange.showElapsed = [this] { reporter.ShowElapsed(); };
  exchange.pumpAndSleep = [](uint32_t ms) { PumpAndSleep(ms); };
  return exchange;
}

void FlashContext::SetBlockText(int32_t block, int32_t column, const std::string& text) {
  RunView* view = reporter.View();
  if (view == nullptr || block < 0) return;
  view->SetGridCellText(block + 1, column, text);
}

void FlashContext::PaintBlockRow(int32_t block, Rgb color) {
  RunView* view = reporter.View();
  if (view == nullptr || block < 0 || block > view->GridRows()) return;
  for (int32_t column = 0; column < 3; ++column) view->SetGridCellColor(block + 1, column, color);
  // Three rows stay in view above the painted one.
  view->SetGridTopRow(block <= 4 ? 1 : block - 3);
  view->Refresh();
}

}  // namespace tarnoset
