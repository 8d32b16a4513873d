#pragma once
// The block grid of the main window: one header row, then row b + 1 for
// block b, with the columns BLOCK, ADDRESS and STATUS. RunPicture marks
// blocks in it from the run's block outcomes; the window only draws what the
// view was told. Every operation does nothing without a view.

#include <cstdint>
#include <string>

#include "core/run_view.h"

namespace tarnoset {

enum BlockColumn : int32_t { kBlockColumn = 0, kAddressColumn = 1, kStatusColumn = 2 };

// Cell backgrounds of the flash operations.
inline constexpr Rgb kErasedColor{255, 128, 255};  // STATUS "G"
inline constexpr Rgb kProgrammedColor{0, 192, 0};
inline constexpr Rgb kReadBackColor{192, 192, 0};
inline constexpr Rgb kBlockFailedColor{200, 20, 20};  // STATUS "NG"
inline constexpr Rgb kGridTextColor{20, 20, 200};

// Columns, then rows, to 0; empties the chip text; refreshes.
void ClearBlockGrid(RunView* view);

// N + 1 rows of 3 columns, one fixed header row, the headers, the widths
// 960/1480/960 twips, alignment 3, and per block its number ("%d"), its byte
// address ("0x%08X") and an empty status; then repaints the grid.
void FillBlockGrid(RunView* view, int32_t blocks, int32_t blockSize);

// Text of the cell of block `block` (row block + 1) and `column`. A block
// without a row is passed over.
void SetBlockText(RunView* view, int32_t block, int32_t column, const std::string& text);

// Paints the three cells of block `block`, then scrolls so that three rows
// stay visible above it (top row block - 3, at least 1), and refreshes. A
// block without a row is passed over.
void PaintBlockRow(RunView* view, int32_t block, Rgb color);

}  // namespace tarnoset
