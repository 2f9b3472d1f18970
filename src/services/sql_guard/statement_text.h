// The bytes of one statement in one heap block that grows with realloc. The allocator remaps a
// large block where it lies, where a std::string would copy a gigabyte statement into a new
// block and hold both for a moment.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace tarnwell::sql_guard {

class StatementText {
 public:
  StatementText() = default;
  explicit StatementText(std::string_view text) { append(text.data(), text.size()); }
  StatementText(StatementText&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  StatementText& operator=(StatementText&& other) noexcept {
    StatementText(std::move(other)).swap(*this);
    return *this;
  }
  StatementText(const StatementText&) = delete;
  StatementText& operator=(const StatementText&) = delete;
  ~StatementText() { std::free(data_); }

  char* data() { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  void append(const char* bytes, size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, 2 * capacity_));
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(data_, n);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = n;
  }
  void clear() { size_ = 0; }
  // Keeps the first n bytes, after a rewrite in place that shortened the text.
  void truncate(size_t n) { size_ = std::min(size_, n); }
  void assign(std::string_view text) {
    clear();
    append(text.data(), text.size());
  }
  void swap(StatementText& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tarnwell::sql_guard
