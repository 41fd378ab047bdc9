// Ref<T>: the owning pointer of the object model.
//
// Copying a Ref retains, destroying it releases. A raw T* never owns; it is
// used exactly for references that are "not retained". Never keep the result
// of a creating operation in a raw pointer: the temporary Ref would release it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

template <class T> class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Retains: the caller keeps its own reference.
    Ref(T* p) : p_(p) {
        if (p_) p_->retain();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& o) : Ref(static_cast<T*>(o.get())) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> Ref(Ref<U>&& o)
    noexcept : p_(static_cast<T*>(o.leak())) {}
    ~Ref() {
        if (p_) p_->release();
    }

    Ref& operator=(const Ref& o) {
        Ref(o).swap(*this);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        Ref(std::move(o)).swap(*this);
        return *this;
    }
    Ref& operator=(T* p) {
        Ref(p).swap(*this);
        return *this;
    }
    Ref& operator=(std::nullptr_t) {
        Ref().swap(*this);
        return *this;
    }

    // Takes over the one reference a new object starts with.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Gives up ownership without releasing.
    T* leak() { return std::exchange(p_, nullptr); }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    operator T*() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

template <class T, class U> bool operator==(const Ref<T>& a, const Ref<U>& b) {
    return a.get() == b.get();
}
