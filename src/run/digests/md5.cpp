/*
 * Hashes one file with OpenSSL's MD5, read front to back through one reused buffer, so memory use
 * does not grow with the file. The shorter overload runs the other with a stop token that never
 * fires. A throw on the way still frees the digest context, through its unique_ptr.
 */
#include "run/digests/md5.hpp"

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

constexpr std::size_t kDigestBlockSize = 4194304;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// OpenSSL's digest calls report success as 1; anything else becomes an exception, so no digest
// comes out of a failed step.
void check_digest_step(int result) {
    if (result != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
}

// High half of each byte first: 0x0A gives "0a", and MD5's 16 bytes give 32 characters.
std::string to_lower_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHexDigits[bytes[i] >> 4]);
        text.push_back(kHexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

std::optional<std::string> calculate_md5(const std::filesystem::path& path) {
    return calculate_md5(path, std::stop_token());
}

std::optional<std::string> calculate_md5(const std::filesystem::path& path, std::stop_token stop) {
    if (!std::filesystem::exists(path)) {
        return std::nullopt;
    }
    File file = File::open_for_reading(path);

    DigestContext context(EVP_MD_CTX_new());
    if (!context) {
        throw std::bad_alloc();
    }
    check_digest_step(EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr));

    std::vector<std::byte> block(kDigestBlockSize);
    for (;;) {
        // Asked before each read, so a stop waits for one block at most; the caller gets the same
        // empty result as for a file that is not there.
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        const std::size_t count = file.read(block);
        if (count == 0) {
            break;
        }
        check_digest_step(EVP_DigestUpdate(context.get(), block.data(), count));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    check_digest_step(EVP_DigestFinal_ex(context.get(), digest, &digest_length));
    return to_lower_hex(digest, digest_length);
}

}  // namespace patch_app
