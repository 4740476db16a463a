/*
 * Draws the menu-bar icon and converts it for the shell. An SVG text is rendered by librsvg onto a
 * Cairo surface, copied out as straight RGBA, and later turned back into Cairo's format to be
 * written as PNG. The two pixel conversions are inverses up to rounding and must change together.
 * Separately, the current Dock policy is kept in an atomic variable.
 */
#include "ui/backend/platform/mac/icon.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "logger/logger.h"

namespace mac::icon {

namespace {

std::atomic<ActivationPolicy> policy{ActivationPolicy::Regular};

// A shield with a check mark, white, even-odd filled; 22 x 22 with the view box 0 0 22 18.
constexpr std::string_view GLYPH =
    R"(<path fill="#FFFFFF" fill-rule="evenodd" clip-rule="evenodd" d="M11 0.5L18.5 3V8.5C18.5 12.8 15.3 16.1 11 17.5C6.7 16.1 3.5 12.8 3.5 8.5V3Z M11 2.3L5.3 4.2V8.5C5.3 11.8 7.6 14.5 11 15.6C14.4 14.5 16.7 11.8 16.7 8.5V4.2Z M9.8 11.6L7.2 9L8.4 7.8L9.8 9.2L13.6 5.4L14.8 6.6Z"/>)";

const std::string NORMAL_SVG =
    std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 18" fill="none">)") +
    std::string(GLYPH) + "</svg>";
// The red dot comes after the glyph, so it is painted over the shield.
const std::string ALERT_SVG =
    std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="22" height="22" viewBox="0 0 22 18" fill="none">)") +
    std::string(GLYPH) + R"(<circle cx="17" cy="2.5" r="5" fill="#FF3B30"/></svg>)";

// These deleters let unique_ptr release the C objects on every return path, early errors included.
struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Takes ownership of the error and frees it, so the text is copied out first. The caller must not
// use the pointer afterwards.
std::string take_message(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

// Cairo keeps premultiplied ARGB in native-endian 32-bit words.
Image to_rgba(cairo_surface_t* surface, int size) {
  // The surface must be square with sides of `size` pixels, as the loops rely on it without
  // checking.
  Image image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows are addressed by the stride, which Cairo may make wider than four bytes per pixel.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint32_t word = 0;
      // Copied as a whole word, so the shifts below hold for either byte order and no aligned
      // pointer is needed.
      std::memcpy(&word, data + y * stride + x * 4, 4);
      const std::uint32_t a = word >> 24;
      std::uint32_t r = (word >> 16) & 0xFF, g = (word >> 8) & 0xFF, b = word & 0xFF;
      // Divides the alpha back out with rounding: a stored 64 at alpha 128 becomes (64 * 255 + 64)
      // / 128 = 128. Alpha 0 would divide by zero and alpha 255 changes nothing, so both are
      // skipped. The limit of 255 covers a stored colour above its alpha.
      if (a != 0 && a != 255) {
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
      }
      std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = static_cast<std::uint8_t>(r);
      out[1] = static_cast<std::uint8_t>(g);
      out[2] = static_cast<std::uint8_t>(b);
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

// Cairo may deliver the PNG in several pieces; the closure is the string that collects them.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string_view tray_icon_svg(bool alert) { return alert ? ALERT_SVG : NORMAL_SVG; }

// Renders into a transparent square of `size` pixels. Each failure becomes an error result, with
// the library's own message where there is one.
base::Result<Image> render_svg(std::string_view svg, int size) {
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(rsvg_handle_new_from_data(
      reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  if (!handle) return base::Error(take_message(error, "SVG document could not be parsed"));

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  // Cairo returns an error object and not null on failure, so the status has to be asked.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return base::Error("Failed to create pixmap");
  }
  std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));

  // The document's own size; scaled to fit and centred.
  gdouble w = 0, h = 0;
  // Without a usable size in pixels the document is taken as a square that fills the image.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h) || w <= 0 || h <= 0) {
    w = size;
    h = size;
  }
  // The smaller factor keeps the whole drawing inside. A 22 x 18 document at size 44 gets factor
  // 2, becomes 44 x 36 and is moved down by 4.
  const double s = std::min(size / w, size / h);
  const RsvgRectangle viewport{(size - w * s) * 0.5, (size - h * s) * 0.5, w * s, h * s};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
    return base::Error(take_message(error, "SVG document could not be rendered"));
  }
  // Pending drawing must be finished before the pixel memory is read directly.
  cairo_surface_flush(surface.get());
  return to_rgba(surface.get(), size);
}

base::Result<Image> load_tray_icon_image(bool alert) {
  QLOG_INFO("{}", alert ? "Loading SVG alert tray icon for macOS" : "Loading SVG tray icon for macOS");
  return render_svg(tray_icon_svg(alert), TRAY_ICON_PIXELS);
}

base::Result<std::string> encode_png(const Image& image) {
  // The sides are tested for being positive before they are multiplied as unsigned numbers. The
  // exact length check keeps the loops below within the buffer.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return base::Error("Image has no pixels");
  }
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return base::Error("Failed to create pixmap");
  }
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      const std::uint32_t a = p[3];
      // Multiplies the alpha in again, as Cairo expects: 128 at alpha 128 becomes (16384 + 127) /
      // 255 = 64.
      const std::uint32_t word = (a << 24) | (((p[0] * a + 127) / 255) << 16) |
                                 (((p[1] * a + 127) / 255) << 8) | ((p[2] * a + 127) / 255);
      std::memcpy(data + y * stride + x * 4, &word, 4);
    }
  }
  // Tells Cairo that the memory was changed behind its back, so it does not use older cached
  // content.
  cairo_surface_mark_dirty(surface.get());
  std::string png;
  if (cairo_surface_write_to_png_stream(surface.get(), append_bytes, &png) !=
      CAIRO_STATUS_SUCCESS) {
    return base::Error("Failed to encode PNG");
  }
  return png;
}

// Stores the policy for activation_policy() to read; being atomic, it can be set and read from
// different threads.
void set_dock_icon_visible(bool visible) {
  policy = visible ? ActivationPolicy::Regular : ActivationPolicy::Accessory;
  QLOG_INFO("Set app activation policy to {} (Dock icon {})", visible ? "Regular" : "Accessory",
            visible ? "visible" : "hidden");
}

ActivationPolicy activation_policy() { return policy; }

}  // namespace mac::icon
