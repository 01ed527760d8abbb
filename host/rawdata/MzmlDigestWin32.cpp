// Base64 by the CryptoAPI (CryptBinaryToString, CryptStringToBinary) and SHA-1 by CNG (bcrypt).
#include <windows.h>
// after <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include "host/rawdata/MzmlCoding.h"

namespace ri1100::rawdata {

namespace {

// What the decoder accepts besides the alphabet: blanks and line ends, skipped.
bool IsSkipped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The CryptoAPI decoder is lenient in ways of its own; the text is held to the strict form first: the
// alphabet, then at most two '=' that complete a group of four, blanks anywhere.
bool IsStrictBase64(std::string_view text) {
    // Counts symbols and padding apart, leaving out blanks, so that line breaks don't disturb the
    // groups of four.
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (IsSkipped(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        // Once a '=' was seen, only more '=' or blanks may follow: "QQ==QQ" is refused.
        if (padding > 0 || !IsAlphabet(c)) return false;
        ++symbols;
    }
    if (padding > 2) return false;
    // "QUI=" passes with 3 + 1 = 4, while "QUI==" fails with 5.
    if (padding > 0) return (symbols + padding) % 4 == 0 && symbols % 4 != 1;
    // A single symbol left over carries 6 bits, too few for a byte.
    return symbols % 4 != 1;
}

}  // namespace

// Holds the provider and the hash made from it. A handle is null whenever it isn't open, which
// Close, Update and Hex test before using one.
struct Sha1::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    void Open() {
        if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0) != 0) algorithm = nullptr;
        if (algorithm != nullptr && ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
            hash = nullptr;
    }
    // The hash goes before the provider it was created from. Clearing both handles makes a second
    // Close harmless and lets Open start anew.
    void Close() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
        hash = nullptr;
        algorithm = nullptr;
    }
};

// Encodes into a string of its own and appends only at the end, so text is unchanged if a
// conversion fails.
void AppendBase64(std::string& text, const void* data, std::size_t size) {
    if (size == 0) return;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD length = 0;
    const auto* bytes = static_cast<const BYTE*>(data);
    // Called without a buffer, this reports the length needed, including the terminating null. The
    // second call sets length to the characters written without it.
    if (!::CryptBinaryToStringA(bytes, static_cast<DWORD>(size), flags, nullptr, &length)) return;
    std::string encoded(length, '\0');
    if (!::CryptBinaryToStringA(bytes, static_cast<DWORD>(size), flags, encoded.data(), &length)) return;
    encoded.resize(length);
    while (!encoded.empty() && (encoded.back() == '\0' || IsSkipped(encoded.back()))) encoded.pop_back();
    text += encoded;
}

bool DecodeBase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    // Must come before the CryptoAPI calls, which would let through text that this check refuses.
    if (!IsStrictBase64(text)) return false;
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text)
        if (!IsSkipped(c)) compact += c;
    // Text that is empty or all blanks decodes to no bytes and counts as success. It must not
    // reach the API, which takes a length of 0 to mean null-terminated text.
    if (compact.empty()) return true;
    // The first call asks for the size, the second decodes and sets length to the bytes written.
    DWORD length = 0;
    if (!::CryptStringToBinaryA(compact.data(), static_cast<DWORD>(compact.size()), CRYPT_STRING_BASE64, nullptr,
                                &length, nullptr, nullptr))
        return false;
    bytes.resize(length);
    if (!::CryptStringToBinaryA(compact.data(), static_cast<DWORD>(compact.size()), CRYPT_STRING_BASE64,
                                reinterpret_cast<BYTE*>(bytes.data()), &length, nullptr, nullptr)) {
        bytes.clear();
        return false;
    }
    bytes.resize(length);
    return true;
}

Sha1::Sha1() : state_(std::make_unique<State>()) { state_->Open(); }

Sha1::~Sha1() { state_->Close(); }

void Sha1::Update(const void* data, std::size_t size) {
    if (state_->hash == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // BCryptHashData takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 3
        // GiB take three calls. Splitting doesn't change the digest.
        const ULONG chunk = static_cast<ULONG>(size > (1u << 30) ? (1u << 30) : size);
        ::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), chunk, 0);
        bytes += chunk;
        size -= chunk;
    }
}

// Like nettle's digest, reading the digest starts the hash afresh.
std::string Sha1::Hex() {
    unsigned char digest[20] = {};
    if (state_->hash != nullptr) ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
    // A finished CNG hash accepts no more data, so both handles are replaced, after the digest has
    // been copied out.
    state_->Close();
    state_->Open();
    return HexDigits(digest, sizeof digest);
}

}  // namespace ri1100::rawdata
