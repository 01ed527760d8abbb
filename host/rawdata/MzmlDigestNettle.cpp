// Base64 and SHA-1 by nettle.
#include <nettle/base64.h>
#include <nettle/sha1.h>

#include "host/rawdata/MzmlCoding.h"

namespace ri1100::rawdata {

// Defined here so that the header needs no nettle types.
struct Sha1::State {
    sha1_ctx context;
};

void AppendBase64(std::string& text, const void* data, std::size_t size) {
    const std::size_t start = text.size();
    // Four characters for every started group of three bytes: 4 bytes add 8. The raw encoder
    // writes no terminating null, so this size is exact.
    text.resize(start + BASE64_ENCODE_RAW_LENGTH(size));
    base64_encode_raw(text.data() + start, size, static_cast<const std::uint8_t*>(data));
}

bool DecodeBase64(std::string_view text, std::string& bytes) {
    bytes.resize(BASE64_DECODE_LENGTH(text.size()));
    base64_decode_ctx context;
    base64_decode_init(&context);
    // Goes in as the room available and comes back as the bytes written: "QUI=" reserves 3 and
    // yields 2.
    std::size_t length = bytes.size();
    if (!base64_decode_update(&context, &length, reinterpret_cast<std::uint8_t*>(bytes.data()), text.size(),
                              text.data())) {
        bytes.clear();
        return false;
    }
    bytes.resize(length);
    // Only the final call notices text that stops within a group or lacks padding.
    if (!base64_decode_final(&context)) {
        bytes.clear();
        return false;
    }
    return true;
}

Sha1::Sha1() : state_(std::make_unique<State>()) { sha1_init(&state_->context); }

// Must stand where State is complete, because unique_ptr deletes it here.
Sha1::~Sha1() = default;

void Sha1::Update(const void* data, std::size_t size) {
    sha1_update(&state_->context, size, static_cast<const std::uint8_t*>(data));
}

std::string Sha1::Hex() {
    std::uint8_t digest[SHA1_DIGEST_SIZE];
    // Also resets the context, so a later Update begins a new digest.
    sha1_digest(&state_->context, SHA1_DIGEST_SIZE, digest);
    return HexDigits(digest, sizeof digest);
}

}  // namespace ri1100::rawdata
