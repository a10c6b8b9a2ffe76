#pragma once
// The ordered list of a preset library, copied on write: libraries that read the same file
// share one vector of presets, and the first change a library makes gives it a copy of its
// own. A process with many instances then holds a large preset file once, not once per
// instance.
//
// Read access never copies. The non-const accessors (operator[], at, begin, end and every
// change) make the vector this list's own first. A vector that was ever handed out is never
// changed again (no reference counts are consulted, which another thread may be dropping), so
// lists sharing a vector may be used from different threads. Like a std::vector, one list is
// not safe for concurrent use.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace pelmor {

template <class T>
class CowList {
public:
    using Vector = std::vector<T>;
    using value_type = T;
    using iterator = typename Vector::iterator;
    using const_iterator = typename Vector::const_iterator;

    CowList() = default;
    // A copy shares the vector; from then on neither list changes it in place.
    CowList(const CowList& other) : data_(other.data_) { other.owned_ = false; }
    CowList(CowList&& other) noexcept : data_(std::move(other.data_)), owned_(other.owned_) { other.owned_ = false; }
    CowList& operator=(const CowList& other) {
        if (this != &other) {
            data_ = other.data_;
            owned_ = false;
            other.owned_ = false;
        }
        return *this;
    }
    CowList& operator=(CowList&& other) noexcept {
        if (this != &other) {
            data_ = std::move(other.data_);
            owned_ = other.owned_;
            other.owned_ = false;
        }
        return *this;
    }
    ~CowList() = default;

    // Shares `items` (null: empty).
    void share(std::shared_ptr<const Vector> items) {
        data_ = std::move(items);
        owned_ = false;
    }
    // The vector to share with others; null when the list was never filled. This list no
    // longer changes it in place.
    std::shared_ptr<const Vector> shared() const {
        owned_ = false;
        return data_;
    }

    std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const T& operator[](std::size_t i) const { return (*data_)[i]; }
    const T& at(std::size_t i) const { return view().at(i); }
    const_iterator begin() const { return view().begin(); }
    const_iterator end() const { return view().end(); }
    const_iterator cbegin() const { return view().begin(); }
    const_iterator cend() const { return view().end(); }

    T& operator[](std::size_t i) { return own()[i]; }
    T& at(std::size_t i) { return own().at(i); }
    iterator begin() { return own().begin(); }
    iterator end() { return own().end(); }

    void clear() {
        data_.reset();
        owned_ = false;
    }
    void reserve(std::size_t n) { own().reserve(n); }
    void resize(std::size_t n) {
        if (n == size()) return;
        if (n < size() && !owned_) {
            // Copy only what stays.
            data_ = std::make_shared<Vector>(data_->begin(), data_->begin() + static_cast<std::ptrdiff_t>(n));
            owned_ = true;
            return;
        }
        own().resize(n);
    }
    // The names of std::vector, so that code written against a vector works unchanged.
    // NOLINTBEGIN(readability-identifier-naming)
    void push_back(const T& v) { own().push_back(v); }
    void push_back(T&& v) { own().push_back(std::move(v)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        return own().emplace_back(std::forward<Args>(args)...);
    }
    // NOLINTEND(readability-identifier-naming)
    iterator erase(const_iterator pos) { return own().erase(toMine(pos)); }
    iterator erase(const_iterator first, const_iterator last) { return own().erase(toMine(first), toMine(last)); }
    template <class It>
    iterator insert(const_iterator pos, It first, It last) {
        return own().insert(toMine(pos), first, last);
    }
    iterator insert(const_iterator pos, const T& v) { return own().insert(toMine(pos), v); }

    // Whether this list and `other` hold the very same vector (shared, not copied).
    bool sharesWith(const CowList& other) const noexcept { return data_ && data_ == other.data_; }

private:
    const Vector& view() const {
        static const Vector kEmpty;
        return data_ ? *data_ : kEmpty;
    }

    // The vector made this list's own: a copy of one that was handed out. Only vectors this
    // list created itself (non-const) are changed, so the cast is sound.
    Vector& own() {
        if (!owned_) {
            data_ = data_ ? std::make_shared<Vector>(*data_) : std::make_shared<Vector>();
            owned_ = true;
        }
        return const_cast<Vector&>(*data_);
    }

    // An iterator taken from the shared vector before own() copied it, moved to the copy.
    iterator toMine(const_iterator pos) {
        const auto offset = pos - view().begin();
        return own().begin() + offset;
    }

    std::shared_ptr<const Vector> data_;
    mutable bool owned_ = false;  // data_ was made here and never handed out
};

}  // namespace pelmor
