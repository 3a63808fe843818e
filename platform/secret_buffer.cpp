/*
 * Holds secret bytes in one zero-filled allocation with a spare byte for the NUL, wiped with
 * explicit_bzero on clear and destruction.
 */
#include "platform/secret_buffer.hpp"

#include <cstring>
#include <string.h>

namespace tarnwick::platform {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr) ::explicit_bzero(data, size);
}

SecretBuffer::SecretBuffer(std::size_t capacity) : data_(new char[capacity + 1]()), capacity_(capacity) {}

SecretBuffer::~SecretBuffer() { wipe(data_.get(), capacity_ + 1); }

bool SecretBuffer::append(std::string_view bytes) noexcept {
    // Compared as capacity minus size, which cannot overflow the way size plus bytes.size() could.
    if (bytes.size() > capacity_ - size_) return false;
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    data_[size_] = '\0';
    return true;
}

void SecretBuffer::clear() noexcept {
    wipe(data_.get(), capacity_ + 1);
    size_ = 0;
}

}  // namespace tarnwick::platform
