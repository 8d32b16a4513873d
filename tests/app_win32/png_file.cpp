#include "png_file.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

namespace tarnoset::win32 {
namespace {

Pixels FromDc(HDC source, int width, int height, HWND printed) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.bgrx.assign(static_cast<size_t>(width) * height, 0);
  if (width <= 0 || height <= 0) return p;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC memory = CreateCompatibleDC(source);
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  if (printed != nullptr) {
    SendMessageW(printed, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT | PRF_ERASEBKGND);
  } else {
    BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY);
  }
  GdiFlush();
  const auto* src = static_cast<const uint32_t*>(bits);
  for (size_t i = 0; i < p.bgrx.size(); ++i) p.bgrx[i] = src[i] & 0xFFFFFF;
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  return p;
}

void PutBigEndian(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void Chunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  PutBigEndian(out, static_cast<uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

Pixels PrintClient(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  HDC dc = GetDC(window);
  Pixels p = FromDc(dc, client.right, client.bottom, window);
  ReleaseDC(window, dc);
  return p;
}

Pixels CaptureScreen() {
  HDC screen = GetDC(nullptr);
  Pixels p = FromDc(screen, GetDeviceCaps(screen, HORZRES), GetDeviceCaps(screen, VERTRES), nullptr);
  ReleaseDC(nullptr, screen);
  return p;
}

bool WritePng(const Pixels& pixels, const std::string& path) {
  // Each row: filter type 0, then R, G, B.
  std::string raw;
  raw.reserve(static_cast<size_t>(pixels.height) * (1 + 3 * pixels.width));
  for (int y = 0; y < pixels.height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < pixels.width; ++x) {
      const uint32_t p = pixels.bgrx[static_cast<size_t>(y) * pixels.width + x];
      raw.push_back(static_cast<char>((p >> 16) & 0xFF));
      raw.push_back(static_cast<char>((p >> 8) & 0xFF));
      raw.push_back(static_cast<char>(p & 0xFF));
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK) {
    return false;
  }
  packed.resize(packedSize);
  std::string header;
  PutBigEndian(header, static_cast<uint32_t>(pixels.width));
  PutBigEndian(header, static_cast<uint32_t>(pixels.height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  std::string file("\x89PNG\r\n\x1a\n", 8);
  Chunk(file, "IHDR", header);
  Chunk(file, "IDAT", packed);
  Chunk(file, "IEND", "");
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  return out && std::fwrite(file.data(), 1, file.size(), out.get()) == file.size();
}

}  // namespace tarnoset::win32
