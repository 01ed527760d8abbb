// The encodings of the raw data files: base64 text, zlib streams and the SHA-1 file checksum (zlib, or
// libdeflate where the build found it, for compressing; zlib for inflating; nettle or on Windows the
// system's CryptoAPI and CNG for the rest), and 32-bit floats as little-endian bytes.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct libdeflate_compressor;

namespace ri1100::rawdata {

// Appends the base64 text of size bytes (standard alphabet, "=" padding) to text.
void AppendBase64(std::string& text, const void* data, std::size_t size);
// The bytes of base64 text; blanks and line ends are skipped. False on any other character outside the
// alphabet or on wrong padding.
bool DecodeBase64(std::string_view text, std::string& bytes);

// One compressor kept for every array of a file, so that compressing an array allocates nothing. It writes
// zlib streams with libdeflate when the build defines RI1100_HAVE_LIBDEFLATE (libdeflate's level 1 for
// zlib's level 1, stored blocks for level 0), otherwise with zlib's deflate. Both members are always there,
// so that the class looks the same to every translation unit whichever way it was built.
class ZlibCompressor {
public:
    explicit ZlibCompressor(int level);
    ~ZlibCompressor();
    ZlibCompressor(const ZlibCompressor&) = delete;
    ZlibCompressor& operator=(const ZlibCompressor&) = delete;

    // Replaces compressed with the zlib stream of the bytes. False only when the compressor fails.
    bool Compress(const void* data, std::size_t size, std::string& compressed);

private:
    [[maybe_unused]] z_stream stream_{};                          // zlib's deflate, when the build compresses with zlib
    [[maybe_unused]] libdeflate_compressor* deflater_ = nullptr;  // when it compresses with libdeflate
    bool ready_ = false;
};

// The most points one scan may have, for the writer and the reader alike. Diode arrays have at most a few
// thousand diodes; the limit leaves ample room while keeping what a crafted file can make the reader
// allocate small.
inline constexpr std::size_t kMaxScanPoints = std::size_t{1} << 20;
// The most bytes one array decodes to: kMaxScanPoints 64-bit values.
inline constexpr std::size_t kMaxArrayBytes = kMaxScanPoints * 8;

// The bytes of a complete zlib stream, which must inflate to exactly expectedSize bytes (at most
// kMaxArrayBytes). Memory grows with what the stream really inflates to, never beyond expectedSize.
bool Inflate(std::string_view compressed, std::size_t expectedSize, std::string& bytes);

// Floats as little-endian bytes and back (byteCount must be a multiple of 4).
void FloatsToLittleEndian(std::span<const float> values, std::string& bytes);
std::vector<float> FloatsFromLittleEndian(std::string_view bytes);
// Doubles (little-endian bytes) narrowed to floats, for arrays written with 64-bit precision.
std::vector<float> DoublesFromLittleEndian(std::string_view bytes);

// SHA-1 over bytes given in pieces; Hex gives the 40 lower-case hex digits.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void Update(const void* data, std::size_t size);
    std::string Hex();

private:
    struct State;  // the digest library's context (MzmlDigest*.cpp)
    std::unique_ptr<State> state_;
};

// 40 lower-case hex digits of a 20-byte digest.
std::string HexDigits(const unsigned char* digest, std::size_t size);

}  // namespace ri1100::rawdata
