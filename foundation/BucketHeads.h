// BucketHeads: the first entry of each bucket of a dictionary's table.
//
// Most tables are small (a record's 10 buckets, a level of 2 or 3): their
// heads live inside the dictionary, so making one costs no allocation of
// its own; larger tables keep them on the heap. The count is fixed by
// assign(). Not locked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

class BucketHeads {
public:
    static constexpr uint32_t kInline = 12;

    BucketHeads() = default;
    BucketHeads(const BucketHeads&) = delete;
    BucketHeads& operator=(const BucketHeads&) = delete;

    // n heads, each v.
    void assign(uint32_t n, int32_t v) {
        if (n > kInline) {
            if (n != size_ || !heap_) heap_ = std::make_unique<int32_t[]>(n);
        } else {
            heap_.reset();
        }
        size_ = n;
        std::fill(begin(), end(), v);
    }

    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int32_t* begin() { return heap_ ? heap_.get() : inline_; }
    int32_t* end() { return begin() + size_; }
    const int32_t* begin() const { return heap_ ? heap_.get() : inline_; }
    const int32_t* end() const { return begin() + size_; }
    int32_t& operator[](uint32_t i) { return begin()[i]; }
    int32_t operator[](uint32_t i) const { return begin()[i]; }

private:
    int32_t inline_[kInline];
    uint32_t size_ = 0;
    std::unique_ptr<int32_t[]> heap_;
};
