/*
 * Turns PNG, JPEG, WebP and BMP files into tightly packed 8-bit RGBA pixels, and turns pixel
 * buffers back into PNG or JPEG. decode_image_file picks a format from the extension and loads the
 * file through read_image_bytes. decode_image then hands the bytes to one decoder per format. Each
 * decoder reads only the header first and passes the dimensions to check_size before it allocates
 * or decodes anything. On the encoding side, check_pixels validates the caller's buffer,
 * encode_png asks libpng for the output size before writing, and JpegEncoder keeps one turbojpeg
 * handle and output buffer across calls.
 */
#include "quorrel/core/image_codec.hpp"

#include <png.h>
#include <stb_image.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace quorrel {

namespace {

// Lowercases byte by byte so that ".PNG" and ".png" match; each char goes through unsigned char
// because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Checked before any pixel is decoded: the header alone decides whether the picture is
// too large, so a tiny file that claims a huge picture costs nothing.
Result<void> check_size(uint64_t width, uint64_t height, uint64_t max_pixels, const char* kind) {
  // Callers pass values taken from int or uint32 fields, so each is below 2^32 and the 64-bit
  // product below cannot overflow.
  if (width == 0 || height == 0) {
    return fail(std::string(kind) + " picture has no pixels");
  }
  // For example, a header claiming 20000x20000 is 400,000,000 pixels and is refused with a
  // max_pixels of 100,000,000.
  if (width * height > max_pixels) {
    return fail(std::string(kind) + " picture of " + std::to_string(width) + "x" + std::to_string(height) +
                " pixels is larger than the limit of " + std::to_string(max_pixels) + " pixels");
  }
  return {};
}

Result<DecodedImage> decode_png(std::span<const uint8_t> bytes, uint64_t max_pixels) {
  // The simplified API reports errors through the image record rather than by longjmp
  // through our frames.
  png_image image{};
  // libpng refuses a record whose version field is not set before begin_read.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    // The message lives inside the image record, so it is copied before png_image_free releases
    // the record.
    std::string text = std::string("PNG could not be read: ") + image.message;
    png_image_free(&image);
    return fail(std::move(text));
  }
  if (auto ok = check_size(image.width, image.height, max_pixels, "PNG"); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  // The format is set only after the header is read and before finish_read, which asks libpng to
  // convert any source layout to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = image.width;
  out.height = image.height;
  // For RGBA this is width times height times 4, e.g. 100x50 gives 20,000 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng use the packed stride that matches PNG_IMAGE_SIZE. The null
  // background and colormap fit an RGBA output.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string text = std::string("PNG could not be decoded: ") + image.message;
    png_image_free(&image);
    return fail(std::move(text));
  }
  png_image_free(&image);
  return out;
}

// Owns a decompressor so that every early return in decode_jpeg destroys it. Copying is deleted so
// that tjDestroy runs once per handle.
struct TjHandle {
  tjhandle handle;
  explicit TjHandle(tjhandle h) : handle(h) {}
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

Result<DecodedImage> decode_jpeg(std::span<const uint8_t> bytes, uint64_t max_pixels) {
  TjHandle tj(tjInitDecompress());
  // No handle exists here, so the library's global error text is asked for.
  if (!tj.handle) return fail(std::string("JPEG decoder could not be created: ") + tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // Reads only the header; nothing is decoded until the size check passes.
  if (tjDecompressHeader3(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return fail(std::string("JPEG could not be read: ") + tjGetErrorStr2(tj.handle));
  }
  // Checked before widening, because a negative int cast to uint64_t would become a huge value.
  if (width <= 0 || height <= 0) return fail("JPEG picture has no pixels");
  if (auto ok = check_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), max_pixels, "JPEG"); !ok) {
    return std::unexpected(ok.error());
  }
  DecodedImage out;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  // The product is formed in size_t, so 40000x40000x4 = 6.4e9 does not overflow int.
  out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  // A truncated or damaged stream only draws a warning from the library (and grey pixels);
  // such a picture is refused like any other broken one. Progressive scans are capped so
  // a crafted file cannot keep the decoder busy for minutes.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  // Pitch 0 means width times 4 for TJPF_RGBA. Passing the source width and height keeps the
  // picture unscaled, so the output fills the buffer exactly.
  if (tjDecompress2(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), out.rgba.data(), width, 0,
                    height, TJPF_RGBA, flags) != 0) {
    return fail(std::string("JPEG could not be decoded: ") + tjGetErrorStr2(tj.handle));
  }
  return out;
}

Result<DecodedImage> decode_webp(std::span<const uint8_t> bytes, uint64_t max_pixels) {
  WebPBitstreamFeatures features{};
  // Parses only the header; the non-OK status code is put into the message as a number.
  if (VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features); status != VP8_STATUS_OK) {
    return fail("WebP could not be read (status " + std::to_string(static_cast<int>(status)) + ")");
  }
  // Animated files are refused before any size check.
  if (features.has_animation) return fail("animated WebP pictures are not supported");
  if (features.width <= 0 || features.height <= 0) return fail("WebP picture has no pixels");
  if (auto ok = check_size(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height), max_pixels,
                           "WebP");
      !ok) {
    return std::unexpected(ok.error());
  }
  DecodedImage out;
  out.width = static_cast<uint32_t>(features.width);
  out.height = static_cast<uint32_t>(features.height);
  // Widening out.width to size_t first keeps the multiplication out of 32-bit arithmetic.
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  const int stride = features.width * 4;
  // The stride and the buffer length given here match the resize above, so the decoder writes
  // tightly packed rows.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.rgba.data(), out.rgba.size(), stride)) {
    return fail("WebP could not be decoded");
  }
  return out;
}

Result<DecodedImage> decode_bmp(std::span<const uint8_t> bytes, uint64_t max_pixels) {
  // stb_image guesses among many formats; only BMP is meant to reach it.
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') return fail("BMP could not be read: not a BMP file");
  // stb_image takes the length as an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("BMP file is too large");
  // stb_image fills missing pixel data with black; the file header's own length (zero when
  // a writer left it out) tells a cut-off file from a whole one.
  if (bytes.size() >= 6) {
    // Bytes 2 to 5 hold the file length, least significant byte first. For example, 36 00 01 00
    // gives 65590, so a 40,000-byte buffer is refused. A zero length always passes.
    const uint32_t declared = uint32_t{bytes[2]} | uint32_t{bytes[3]} << 8 | uint32_t{bytes[4]} << 16 |
                              uint32_t{bytes[5]} << 24;
    if (declared > bytes.size()) return fail("BMP could not be decoded: the file is cut off");
  }
  const auto length = static_cast<int>(bytes.size());
  int width = 0, height = 0, components = 0;
  // Reads the dimensions without decoding, so the limit applies before any pixel memory is taken.
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &components)) {
    return fail(std::string("BMP could not be read: ") + stbi_failure_reason());
  }
  if (width <= 0 || height <= 0) return fail("BMP picture has no pixels");
  if (auto ok = check_size(static_cast<uint64_t>(width), static_cast<uint64_t>(height), max_pixels, "BMP"); !ok) {
    return std::unexpected(ok.error());
  }
  int w = 0, h = 0;
  // Asks for 4 components so that stb_image converts to RGBA. The unique_ptr frees the pixels with
  // stbi_image_free on every return path.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(bytes.data(), length, &w, &h, &components, 4),
                                                   stbi_image_free);
  if (!pixels) return fail(std::string("BMP could not be decoded: ") + stbi_failure_reason());
  // The full decode must agree with the header dimensions that passed check_size, because the copy
  // below sizes itself from w and h.
  if (w != width || h != height) return fail("BMP could not be decoded: inconsistent size");
  DecodedImage out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  const std::size_t size = std::size_t{out.width} * out.height * 4;
  out.rgba.assign(pixels.get(), pixels.get() + size);
  return out;
}

// Validates a caller-supplied buffer before either encoder uses it. Grey input is allowed only
// when allow_grey is set.
Result<void> check_pixels(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, int channels,
                          bool allow_grey) {
  if (width == 0 || height == 0) return fail("cannot encode a picture without pixels");
  if (!(channels == 3 || channels == 4 || (allow_grey && channels == 1))) {
    return fail("cannot encode a picture of " + std::to_string(channels) + " channels");
  }
  // Keeps width times channels (at most 4) within int, because that product is passed as the row
  // stride to libpng and turbojpeg.
  if (width > static_cast<uint32_t>(INT_MAX / 4) || height > static_cast<uint32_t>(INT_MAX)) {
    return fail("picture is too large to encode");
  }
  // The buffer must be exactly packed, e.g. 640x480 with 3 channels needs 921,600 bytes.
  const uint64_t needed = uint64_t{width} * height * static_cast<uint64_t>(channels);
  if (pixels.size() != needed) {
    return fail("pixel buffer holds " + std::to_string(pixels.size()) + " bytes, expected " + std::to_string(needed));
  }
  return {};
}

// Only regular files of bounded size: a device, a pipe or a huge file never reaches a decoder.
// The texts leave the path out: the caller knows which file it asked for and says so where
// it matters, and the settings page shows them to the user who has just picked the file.
Result<std::vector<uint8_t>> read_image_bytes(const std::filesystem::path& path) {
  // The error_code overloads report failures through ec instead of throwing.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail("picture file not found");
  // status follows symbolic links, so a link to a regular file is accepted.
  if (!std::filesystem::is_regular_file(status)) return fail("not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("picture file could not be read");
  // The limit is shown in whole MiB by integer division.
  if (size > kMaxImageFileBytes) {
    return fail("picture file is larger than " + std::to_string(kMaxImageFileBytes / (1024 * 1024)) + " MiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("picture file could not be opened");
  // One byte more than the size looked at: a file that grew meanwhile is noticed, and the
  // read stays bounded whatever happened to the file.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return fail("picture file could not be read");
  // Only the extra byte can push gcount past size, so the file grew after file_size was taken.
  if (static_cast<uint64_t>(in.gcount()) > size) return fail("picture file changed while being read");
  // A file that shrank meanwhile simply yields a shorter buffer.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

// extension() includes the dot and is empty when the name has none, which yields nullopt.
std::optional<ImageKind> image_kind_from_path(const std::filesystem::path& path) {
  const std::string ext = lower(path.extension().string());
  if (ext == ".png") return ImageKind::Png;
  if (ext == ".jpg" || ext == ".jpeg") return ImageKind::Jpeg;
  if (ext == ".webp") return ImageKind::Webp;
  if (ext == ".bmp") return ImageKind::Bmp;
  return std::nullopt;
}

Result<DecodedImage> decode_image(std::span<const uint8_t> bytes, ImageKind kind, uint64_t max_pixels) {
  // An empty buffer is refused here, so no decoder ever sees zero bytes.
  if (bytes.empty()) return fail("picture file is empty");
  switch (kind) {
    case ImageKind::Png:
      return decode_png(bytes, max_pixels);
    case ImageKind::Jpeg:
      return decode_jpeg(bytes, max_pixels);
    case ImageKind::Webp:
      return decode_webp(bytes, max_pixels);
    case ImageKind::Bmp:
      return decode_bmp(bytes, max_pixels);
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return fail("unknown picture kind");
}

Result<DecodedImage> decode_image_file(const std::filesystem::path& path, uint64_t max_pixels) {
  const auto kind = image_kind_from_path(path);
  // The extension is checked first, so a file of unsupported type is never opened.
  if (!kind) return fail("unsupported picture type");
  auto bytes = read_image_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_image(*bytes, *kind, max_pixels);
}

Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                        int channels) {
  // PNG accepts 1, 3 or 4 channels.
  if (auto ok = check_pixels(pixels, width, height, channels, true); !ok) return std::unexpected(ok.error());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  // check_pixels limits width to INT_MAX / 4, so this stride fits png_int_32.
  const auto stride = static_cast<png_int_32>(width * static_cast<uint32_t>(channels));
  png_alloc_size_t size = 0;
  // With a null buffer, libpng only computes the size needed into size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), stride, nullptr)) {
    std::string text = std::string("PNG could not be encoded: ") + image.message;
    png_image_free(&image);
    return fail(std::move(text));
  }
  std::vector<uint8_t> out(size);
  // The second pass writes into the buffer sized by the first pass and stores the actual byte
  // count in size.
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), stride, nullptr)) {
    std::string text = std::string("PNG could not be encoded: ") + image.message;
    png_image_free(&image);
    return fail(std::move(text));
  }
  png_image_free(&image);
  // Trims the vector to the count the second pass reported.
  out.resize(size);
  return out;
}

Result<void> write_png_file(const std::filesystem::path& path, std::span<const uint8_t> pixels, uint32_t width,
                            uint32_t height, int channels) {
  auto encoded = encode_png(pixels, width, height, channels);
  if (!encoded) return std::unexpected(encoded.error());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("could not create " + path.string());
  out.write(reinterpret_cast<const char*>(encoded->data()), static_cast<std::streamsize>(encoded->size()));
  // Closing flushes the stream, so a write error that shows only at flush is still caught by the
  // check below.
  out.close();
  if (!out) return fail("could not write " + path.string());
  return {};
}

// Keeps the turbojpeg state out of the public header. The destructor frees the output buffer and
// the compressor, each only if it was created.
struct JpegEncoder::Handle {
  tjhandle tj = nullptr;
  unsigned char* buffer = nullptr;  // kept across frames
  unsigned long capacity = 0;  // bytes allocated at buffer
  ~Handle() {
    if (buffer) tjFree(buffer);
    if (tj) tjDestroy(tj);
  }
};

// tjInitCompress may return null; that is reported by each later encode call rather than here.
JpegEncoder::JpegEncoder() : handle_(std::make_unique<Handle>()) { handle_->tj = tjInitCompress(); }

JpegEncoder::~JpegEncoder() = default;

Result<std::vector<uint8_t>> JpegEncoder::encode(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                                 int channels, int quality) {
  if (!handle_->tj) return fail(std::string("JPEG encoder could not be created: ") + tjGetErrorStr2(nullptr));
  // JPEG accepts only 3 or 4 channels here.
  if (auto ok = check_pixels(pixels, width, height, channels, false); !ok) return std::unexpected(ok.error());
  if (quality < 1 || quality > 100) return fail("JPEG quality must be 1 to 100, not " + std::to_string(quality));
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  // The worst-case buffer is made once per size and kept, so frames of one size encode
  // without an allocation inside the library.
  const unsigned long bound = tjBufSize(w, h, TJSAMP_420);
  // tjBufSize returns -1 on error, and tjAlloc takes an int, so larger bounds are refused.
  if (bound == static_cast<unsigned long>(-1) || bound > INT_MAX) return fail("picture is too large to encode");
  // The buffer only grows. For example, after a 1920x1080 frame, a 640x480 frame reuses the
  // existing allocation.
  if (handle_->capacity < bound) {
    if (handle_->buffer) tjFree(handle_->buffer);
    handle_->buffer = tjAlloc(static_cast<int>(bound));
    // capacity stays 0 when allocation fails, so the next call tries again instead of trusting a
    // null buffer.
    handle_->capacity = handle_->buffer ? bound : 0;
    if (!handle_->buffer) return fail("out of memory for the JPEG encoder");
  }
  // size goes in as the buffer's capacity and comes back as the number of bytes written.
  unsigned long size = handle_->capacity;
  const int format = channels == 3 ? TJPF_RGB : TJPF_RGBA;
  // TJFLAG_NOREALLOC keeps the library from replacing the kept buffer. The pitch is w times
  // channels, to match the packed input.
  if (tjCompress2(handle_->tj, pixels.data(), w, w * channels, h, format, &handle_->buffer, &size, TJSAMP_420,
                  quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
    return fail(std::string("JPEG could not be encoded: ") + tjGetErrorStr2(handle_->tj));
  }
  // Copies the bytes out, because the next call overwrites the shared buffer.
  return std::vector<uint8_t>(handle_->buffer, handle_->buffer + size);
}

}  // namespace quorrel
