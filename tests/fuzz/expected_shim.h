/*
 * Defines unexpected<E>, expected<T, E> and expected<void, E> in namespace std, only under the
 * guard below. expected<T, E> keeps either the value (variant index 0) or the error (index 1). The
 * void form keeps an error and an ok flag instead. Reading the side that is not held goes through
 * std::get and throws std::bad_variant_access.
 */
#pragma once
// clang 14 cannot compile libstdc++ 12's std::expected (its <expected> is
// empty there), yet only clang has libFuzzer. The fuzz build force-includes
// this small stand-in with the members the engine uses; it is never part of
// the program.

#if defined(__clang__) && __clang_major__ < 16

#include <expected>  // empty under this compiler; keeps later includes harmless
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(E e) : error_(std::move(e)) {}
    constexpr const E& error() const& { return error_; }
    constexpr E& error() & { return error_; }
    constexpr E&& error() && { return std::move(error_); }

private:
    E error_;
};
// This deduction guide lets unexpected(e) deduce E from its argument.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // These constraints keep the converting constructor from taking over copies of expected or
    // unexpected errors.
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
    expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // Converts an error of type G into E, for example unexpected<const char*> into expected<T,
    // std::string>.
    template <class G>
    expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    // A default-constructed expected<void, E> is a success with a value-initialized error.
    expected() = default;
    template <class G>
    expected(const unexpected<G>& u) : error_(u.error()), ok_(false) {}
    template <class G>
    expected(unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool ok_ = true;
};

}  // namespace std

#endif
