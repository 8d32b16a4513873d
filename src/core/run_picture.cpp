#include "core/run_picture.h"

#include "common/format.h"
#include "core/block_grid.h"

namespace tarnoset {

void RunPicture::OnBlockErased(int32_t block) {
  erasedBlock_ = block;
  if (phase_ == RunPhase::kManagerBlock) PaintBlockRow(&view_, block, kErasedColor);
  SetBlockText(&view_, block, kStatusColumn, "G");
}

void RunPicture::OnBlock(const BlockOutcome& outcome) {
  RunView* view = &view_;
  const int32_t block = outcome.block;
  // The row that shows the work: a bad block's replacement where it stood in.
  const int32_t row = outcome.replacement >= 0 ? outcome.replacement : block;
  if (phase_ == RunPhase::kManagerBlock || phase_ == RunPhase::kBootImage) {
    const bool erased = erasedBlock_ == block;
    erasedBlock_ = -1;
    if (outcome.result == BlockResult::kProgrammed) {
      PaintBlockRow(view, row, kProgrammedColor);
    } else if (outcome.result == BlockResult::kFailed && phase_ == RunPhase::kManagerBlock) {
      PaintBlockRow(view, row, kBlockFailedColor);
      if (!erased) SetBlockText(view, row, kStatusColumn, "NG");
    }
    // A failed boot image leaves its row as it was: the run's ending shows
    // the failure.
    return;
  }
  switch (outcome.result) {
    case BlockResult::kErased:
      PaintBlockRow(view, row, kErasedColor);
      SetBlockText(view, row, kStatusColumn, "G");
      break;
    case BlockResult::kProgrammed: PaintBlockRow(view, row, kProgrammedColor); break;
    case BlockResult::kRead: PaintBlockRow(view, row, kReadBackColor); break;
    case BlockResult::kBadReplaced:
    case BlockResult::kBadSkipped:
      // A read-back passes over a bad block without marking it; its
      // replacement's row shows the read.
      if (phase_ == RunPhase::kErase) SetBlockText(view, block, kStatusColumn, "NG");
      break;
    case BlockResult::kFailed:
      PaintBlockRow(view, row, kBlockFailedColor);
      if (phase_ == RunPhase::kErase) SetBlockText(view, row, kStatusColumn, "NG");
      break;
  }
}

void RunPicture::OnStatus(const std::string& text) {
  view_.SetStatusText(text);
  view_.Refresh();
}

void RunPicture::OnChip(const std::string& text) {
  view_.SetChipText(text);
  view_.Refresh();
}

void RunPicture::OnBar(const BarChange& change) {
  switch (change.what) {
    case BarChange::kPosition:
      view_.SetBarPosition(change.position);
      view_.Refresh();
      break;
    case BarChange::kColor: view_.SetBarColor(change.color); break;
    case BarChange::kPercentText:
      view_.SetBarPercentText(change.on);
      if (kind_ == LinkKind::kUsb) view_.Refresh();
      break;
    case BarChange::kText: view_.SetBarText(change.text); break;
  }
}

void RunPicture::OnElapsed(const ElapsedTime& elapsed) {
  if (!elapsed.shown) {
    view_.SetElapsedText(std::string());
    return;
  }
  // The serial engine counts whole seconds; the USB engine shows hundredths,
  // rounded by the formatter (999 ms is "1.00 S").
  view_.SetElapsedText(kind_ == LinkKind::kSerial ? Format("%d秒", static_cast<int>(elapsed.ms / 1000))
                                                  : Format("%3.2f S", elapsed.ms * 0.001));
  view_.Refresh();
}

void RunPicture::OnBlockGrid(const BlockGridLayout& layout) {
  if (layout.blocks <= 0) {
    ClearBlockGrid(&view_);
  } else {
    FillBlockGrid(&view_, layout.blocks, layout.blockSize);
  }
}

void DeferredRunEvents::OnPhase(const PhaseStart& phase) {
  post_([phase](RunPicture& p) { p.OnPhase(phase); });
}

void DeferredRunEvents::OnBlock(const BlockOutcome& outcome) {
  post_([outcome](RunPicture& p) { p.OnBlock(outcome); });
}

void DeferredRunEvents::OnBlockErased(int32_t block) {
  post_([block](RunPicture& p) { p.OnBlockErased(block); });
}

void DeferredRunEvents::OnStatus(const std::string& text) {
  post_([text](RunPicture& p) { p.OnStatus(text); });
}

void DeferredRunEvents::OnChip(const std::string& text) {
  post_([text](RunPicture& p) { p.OnChip(text); });
}

void DeferredRunEvents::OnBar(const BarChange& change) {
  post_([change](RunPicture& p) { p.OnBar(change); });
}

void DeferredRunEvents::OnElapsed(const ElapsedTime& elapsed) {
  post_([elapsed](RunPicture& p) { p.OnElapsed(elapsed); });
}

void DeferredRunEvents::OnBlockGrid(const BlockGridLayout& layout) {
  post_([layout](RunPicture& p) { p.OnBlockGrid(layout); });
}

void DeferredRunEvents::OnRefresh() {
  post_([](RunPicture& p) { p.OnRefresh(); });
}

}  // namespace tarnoset
