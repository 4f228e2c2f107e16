// Errors of the viewer are values returned beside results: a text, or none.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vornviewer::zezuver {

/// An error text; none means success.
using Error = std::optional<std::string>;

/// A value or an error (never both).
template <typename T>
struct Result {
    std::optional<T> value;
    Error err;

    static Result ok(T v) { return Result{std::move(v), std::nullopt}; }
    static Result fail(std::string text) { return Result{std::nullopt, std::move(text)}; }
    explicit operator bool() const { return value.has_value(); }
};

}  // namespace vornviewer::zezuver
