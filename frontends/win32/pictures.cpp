/*
 * Turns named PNG resources into bitmaps and draws them with per-pixel transparency. Find looks in
 * the cache first and on a miss decodes the resource and stores the result, even an empty one.
 * Draw accepts that empty picture and does nothing, so callers need no check. The cache owns the
 * bitmaps and frees them in the destructor.
 */
#include "pictures.hpp"

#include <wincodec.h>

#include <span>

#include "common/text.hpp"

namespace isp::win32ui {

namespace {

// Owns one COM reference and releases it at scope end, so the early returns in Decode leak
// nothing. out() does not release a pointer already held, so it is meant for an empty object.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Any failed step returns an empty Picture. COM must be initialised on the calling thread, or
// creating the factory fails. The stream reads `bytes` in place, so they must stay valid until the
// pixels are copied.
Picture Decode(std::span<const std::uint8_t> bytes) {
  Picture picture;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()))))
    return picture;
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size()))))
    return picture;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  // The checks run left to right and stop at the first failure, so a step never uses an interface
  // the one before failed to deliver. Premultiplied BGRA is the format AlphaBlend needs for
  // per-pixel alpha.
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.out())) ||
      FAILED(decoder->GetFrame(0, frame.out())) ||
      FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return picture;
  UINT width = 0;
  UINT height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return picture;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return picture;
  // At 4 bytes a pixel, rows need no padding. A 31 by 31 picture has a stride of 124 and a buffer
  // of 3844 bytes.
  if (FAILED(converter->CopyPixels(nullptr, width * 4, width * height * 4,
                                   static_cast<BYTE*>(bits)))) {
    ::DeleteObject(bitmap);
    return picture;
  }
  // Picture has no destructor, so ownership of the handle passes to whoever stores it, here the
  // cache.
  picture.bitmap = bitmap;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  return picture;
}

}  // namespace

Pictures::~Pictures() {
  for (auto& [name, picture] : cache_)
    if (picture.bitmap) ::DeleteObject(picture.bitmap);
}

const Picture& Pictures::Find(std::string_view name) {
  const std::string key = UpperStr(std::string(name));
  const auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  Picture picture;
  // A missing or undecodable resource is cached as an empty picture too, so it is not tried again
  // at each repaint.
  if (const platform::Resource* r = resources_.Find(key)) picture = Decode(r->bytes);
  // Map nodes do not move, so the returned reference stays valid after later insertions, for as
  // long as this object lives.
  return cache_.emplace(key, picture).first->second;
}

void Pictures::Draw(HDC dc, const Picture& picture, const RECT& rect) {
  if (!picture.bitmap) return;
  HDC source = ::CreateCompatibleDC(dc);
  HGDIOBJ old = ::SelectObject(source, picture.bitmap);
  ::SetStretchBltMode(dc, HALFTONE);
  // A constant alpha of 255 leaves the transparency entirely to the bitmap's own alpha channel.
  const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  ::AlphaBlend(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, source, 0,
               0, picture.width, picture.height, blend);
  ::SelectObject(source, old);
  ::DeleteDC(source);
}

}  // namespace isp::win32ui
