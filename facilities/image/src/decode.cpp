/*
 * Turns encoded picture bytes held in memory into pixel buffers. The bytes themselves choose the
 * format, with a hint used when they tell nothing, and a switch then passes them to one decoder.
 * Libraries that read through callbacks draw on a small cursor over the span. JPEG and PNG can
 * also hand over one row at a time to a sink that feeds a reducer, with a single decoded row
 * buffered here. That route reports failure only by giving no picture, while the whole decode
 * explains its errors in text.
 */
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <limits>
#include <mutex>

#include "facilities/image/image.hpp"
#include "radiance.hpp"

namespace facilities::image {

namespace {

// Puts the format name in front, so "png" and "bad header" become "png: bad header".
ImageError error(std::string_view format, std::string_view message) {
  return ImageError{std::string(format) + ": " + std::string(message)};
}

// Works in two steps: the first libpng call reads the header, the second the pixels, in whatever
// format is set between them. Each exit must free the image state.
Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    std::string msg = img.message;
    png_image_free(&img);
    return std::unexpected(error("png", msg));
  }
  Image out;
  out.width = img.width;
  out.height = img.height;
  const bool color = (img.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  out.layout =
      color ? (alpha ? Layout::Rgba8 : Layout::Rgb8) : (alpha ? Layout::GrayAlpha8 : Layout::Gray8);
  // Up to here the format described the file; from now on it is the request. Naming a plain 8-bit
  // format makes libpng unpack palettes and bring 16-bit samples down to 8, so a 16-bit RGB file
  // comes out as Rgb8 and no colour map has to be passed.
  img.format = color ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB)
                     : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  auto size = checked_buffer_size(img.width, img.height, out.layout);
  if (!size) {
    png_image_free(&img);
    return std::unexpected(error("png", size.error().message));
  }
  out.pixels.resize(*size);
  // A row stride of 0 means tightly packed rows.
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return std::unexpected(error("png", msg));
  }
  png_image_free(&img);
  return out;
}

// PNG rows through libpng's row interface, for what it decodes to 8 bits exactly as the
// whole-picture read does: expansion of palettes, low-bit gray and transparency keys only.
struct PngCursor {
  std::span<const std::uint8_t> bytes;
  // Stays within the span, because png_read_memory checks a read before advancing it.
  std::size_t pos = 0;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* cursor = static_cast<PngCursor*>(png_get_io_ptr(png));
  // The subtraction cannot wrap while pos is within the span. With 100 bytes and pos at 90, a
  // request for 20 exceeds the 10 left, and png_error jumps out before anything is copied.
  if (length > cursor->bytes.size() - cursor->pos) png_error(png, "read past the end");
  std::memcpy(out, cursor->bytes.data() + cursor->pos, length);
  cursor->pos += length;
}

// sRGB's gamma as a gAMA chunk holds it (1/2.2, times 100000).
constexpr png_fixed_point kSrgbFileGamma = 45455;

// libpng requires an error handler that does not return, so this jumps to the setjmp in
// png_decode_rows. The text is dropped because the whole-picture read reports its own.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// Where the rows go; may not throw.
struct PngRows {
  virtual ~PngRows() = default;
  // The decoded size and layout; answers whether to go on, and the buffer for each row.
  virtual std::uint8_t* begin(std::uint32_t width, std::uint32_t height, Layout layout) = 0;
  // Called after each row is written. The same buffer takes the next row, so the sink must be
  // finished with the data when this returns.
  virtual void done_row() = 0;
};

// False when the file is not one this path reads unchanged, `begin` declined, or libpng
// failed: the caller decodes the whole picture then, with its errors. Kept free of objects
// with destructors between setjmp and longjmp.
bool png_decode_rows(std::span<const std::uint8_t> bytes, PngRows& sink) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Has to live as long as the read struct, which keeps its address.
  PngCursor cursor{bytes, 0};
  // A libpng error below lands here with a nonzero value. Only png and info are used then, and
  // both were set before setjmp, so their values are still defined.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &cursor, png_read_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int type = png_get_color_type(png, info);
  // Interlaced rows arrive in several passes, which a sink taking each row once cannot use, and
  // 16-bit samples would need reducing.
  bool plain = depth <= 8 && png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
  // A gamma other than sRGB's is converted by the whole-picture read.
  if (plain && !png_get_valid(png, info, PNG_INFO_sRGB) &&
      png_get_valid(png, info, PNG_INFO_gAMA)) {
    // An sRGB chunk outranks gAMA, so gAMA is consulted only when there is none.
    png_fixed_point gamma = 0;
    plain = png_get_gAMA_fixed(png, info, &gamma) && gamma == kSrgbFileGamma;
  }
  std::uint8_t* row = nullptr;
  if (plain) {
    const bool colour = (type & PNG_COLOR_MASK_COLOR) != 0;
    // Expansion turns a transparency chunk into an alpha channel, so a palette picture with one is
    // laid out as Rgba8.
    const bool alpha =
        (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
    const Layout layout = colour ? (alpha ? Layout::Rgba8 : Layout::Rgb8)
                                 : (alpha ? Layout::GrayAlpha8 : Layout::Gray8);
    png_set_expand(png);
    png_read_update_info(png, info);
    // Checks the expanded rows against the layout before the sink sizes its buffer from it. A
    // 1-bit gray row of 100 pixels takes 13 bytes in the file and 100 once expanded, which equals
    // 100 times one channel.
    if (png_get_rowbytes(png, info) == std::size_t{width} * channel_count(layout) &&
        png_get_bit_depth(png, info) == 8)
      row = sink.begin(width, height, layout);
  }
  if (row == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row, nullptr);
    sink.done_row();
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The reduction the plan picks for a w x h picture, started in `reducer`; false when the plan
// keeps the picture whole or the reduction cannot be made.
bool start_planned(const ReductionPlan& plan, std::uint32_t w, std::uint32_t h, Layout layout,
                   std::optional<RowReducer>& reducer) {
  const auto reduction = plan(w, h, layout);
  if (!reduction) return false;
  auto started = RowReducer::start(w, h, layout, reduction->size.width, reduction->size.height,
                                   reduction->filter);
  if (!started) return false;
  // Filled only once a reduction has started, so an empty reducer tells decode_reduced that there
  // is nothing to finish.
  reducer.emplace(std::move(*started));
  return true;
}

// Passes decoded PNG rows on to the reducer. It holds the plan and the reducer by reference, so
// both must outlive the decode.
struct PngReduced final : PngRows {
  const ReductionPlan& plan;
  std::optional<RowReducer>& reducer;
  std::vector<std::uint8_t> line;
  PngReduced(const ReductionPlan& p, std::optional<RowReducer>& r) : plan(p), reducer(r) {}
  std::uint8_t* begin(std::uint32_t w, std::uint32_t h, Layout layout) override {
    if (!checked_buffer_size(w, h, layout) || !start_planned(plan, w, h, layout, reducer))
      return nullptr;
    // Must not be resized after this, because libpng writes the rows through the pointer returned
    // here.
    line.resize(std::size_t{w} * channel_count(layout));
    return line.data();
  }
  void done_row() override { reducer->add_row(line.data()); }
};

struct JpegErrorManager {
  // Must stay the first member: libjpeg knows only a pointer to this base, and jpeg_error_exit
  // casts it back to the whole struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's default handler, which ends the process. The text is formatted before
// the jump, and jpeg_decode_rows copies it out after landing.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  std::longjmp(mgr->jump, 1);
}

// Drops warnings and trace output. Damage that libjpeg can work around is announced only this way,
// so such a file still counts as decoded.
void jpeg_silent(j_common_ptr, int) {}

// Where a JPEG decode puts its rows. `begin` hears the output size (a CMYK picture gives four
// samples a pixel) and answers whether to go on; `row` gives the buffer for the next scanline
// and `done_row` hears that it was filled. None may throw.
struct JpegRows {
  virtual ~JpegRows() = default;
  // When declining, a filled `message` marks an error and an empty one a mere choice not to go on.
  virtual bool begin(std::uint32_t width, std::uint32_t height, bool gray, bool cmyk,
                     std::string& message) = 0;
  virtual std::uint8_t* row(std::uint32_t y) = 0;
  virtual void done_row(std::uint32_t y) = 0;
};

// Kept free of objects with destructors between setjmp and longjmp: what the rows go into is
// owned by the caller. False with `message` on a decoder error, or with `stopped` set when
// `begin` declined.
bool jpeg_decode_rows(std::span<const std::uint8_t> bytes, JpegRows& sink, std::string& message,
                      bool& stopped) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  // The defaults go in first because jpeg_std_error fills the whole base and would overwrite the
  // two replacements.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = jpeg_error_exit;
  err.base.emit_message = jpeg_silent;
  err.message[0] = 0;
  // The jump target is set before jpeg_create_decompress, since any libjpeg call from there on may
  // fail through jpeg_error_exit.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    message = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg converts YCCK to CMYK but neither of them to RGB, so these pictures are read as CMYK
  // and the sinks' side converts them with cmyk_to_rgb.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else if (cinfo.num_components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  // Works out the output size without starting the decompressor, so the sink can allocate or
  // decline first.
  jpeg_calc_output_dimensions(&cinfo);
  if (!sink.begin(cinfo.output_width, cinfo.output_height, cinfo.out_color_space == JCS_GRAYSCALE,
                  cmyk, message)) {
    // JpegPicture fills in `message` when it declines and JpegReduced does not. Telling them apart
    // this way needs `message` to be empty on entry.
    stopped = message.empty();
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Saved first because jpeg_read_scanlines advances output_scanline, and done_row must name the
    // row just filled.
    const std::uint32_t y = cinfo.output_scanline;
    JSAMPROW row = sink.row(y);
    jpeg_read_scanlines(&cinfo, &row, 1);
    sink.done_row(y);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Adobe writes inverted CMYK; K multiplies the inverted components back to RGB. In place:
// `count` pixels of four samples become pixels of three.
void cmyk_to_rgb(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* s = pixels + i * 4;
    const unsigned k = s[3];
    std::uint8_t* d = pixels + i * 3;
    // All three results are computed before any is stored, because source and target overlap: for
    // pixel 1, d[1] is byte 4, which is also s[0].
    const std::uint8_t r = static_cast<std::uint8_t>(s[0] * k / 255);
    const std::uint8_t g = static_cast<std::uint8_t>(s[1] * k / 255);
    const std::uint8_t b = static_cast<std::uint8_t>(s[2] * k / 255);
    d[0] = r;
    d[1] = g;
    d[2] = b;
  }
}

// The whole picture.
struct JpegPicture final : JpegRows {
  Image& out;
  std::size_t stride = 0;
  bool cmyk = false;
  explicit JpegPicture(Image& image) : out(image) {}
  bool begin(std::uint32_t width, std::uint32_t height, bool gray, bool cmyk,
             std::string& message) override {
    out.width = width;
    out.height = height;
    out.layout = gray ? Layout::Gray8 : Layout::Rgb8;
    // CMYK scanlines need four samples a pixel, so the buffer is sized as Rgba8 although the
    // layout already says Rgb8. The two agree only after jpeg_decode_into has converted and shrunk
    // the pixels.
    auto size = checked_buffer_size(width, height, cmyk ? Layout::Rgba8 : out.layout);
    if (!size) {
      message = size.error().message;
      return false;
    }
    out.pixels.resize(*size);
    stride = std::size_t{width} * (cmyk ? 4 : gray ? 1 : 3);
    this->cmyk = cmyk;
    return true;
  }
  std::uint8_t* row(std::uint32_t y) override { return out.pixels.data() + y * stride; }
  void done_row(std::uint32_t) override {}
};

bool jpeg_decode_into(std::span<const std::uint8_t> bytes, Image& out, std::string& message) {
  JpegPicture sink(out);
  bool stopped = false;
  if (!jpeg_decode_rows(bytes, sink, message, stopped)) return false;
  if (sink.cmyk) {
    // A 10 x 10 CMYK picture arrives as 400 bytes and is cut to the 300 that Rgb8 needs.
    const std::size_t count = std::size_t{out.width} * out.height;
    cmyk_to_rgb(out.pixels.data(), count);
    out.pixels.resize(count * 3);
  }
  return true;
}

// Rows straight into a reduction.
struct JpegReduced final : JpegRows {
  const ReductionPlan& plan;
  std::optional<RowReducer>& reducer;
  std::vector<std::uint8_t> line;
  bool cmyk = false;
  std::uint32_t width = 0;
  JpegReduced(const ReductionPlan& p, std::optional<RowReducer>& r) : plan(p), reducer(r) {}
  bool begin(std::uint32_t w, std::uint32_t h, bool gray, bool is_cmyk, std::string&) override {
    // The reducer is told Rgb8 even for CMYK, since done_row converts the line before passing it
    // on.
    const Layout layout = gray ? Layout::Gray8 : Layout::Rgb8;
    if (!checked_buffer_size(w, h, is_cmyk ? Layout::Rgba8 : layout) ||
        !start_planned(plan, w, h, layout, reducer))
      return false;
    cmyk = is_cmyk;
    width = w;
    line.resize(std::size_t{w} * (is_cmyk ? 4 : gray ? 1 : 3));
    return true;
  }
  std::uint8_t* row(std::uint32_t) override { return line.data(); }
  void done_row(std::uint32_t) override {
    // Leaves width * 3 converted bytes at the front of the line. The rest is stale but lies
    // outside an Rgb8 row, and the next scanline overwrites it all.
    if (cmyk) cmyk_to_rgb(line.data(), width);
    reducer->add_row(line.data());
  }
};

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
  Image out;
  std::string message;
  if (!jpeg_decode_into(bytes, out, message)) return std::unexpected(error("jpeg", message));
  return out;
}

Result<Image> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  // Reading the features first lets the size be checked and the buffer allocated before any pixel
  // is decoded.
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return std::unexpected(error("webp", "not a decodable WebP bitstream"));
  }
  if (features.has_animation) {
    return std::unexpected(error("webp", "animated WebP is not decoded"));
  }
  Image out;
  out.width = static_cast<std::uint32_t>(features.width);
  out.height = static_cast<std::uint32_t>(features.height);
  out.layout = features.has_alpha ? Layout::Rgba8 : Layout::Rgb8;
  auto size = checked_buffer_size(out.width, out.height, out.layout);
  if (!size) return std::unexpected(error("webp", size.error().message));
  out.pixels.resize(*size);
  const int stride = static_cast<int>(out.row_bytes());
  // The call has to match the layout chosen above, because stride and buffer size follow from it:
  // four bytes a pixel with alpha, three without.
  const std::uint8_t* ok = features.has_alpha
                               ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(),
                                                    out.pixels.size(), stride)
                               : WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(),
                                                   out.pixels.size(), stride);
  if (ok == nullptr) return std::unexpected(error("webp", "corrupt WebP data"));
  return out;
}

struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// Copies no more than is left, so pos cannot pass the end. Asked for 255 bytes with 10 left, it
// copies and returns 10, and giflib treats the short count as a read error. A negative length
// counts as 0.
int gif_read(GifFileType* gif, GifByteType* dst, int len) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(len, 0)),
                                              src->bytes.size() - src->pos);
  std::memcpy(dst, src->bytes.data() + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

// Reads only the first frame: an animation's later frames could expand to far more memory
// than the file suggests.
Result<Image> decode_gif(std::span<const std::uint8_t> bytes) {
  GifSource src{bytes};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &err);
  if (gif == nullptr)
    return std::unexpected(error("gif", GifErrorString(err) ? GifErrorString(err) : "open failed"));
  // Closes the file on each return below. A return value is built before locals are destroyed, so
  // `fail` can still read gif->Error.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  auto fail = [&](std::string_view what) {
    const char* text = GifErrorString(gif->Error);
    return std::unexpected(
        error("gif", text ? std::string(what) + ": " + text : std::string(what)));
  };
  const std::uint32_t sw = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  const std::uint32_t sh = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  auto size = checked_buffer_size(sw, sh, Layout::Rgba8);
  if (!size) return std::unexpected(error("gif", size.error().message));
  // -1 matches no palette index, so the frame has no transparent colour unless an extension ahead
  // of it names one.
  int transparent = -1;
  GifRecordType type;
  do {
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail("record");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail("extension");
      // ext[0] is the block length, bit 0 of ext[1] says that a transparent index is given, and
      // ext[4] is that index. The length test keeps ext[4] inside the block.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1)) {
        transparent = ext[4];
      }
      // The remaining sub-blocks must be drained, or the next record type would be read from the
      // middle of this extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail("extension");
      }
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) return fail("image");
      const GifImageDesc& d = gif->Image;
      if (d.Width <= 0 || d.Height <= 0) return fail("empty frame");
      auto frame_size = checked_buffer_size(static_cast<std::uint64_t>(d.Width),
                                            static_cast<std::uint64_t>(d.Height), Layout::Gray8);
      if (!frame_size) return std::unexpected(error("gif", frame_size.error().message));
      std::vector<GifPixelType> indices(*frame_size);
      // Maps the i-th row stored in the file to its row in the frame. At height 10 the passes hold
      // 2, 1, 2 and 5 rows, giving the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. For i = 3, taking off 2
      // and 1 leaves 0 in the third pass, which is row 2.
      const auto row_of = [&](int i) -> int {
        if (!d.Interlace) return i;
        // Interlaced rows arrive in four passes: every 8th from 0, every 8th from 4,
        // every 4th from 2, every 2nd from 1.
        const int h = d.Height;
        const int p1 = (h + 7) / 8, p2 = (h + 3) / 8, p3 = (h + 1) / 4;
        if (i < p1) return i * 8;
        i -= p1;
        if (i < p2) return 4 + i * 8;
        i -= p2;
        if (i < p3) return 2 + i * 4;
        i -= p3;
        return 1 + i * 2;
      };
      for (int i = 0; i < d.Height; ++i) {
        if (DGifGetLine(gif, indices.data() + std::size_t(row_of(i)) * d.Width, d.Width) ==
            GIF_ERROR)
          return fail("pixels");
      }
      // The frame's own colour map takes precedence over the shared one.
      const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
      if (map == nullptr) return fail("no colour map");
      Image out;
      out.width = sw ? sw : static_cast<std::uint32_t>(d.Width);
      out.height = sh ? sh : static_cast<std::uint32_t>(d.Height);
      out.layout = Layout::Rgba8;
      auto out_size = checked_buffer_size(out.width, out.height, Layout::Rgba8);
      if (!out_size) return std::unexpected(error("gif", out_size.error().message));
      // Starts as transparent black, which remains wherever the frame does not reach or has a
      // transparent pixel.
      out.pixels.assign(*out_size, 0);
      for (int y = 0; y < d.Height; ++y) {
        // The frame may stick out of the canvas, so positions are tested before writing. On a
        // canvas 12 wide, a frame with Left at 5 loses its columns from x = 7 on.
        const std::int64_t oy = std::int64_t{d.Top} + y;
        if (oy < 0 || oy >= out.height) continue;
        for (int x = 0; x < d.Width; ++x) {
          const std::int64_t ox = std::int64_t{d.Left} + x;
          if (ox < 0 || ox >= out.width) continue;
          const int index = indices[std::size_t(y) * d.Width + x];
          // An index beyond the colour map has no colour to copy, so that pixel stays transparent
          // too.
          if (index == transparent || index >= map->ColorCount) continue;
          std::uint8_t* p = out.pixels.data() + (std::size_t(oy) * out.width + std::size_t(ox)) * 4;
          p[0] = map->Colors[index].Red;
          p[1] = map->Colors[index].Green;
          p[2] = map->Colors[index].Blue;
          p[3] = 255;
        }
      }
      return out;
    }
  } while (type != TERMINATE_RECORD_TYPE);
  return fail("no image");
}

struct TiffSource {
  std::span<const std::uint8_t> bytes;
  // May lie past the end after a seek.
  toff_t pos = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* s = static_cast<TiffSource*>(h);
  // Testing pos first keeps the subtraction below from wrapping when a seek went beyond the end;
  // libtiff then gets 0 bytes.
  if (size <= 0 || s->pos >= s->bytes.size()) return 0;
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(size), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
// The offset is unsigned, so a backward step arrives as a huge value and the addition wraps to the
// right place: from 100, a step of -20 gives 80.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  s->pos = base + off;
  return s->pos;
}
// Nothing to release, as the bytes belong to the caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
// 0 says that the data cannot be mapped, so libtiff goes through tiff_read; the "m" in the open
// mode asks for the same.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

Result<Image> decode_tiff(std::span<const std::uint8_t> bytes) {
  static std::once_flag quiet;
  // libtiff's handlers are shared by the whole process, so they are cleared once, and call_once
  // keeps concurrent decodes from racing to do it.
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TiffSource src{bytes};
  TIFF* tif = TIFFClientOpen("memory", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close,
                             tiff_size, tiff_map, tiff_unmap);
  if (tif == nullptr) return std::unexpected(error("tiff", "not a readable TIFF file"));
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  auto size = checked_buffer_size(w, h, Layout::Rgba8);
  if (!size) {
    TIFFClose(tif);
    return std::unexpected(error("tiff", size.error().message));
  }
  Image out;
  out.width = w;
  out.height = h;
  out.layout = Layout::Rgba8;
  out.pixels.resize(*size);
  // Pixels keep their stored order; callers turn them upright from the orientation tag.
  std::uint16_t stored = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &stored);
  // Values outside 1 to 8, such as 0 or 9, count as top-left.
  if (stored < ORIENTATION_TOPLEFT || stored > ORIENTATION_LEFTBOT) stored = ORIENTATION_TOPLEFT;
  char message[1024] = {0};
  if (!TIFFRGBAImageOK(tif, message)) {
    TIFFClose(tif);
    return std::unexpected(error("tiff", message));
  }
  // Asking for the orientation the file already has keeps libtiff from flipping anything. The
  // final 0 lets it carry on past a damaged strip or tile.
  const int ok = TIFFReadRGBAImageOriented(
      tif, w, h, reinterpret_cast<std::uint32_t*>(out.pixels.data()), stored, 0);
  TIFFClose(tif);
  if (!ok) return std::unexpected(error("tiff", "corrupt image data"));
  // The packed ABGR words hold R, G, B, A in memory order on little-endian machines.
  return out;
}

Result<Image> decode_stb(std::span<const std::uint8_t> bytes, std::string_view name) {
  // stb takes the length as an int, so a larger size could not be passed on intact.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(error(name, "file too large"));
  }
  const int len = static_cast<int>(bytes.size());
  int w = 0;
  int h = 0;
  int comp = 0;
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp)) {
    return std::unexpected(
        error(name, stbi_failure_reason() ? stbi_failure_reason() : "unreadable"));
  }
  if (w <= 0 || h <= 0) return std::unexpected(error(name, "image has no pixels"));
  Image out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  const int want = comp == 1 ? 1 : comp == 2 ? 2 : comp == 3 ? 3 : 4;
  out.layout = want == 1   ? Layout::Gray8
               : want == 2 ? Layout::GrayAlpha8
               : want == 3 ? Layout::Rgb8
                           : Layout::Rgba8;
  auto size = checked_buffer_size(out.width, out.height, out.layout);
  if (!size) return std::unexpected(error(name, size.error().message));
  // Requesting `want` channels fixes the result at w * h * want bytes, the size computed for the
  // layout, so the copy below covers exactly the returned pixels.
  unsigned char* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, want);
  if (data == nullptr)
    return std::unexpected(error(name, stbi_failure_reason() ? stbi_failure_reason() : "corrupt"));
  out.pixels.assign(data, data + *size);
  stbi_image_free(data);
  return out;
}

Result<Image> decode_ico(std::span<const std::uint8_t> bytes) {
  // The directory lists entries; the largest one holds either a PNG or a headerless BMP.
  const std::size_t count = bytes[4] | bytes[5] << 8;
  // `count` means that nothing was found, since real indices stay below it.
  std::size_t best = count;
  std::uint32_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    // A directory that is cut short ends the scan, so the chosen entry lies wholly inside the file
    // and its size and offset fields can be read.
    if (e + 16 > bytes.size()) break;
    // A stored 0 stands for 256, which does not fit in a byte. Sides of 32 and 0 give areas of
    // 1024 and 65536, so the second entry wins; on equal areas the first is kept.
    const std::uint32_t w = bytes[e] ? bytes[e] : 256;
    const std::uint32_t h = bytes[e + 1] ? bytes[e + 1] : 256;
    if (w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  if (best == count) return std::unexpected(error("ico", "no icon entries"));
  const std::size_t e = 6 + best * 16;
  auto u32 = [&](std::size_t at) {
    // Widened before shifting, because a top byte of 128 or more would not fit a signed int after
    // a shift by 24.
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
  };
  const std::uint64_t size = u32(e + 8);
  const std::uint64_t offset = u32(e + 12);
  // Testing the offset first keeps the subtraction from wrapping. In a 1000-byte file, offset 900
  // with size 200 fails because only 100 bytes remain.
  if (offset > bytes.size() || size > bytes.size() - offset || size < 8) {
    return std::unexpected(error("ico", "icon entry lies outside the file"));
  }
  auto entry = bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
  if (detect_format(entry) == Format::Png) return decode_png(entry);
  return std::unexpected(error("ico", "only PNG icon entries are decoded"));
}

}  // namespace

// What the bytes show outranks the hint: a recognised PNG is decoded as PNG even when the hint
// says Jpeg.
Result<Image> decode(std::span<const std::uint8_t> bytes, std::optional<Format> hint) {
  auto format = detect_format(bytes);
  if (!format) format = hint;
  if (!format) return std::unexpected(ImageError{"unrecognised image format"});
  return decode_as(bytes, *format);
}

Result<Image> decode_as(std::span<const std::uint8_t> bytes, Format format) {
  // decode_ico relies on an icon header being there, so bytes not recognised as one stop here.
  if (format == Format::Ico && detect_format(bytes) != Format::Ico) {
    return std::unexpected(ImageError{"ico: not an icon file"});
  }
  switch (format) {
    case Format::Png:
      return decode_png(bytes);
    case Format::Jpeg:
      return decode_jpeg(bytes);
    case Format::Webp:
      return decode_webp(bytes);
    case Format::Gif:
      return decode_gif(bytes);
    case Format::Tiff:
      return decode_tiff(bytes);
    case Format::Bmp:
      return decode_stb(bytes, "bmp");
    case Format::Tga:
      return decode_stb(bytes, "tga");
    case Format::Hdr:
      return decode_radiance(bytes);
    case Format::Psd:
      return decode_stb(bytes, "psd");
    case Format::Ico:
      return decode_ico(bytes);
    case Format::Avif:
      return std::unexpected(ImageError{"avif: decoding is not supported"});
  }
  return std::unexpected(ImageError{"unrecognised image format"});
}

// Gives nullopt for formats other than JPEG and PNG, for bytes that do not match `format`, when
// the plan declines and when decoding fails. The reason is not passed on.
std::optional<Image> decode_reduced(std::span<const std::uint8_t> bytes, Format format,
                                    const ReductionPlan& plan) {
  std::optional<RowReducer> reducer;
  bool whole = true;
  if (format == Format::Jpeg && detect_format(bytes) == Format::Jpeg) {
    JpegReduced sink(plan, reducer);
    std::string message;
    bool stopped = false;
    whole = !jpeg_decode_rows(bytes, sink, message, stopped);
  } else if (format == Format::Png && detect_format(bytes) == Format::Png) {
    PngReduced sink(plan, reducer);
    whole = !png_decode_rows(bytes, sink);
  }
  // `whole` matters even when a reducer exists: a decode that broke off midway leaves one holding
  // only part of the rows, which must not be finished.
  if (whole || !reducer) return std::nullopt;
  auto reduced = std::move(*reducer).finish();
  if (!reduced) return std::nullopt;
  return std::move(*reduced);
}

}  // namespace facilities::image
