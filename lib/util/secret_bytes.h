// Memory for key material and plaintext: wiped with sodium_memzero when it goes
// away, on every path, so no secret outlives its use in freed memory.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <span>

namespace kavo {

template <size_t N>
class SecretBytes {
  public:
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    static constexpr size_t size() { return N; }
    std::span<unsigned char, N> span() { return bytes_; }
    std::span<const unsigned char, N> span() const { return bytes_; }
    // The same bytes as text, for inputs read as text (a serial number).
    char* chars() { return reinterpret_cast<char*>(bytes_.data()); }

  private:
    std::array<unsigned char, N> bytes_{};
};

// The generic hash's streaming state: it holds what has been hashed so far.
class SecretHashState {
  public:
    SecretHashState() = default;
    SecretHashState(const SecretHashState&) = delete;
    SecretHashState& operator=(const SecretHashState&) = delete;
    ~SecretHashState() { sodium_memzero(&state_, sizeof state_); }

    bool Init(size_t outputLength) {
        return crypto_generichash_init(&state_, nullptr, 0, outputLength) == 0;
    }
    bool Update(std::span<const unsigned char> bytes) {
        return crypto_generichash_update(&state_, bytes.data(), bytes.size()) == 0;
    }
    bool Final(unsigned char* out, size_t outputLength) {
        return crypto_generichash_final(&state_, out, outputLength) == 0;
    }

  private:
    crypto_generichash_state state_{};
};

}  // namespace kavo
