#pragma once
// A pair of values usable as a hash key. ModifiableTuple lets both members be
// replaced; Tuple fixes them at construction. A tuple of either kind equals
// one of the other kind with equal members.
//
// hashCode() is 37 * hash(left) + hash(right) in 32-bit wrap-around, where a
// member's hash is its own hashCode() when it has one, else std::hash cut to
// 32 bits.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace util {

namespace tuple_detail {

template <typename T>
uint32_t hashOf(const T& value) {
    if constexpr (requires { { value.hashCode() } -> std::convertible_to<int64_t>; })
        return static_cast<uint32_t>(value.hashCode());
    else
        return static_cast<uint32_t>(std::hash<T>{}(value));
}

}  // namespace tuple_detail

template <typename L, typename R>
class ModifiableTuple {
public:
    ModifiableTuple(L left, R right) : left_(std::move(left)), right_(std::move(right)) {}

    const L& getLeft() const { return left_; }
    const R& getRight() const { return right_; }
    const L& getCar() const { return left_; }
    const R& getCdr() const { return right_; }
    void setLeft(L left) { left_ = std::move(left); }
    void setRight(R right) { right_ = std::move(right); }

    int32_t hashCode() const {
        return static_cast<int32_t>(37u * tuple_detail::hashOf(left_) + tuple_detail::hashOf(right_));
    }

    template <typename Other>
        requires requires(const Other& o) {
            o.getLeft();
            o.getRight();
        }
    bool operator==(const Other& other) const {
        return left_ == other.getLeft() && right_ == other.getRight();
    }

private:
    L left_;
    R right_;
};

template <typename L, typename R>
class Tuple {
public:
    Tuple(L left, R right) : pair_(std::move(left), std::move(right)) {}

    const L& getLeft() const { return pair_.getLeft(); }
    const R& getRight() const { return pair_.getRight(); }
    const L& getCar() const { return pair_.getLeft(); }
    const R& getCdr() const { return pair_.getRight(); }
    int32_t hashCode() const { return pair_.hashCode(); }

    template <typename Other>
        requires requires(const Other& o) {
            o.getLeft();
            o.getRight();
        }
    bool operator==(const Other& other) const {
        return pair_ == other;
    }

private:
    ModifiableTuple<L, R> pair_;
};

}  // namespace util

template <typename L, typename R>
struct std::hash<util::ModifiableTuple<L, R>> {
    size_t operator()(const util::ModifiableTuple<L, R>& t) const { return static_cast<uint32_t>(t.hashCode()); }
};

template <typename L, typename R>
struct std::hash<util::Tuple<L, R>> {
    size_t operator()(const util::Tuple<L, R>& t) const { return static_cast<uint32_t>(t.hashCode()); }
};
