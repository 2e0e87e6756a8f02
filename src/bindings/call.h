// Calling a C++ function from bound Python arguments.
//
// The parameter types of the C++ function say how each argument converts:
//   T                        a required parameter
//   std::optional<T>         default None: absent or None leaves it unset
//   Defaulted<T, V>          absent gives V (or T{} without V); a given value,
//                            None included, converts as T
//   Shared<R> / Exclusive<R> borrows an object of R's class (type-checked)
//                            for the call, instead of copying its record
//                            (take them as const Shared<R>&)
//   PyObject*                the argument itself, borrowed (null when absent)
// Parameters with a default must have a type that can be absent (checked
// when the class or function is built). A failed conversion raises the
// argument error naming the parameter.
//
// The return type says how the result goes back: PyObject* / PyRef as they
// are, PyResult<T> (error_set() = failure), void (None), or any T with a
// Converter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <expected>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bindings/convert.h"
#include "bindings/errors.h"
#include "bindings/py_ref.h"
#include "bindings/signature.h"

namespace morvid::py {

template <class T, auto... Default>
struct Defaulted {
  static_assert(sizeof...(Default) <= 1);
  T value{Default...};

  operator const T&() const noexcept { return value; }
  const T& operator*() const noexcept { return value; }
  T& operator*() noexcept { return value; }
  const T* operator->() const noexcept { return &value; }
};

template <class F>
struct FnTraits;
template <class Ret, class... Args>
struct FnTraits<Ret (*)(Args...)> {
  using Return = Ret;
  using ArgList = std::tuple<Args...>;
  static constexpr size_t arity = sizeof...(Args);
};
template <class Ret, class... Args>
struct FnTraits<Ret (*)(Args...) noexcept> : FnTraits<Ret (*)(Args...)> {};

template <class T>
struct ArgTraits {
  static constexpr bool accepts_absent = false;
  static bool convert(PyObject* slot, T& out) { return Converter<T>::from_py(slot, out); }
};

template <class T>
struct ArgTraits<std::optional<T>> {
  static constexpr bool accepts_absent = true;
  static bool convert(PyObject* slot, std::optional<T>& out) {
    if (!slot) {
      out.reset();
      return true;
    }
    return Converter<std::optional<T>>::from_py(slot, out);
  }
};

template <class T, auto... Default>
struct ArgTraits<Defaulted<T, Default...>> {
  static constexpr bool accepts_absent = true;
  static bool convert(PyObject* slot, Defaulted<T, Default...>& out) {
    if (!slot) return true;  // keeps the default
    return Converter<T>::from_py(slot, out.value);
  }
};

template <>
struct ArgTraits<PyObject*> {
  static constexpr bool accepts_absent = true;
  static bool convert(PyObject* slot, PyObject*& out) {
    out = slot;
    return true;
  }
};

template <class T>
using Holder = std::remove_cvref_t<T>;

template <class T>
struct IsExpected : std::false_type {};
template <class T>
struct IsExpected<std::expected<T, PyErrorSet>> : std::true_type {};

// A function's result as a new reference (null with the exception set).
template <class T>
PyObject* result_to_py(T&& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, PyObject*>) {
    return value;
  } else if constexpr (std::is_same_v<D, PyRef>) {
    return value.release();
  } else if constexpr (IsExpected<D>::value) {
    if (!value) return nullptr;
    if constexpr (std::is_void_v<typename D::value_type>) {
      Py_RETURN_NONE;
    } else {
      return result_to_py(std::move(*value));
    }
  } else {
    return Converter<D>::to_py(std::forward<T>(value));
  }
}

// Checks once, when a class or function is built, that the declared
// parameter list fits the C++ parameters from `first` on.
template <class ArgList, size_t First>
void check_signature(const Signature& sig) {
  constexpr size_t count = std::tuple_size_v<ArgList> - First;
  if (sig.size() != count) internal_failure("parameter count mismatch in " + sig.full_name());
  [&]<size_t... I>(std::index_sequence<I...>) {
    const bool absent_ok[] = {ArgTraits<Holder<std::tuple_element_t<First + I, ArgList>>>::accepts_absent..., true};
    for (size_t i = 0; i < count; ++i) {
      if (sig.has_default(i) && !absent_ok[i]) {
        internal_failure("parameter '" + std::string(sig.name(i)) + "' of " + sig.full_name() +
                         " has a default its type cannot express");
      }
    }
  }(std::make_index_sequence<count>{});
}

// Converts the bound slots to the C++ parameters ArgList[First...] in
// parameter order, then returns `invoke(converted...)` (a new reference or
// null). The first failed conversion raises the argument error naming its
// parameter and ends the call with null.
template <class ArgList, size_t First, class Invoke>
PyObject* convert_and_call(const Signature& sig, PyObject* const* slots, Invoke&& invoke) {
  constexpr size_t count = std::tuple_size_v<ArgList> - First;
  return [&]<size_t... I>(std::index_sequence<I...>) -> PyObject* {
    std::tuple<Holder<std::tuple_element_t<First + I, ArgList>>...> values;
    const bool ok = ([&] {
      using T = Holder<std::tuple_element_t<First + I, ArgList>>;
      if (ArgTraits<T>::convert(slots[I], std::get<I>(values))) return true;
      rewrap_argument_error(sig.name(I));
      return false;
    }() && ...);
    if (!ok) return nullptr;
    return invoke(std::move(std::get<I>(values))...);
  }(std::make_index_sequence<count>{});
}

}  // namespace morvid::py
