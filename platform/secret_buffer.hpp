#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tarnwick::platform {

// Bytes that must not outlive their use (a launch grant, a response that carries one): a
// buffer of fixed capacity, allocated once and never moved or grown, so no copy is left in
// memory freed by a reallocation, and wiped when it goes away.
class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t capacity);
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer();

    // Appends `bytes` unless that would pass the capacity; false (and nothing kept) then.
    bool append(std::string_view bytes) noexcept;
    void clear() noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::string_view view() const noexcept { return {data_.get(), size_}; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(data_.get()), size_};
    }
    // NUL-terminated, for an API that takes C strings (the terminator is within capacity).
    [[nodiscard]] const char* c_str() const noexcept { return data_.get(); }

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// Wipes memory in a way the compiler may not leave out.
void wipe(void* data, std::size_t size) noexcept;

}  // namespace tarnwick::platform
