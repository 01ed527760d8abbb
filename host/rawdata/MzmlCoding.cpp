/*
 * Turns arrays of floats into little-endian bytes and zlib streams and back, and spells digests as
 * hex. An array passes through FloatsToLittleEndian and then ZlibCompressor::Compress; Inflate
 * followed by FloatsFromLittleEndian or DoublesFromLittleEndian undoes that. The build picks one
 * of two ZlibCompressor bodies, while Inflate uses zlib in both. Functions with an output string
 * replace its contents, so a caller can pass the same buffer again and keep its capacity.
 */
#include "host/rawdata/MzmlCoding.h"

#ifdef RI1100_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace ri1100::rawdata {

namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Works on a byte copy, since memcpy is the defined way to reach the bytes of a float. The four
// bytes 00 00 80 3f become 3f 80 00 00; a second call restores them.
template <typename T>
T Swapped(T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// The count rounds down, so an incomplete value at the end is dropped: 10 bytes give two floats.
// Copying with memcpy lets the text start at any address, which a cast to T* would not.
template <typename T>
std::vector<T> ValuesFromLittleEndian(std::string_view bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    if constexpr (!kLittleEndian) {
        for (T& value : values) value = Swapped(value);
    }
    return values;
}

}  // namespace

#ifdef RI1100_HAVE_LIBDEFLATE

// libdeflate's levels 0 (stored blocks) and 1 mean what zlib's do; levels outside its range are clamped.
ZlibCompressor::ZlibCompressor(int level) {
    // A negative level, zlib's way to ask for its default, becomes 6. Others are held to 0 to 12,
    // so 15 becomes 12.
    deflater_ = libdeflate_alloc_compressor(std::clamp(level < 0 ? 6 : level, 0, 12));
    ready_ = deflater_ != nullptr;
}

ZlibCompressor::~ZlibCompressor() {
    if (deflater_) libdeflate_free_compressor(deflater_);
}

bool ZlibCompressor::Compress(const void* data, std::size_t size, std::string& compressed) {
    if (!ready_) return false;
    // libdeflate needs the whole output buffer up front, so the string first grows to the worst
    // case for size bytes and is then cut to what was produced.
    compressed.resize(libdeflate_zlib_compress_bound(deflater_, size));
    const std::size_t produced = libdeflate_zlib_compress(deflater_, data, size, compressed.data(), compressed.size());
    if (produced == 0) return false;  // the bound is always enough, so this does not happen
    compressed.resize(produced);
    return true;
}

#else

ZlibCompressor::ZlibCompressor(int level) { ready_ = deflateInit(&stream_, level) == Z_OK; }

ZlibCompressor::~ZlibCompressor() {
    // A stream that deflateInit refused has nothing to release.
    if (ready_) deflateEnd(&stream_);
}

bool ZlibCompressor::Compress(const void* data, std::size_t size, std::string& compressed) {
    // The reset starts a new stream but keeps the memory of deflateInit, which is what lets one
    // object serve many arrays.
    if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
    compressed.resize(deflateBound(&stream_, static_cast<uLong>(size)));
    // zlib counts in uInt: larger sizes go in and come out in pieces.
    constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();
    const char* in = static_cast<const char*>(data);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        // With a 32-bit uInt, 5 GiB go in as 4294967295 bytes and then 1073741825.
        const std::size_t inChunk = std::min(size - consumed, kMaxChunk);
        const std::size_t outChunk = std::min(compressed.size() - produced, kMaxChunk);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in + consumed));
        stream_.avail_in = static_cast<uInt>(inChunk);
        stream_.next_out = reinterpret_cast<Bytef*>(compressed.data() + produced);
        stream_.avail_out = static_cast<uInt>(outChunk);
        // Z_FINISH may only be given once the rest of the input fits in this chunk, as zlib takes
        // no new input after it. Empty input gets it in the first round and still yields a
        // complete stream.
        const int result = deflate(&stream_, consumed + inChunk == size ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t took = inChunk - stream_.avail_in;
        const std::size_t gave = outChunk - stream_.avail_out;
        consumed += took;
        produced += gave;
        if (result == Z_STREAM_END) break;
        // A round that neither takes input nor gives output would repeat forever, so it counts as
        // failure.
        if ((result != Z_OK && result != Z_BUF_ERROR) || (took == 0 && gave == 0)) return false;
    }
    compressed.resize(produced);
    return true;
}

#endif

// Inflates in rounds into a buffer that grows on demand, and succeeds only if the stream ends
// properly with exactly expectedSize bytes. On failure bytes is left empty.
bool Inflate(std::string_view compressed, std::size_t expectedSize, std::string& bytes) {
    bytes.clear();
    // Deflate expands by at most about 1032:1, so a declared size far beyond that is refused at once.
    if (expectedSize > kMaxArrayBytes || expectedSize > compressed.size() * 1040 + 64) return false;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    constexpr std::size_t kStep = 64 * 1024;
    constexpr std::size_t kMaxIn = std::numeric_limits<uInt>::max();
    std::size_t consumed = 0;
    std::size_t produced = 0;
    int result = Z_OK;
    // The output grows with what the stream gives, up to one byte beyond the declared size (which shows a
    // stream that inflates further than it should).
    while (result == Z_OK) {
        // For an expected 100000 bytes the buffer grows to 65536 and then to 100001. If even the
        // extra byte gets filled, the loop breaks with result still Z_OK, which the check after
        // the loop rejects.
        if (produced == bytes.size()) {
            if (bytes.size() > expectedSize) break;
            bytes.resize(std::min(expectedSize + 1, std::max(kStep, bytes.size() * 2)));
        }
        const std::size_t inChunk = std::min(compressed.size() - consumed, kMaxIn);
        const std::size_t outChunk = std::min(bytes.size() - produced, kMaxIn);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
        stream.avail_in = static_cast<uInt>(inChunk);
        stream.next_out = reinterpret_cast<Bytef*>(bytes.data() + produced);
        stream.avail_out = static_cast<uInt>(outChunk);
        result = inflate(&stream, Z_NO_FLUSH);
        consumed += inChunk - stream.avail_in;
        produced += outChunk - stream.avail_out;
        // Z_BUF_ERROR with a full buffer only asks for another round. With room left it means the
        // input ran out early, so it stays and ends the loop.
        if (result == Z_BUF_ERROR && produced == bytes.size()) result = Z_OK;  // wants more room
    }
    // Every way out of the loop passes here, so zlib's state is freed before success is judged.
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced != expectedSize) {
        bytes.clear();
        return false;
    }
    // Drops the spare room, at least the one byte kept to detect excess output.
    bytes.resize(produced);
    return true;
}

void FloatsToLittleEndian(std::span<const float> values, std::string& bytes) {
    bytes.resize(values.size() * sizeof(float));
    // An empty span may have a null data pointer, which memcpy must not be given.
    if (values.empty()) return;
    std::memcpy(bytes.data(), values.data(), bytes.size());
    if constexpr (!kLittleEndian) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const float swapped = Swapped(values[i]);
            std::memcpy(bytes.data() + i * sizeof(float), &swapped, sizeof(float));
        }
    }
}

std::vector<float> FloatsFromLittleEndian(std::string_view bytes) { return ValuesFromLittleEndian<float>(bytes); }

// Narrows each value as it is read, so no second array of doubles is needed. An incomplete value
// at the end is dropped, and precision beyond a float is rounded away.
std::vector<float> DoublesFromLittleEndian(std::string_view bytes) {
    std::vector<float> values(bytes.size() / sizeof(double));
    for (std::size_t i = 0; i < values.size(); ++i) {
        double value;
        std::memcpy(&value, bytes.data() + i * sizeof(double), sizeof(double));
        if constexpr (!kLittleEndian) value = Swapped(value);
        values[i] = static_cast<float>(value);
    }
    return values;
}

std::string HexDigits(const unsigned char* digest, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) {
        // The high half comes first: 0xa5 gives "a" and then "5".
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

}  // namespace ri1100::rawdata
