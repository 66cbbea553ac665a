// Text built into storage that is reused from record to record, moving to the heap only for a
// text that outgrows it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

namespace modlog {

template <typename Char>
class TextBuffer {
  public:
    // storage stays the caller's and must outlive the buffer.
    TextBuffer(Char* storage, std::size_t capacity) : data_(storage), capacity_(capacity) {}
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    Char* data() { return data_; }
    const Char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // How long a text fits without moving the storage.
    std::size_t capacity() const { return capacity_; }
    std::basic_string_view<Char> view() const { return {data_, size_}; }

    void clear() { size_ = 0; }
    // Shortens the text; a longer size is refused.
    void truncate(std::size_t size) { size_ = std::min(size, size_); }
    void push_back(Char c) { *Extend(1) = c; }
    void append(std::basic_string_view<Char> text) {
        std::copy(text.begin(), text.end(), Extend(text.size()));
    }
    // Lengthens the text by n characters, which the caller then writes, and returns the first.
    Char* Extend(std::size_t n) {
        if (capacity_ - size_ < n)
            Grow(n);
        Char* first = data_ + size_;
        size_ += n;
        return first;
    }

  private:
    void Grow(std::size_t n) {
        const std::size_t capacity = std::max(2 * capacity_, size_ + n);
        std::unique_ptr<Char[]> heap(new Char[capacity]);
        std::copy(data_, data_ + size_, heap.get());
        heap_ = std::move(heap);
        data_ = heap_.get();
        capacity_ = capacity;
    }

    Char* data_;
    std::size_t size_ = 0;
    std::size_t capacity_;
    std::unique_ptr<Char[]> heap_;
};

}  // namespace modlog
