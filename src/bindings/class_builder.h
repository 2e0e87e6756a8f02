// Declaring a Python class of the module over a plain record R.
//
//   MORVID_PY_CLASS(VacuumOptions);          // in the header, after the struct
//
//   template <>
//   ClassDef& class_def<VacuumOptions>() {   // in the source file
//     static ClassDef& def =
//         ClassBuilder<VacuumOptions>("VacuumOptions", "Options for vacuuming a single-file database")
//             .constructor<&record_of<&VacuumOptions::shrink_wal, &VacuumOptions::min_wal_size>>(
//                 {"shrink_wal=None", "min_wal_size=None"})
//             .field<&VacuumOptions::shrink_wal>("shrink_wal", kWritable)
//             .field<&VacuumOptions::min_wal_size>("min_wal_size", kWritable)
//             .repr<&vacuum_options_repr>()
//             .done();
//     return def;
//   }
//
// Functions bound here follow call.h for their parameters and results:
//   constructor  R f(params...) or PyResult<R> f(params...), or, to make the
//                object itself (records that cannot move, for example):
//                PyObject* / PyRef / PyResult<PyRef> f(PyTypeObject* type, params...)
//                with emplace_instance<R>(type, ...)
//   method       Ret f(const R& self, params...)   shared borrow of self
//                Ret f(R& self, params...)         exclusive borrow of self
//                Ret f(PyObject* self, params...)  no borrow (the body borrows)
//   static       Ret f(params...)
//   getter       Ret f(const R&)
//   repr         std::string f(const R&)
//   len / truth  size_t f(const R&) / bool f(const R&)
//   iter         Ret f(const R&) or Ret f(PyObject* self)
//   next         std::optional<T> f(R&)             nullopt ends the iteration
//   equality     bool f(const R&, const R&)         == and != only; unhashable
// A class without constructor raises "No constructor defined for {}".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/call.h"
#include "bindings/convert.h"
#include "bindings/errors.h"
#include "bindings/instance.h"
#include "bindings/signature.h"

namespace morvid::py {

enum Access { kReadOnly, kWritable };

// The type-erased description of a class, built once and kept for the life of
// the process (the interpreter refers to its tables).
class ClassDef {
 public:
  std::string name;         // __name__ and __qualname__
  std::string spec_name;    // "builtins." + name: __module__ is "builtins"
  std::string doc;          // as handed to the interpreter (with the text signature)
  std::vector<PyType_Slot> slots;
  std::vector<PyGetSetDef> getsets;
  std::vector<PyMethodDef> methods;
  std::deque<std::string> texts;      // member docstrings, at stable addresses
  std::deque<Signature> signatures;   // at stable addresses
  vectorcallfunc vectorcall = nullptr;
  int basicsize = 0;
};

namespace detail {

struct ConstructorTag {};
struct MethodTag {};
struct StaticTag {};
struct FunctionTag {};

// The signature of one bound function, set when its class or function is built.
template <class Tag, auto Fn>
struct SignatureOf {
  static inline const Signature* value = nullptr;
};

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

// Method tables store every calling convention as PyCFunction.
template <class F>
PyCFunction as_pycfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <auto Fn, class... A>
PyObject* call_to_py(A&&... args) {
  using Ret = typename FnTraits<decltype(Fn)>::Return;
  if constexpr (std::is_void_v<Ret>) {
    Fn(std::forward<A>(args)...);
    Py_RETURN_NONE;
  } else {
    return result_to_py(Fn(std::forward<A>(args)...));
  }
}

template <class R, class Ret>
PyObject* instance_from(PyTypeObject* type, Ret&& made) {
  if constexpr (IsExpected<std::remove_cvref_t<Ret>>::value) {
    if (!made) return nullptr;
    return emplace_instance<R>(type, std::move(*made));
  } else {
    return emplace_instance<R>(type, std::forward<Ret>(made));
  }
}

// A constructor makes the record (R or PyResult<R>), or, when its first
// parameter is PyTypeObject*, makes the object of that (sub)type itself.
template <auto Fn>
constexpr bool kMakesObject =
    std::is_same_v<std::tuple_element_t<0, typename FnTraits<decltype(Fn)>::ArgList>, PyTypeObject*>;

template <class R, auto Fn>
PyObject* construct(PyTypeObject* type, const Signature& sig, PyObject* const* slots) {
  using Traits = FnTraits<decltype(Fn)>;
  if constexpr (Traits::arity > 0 && kMakesObject<Fn>) {
    return convert_and_call<typename Traits::ArgList, 1>(
        sig, slots, [&](auto&&... a) { return call_to_py<Fn>(type, std::move(a)...); });
  } else {
    return convert_and_call<typename Traits::ArgList, 0>(
        sig, slots, [&](auto&&... a) { return instance_from<R>(type, Fn(std::move(a)...)); });
  }
}

template <class R, auto Fn>
PyObject* constructor_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Signature& sig = *SignatureOf<ConstructorTag, Fn>::value;
    PyObject* slots[FnTraits<decltype(Fn)>::arity + 1];
    if (!sig.bind(args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
    return construct<R, Fn>(reinterpret_cast<PyTypeObject*>(type), sig, slots);
  });
}

// Subclasses defined in Python are called through tp_new.
template <class R, auto Fn>
PyObject* constructor_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Signature& sig = *SignatureOf<ConstructorTag, Fn>::value;
    PyObject* slots[FnTraits<decltype(Fn)>::arity + 1];
    if (!sig.bind_tuple(args, kwargs, slots)) return nullptr;
    return construct<R, Fn>(subtype, sig, slots);
  });
}

PyObject* no_constructor_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs);

template <class R, auto Fn, class... A>
PyObject* call_method(PyObject* self, A&&... args) {
  using Self = std::tuple_element_t<0, typename FnTraits<decltype(Fn)>::ArgList>;
  if constexpr (std::is_same_v<Self, PyObject*>) {
    return call_to_py<Fn>(self, std::forward<A>(args)...);
  } else if constexpr (std::is_same_v<Self, const R&>) {
    Shared<R> borrowed;
    if (!borrowed.acquire(self)) return nullptr;
    return call_to_py<Fn>(*borrowed, std::forward<A>(args)...);
  } else {
    static_assert(std::is_same_v<Self, R&>, "a method takes const R&, R& or PyObject* as its first parameter");
    Exclusive<R> borrowed;
    if (!borrowed.acquire(self)) return nullptr;
    return call_to_py<Fn>(*borrowed, std::forward<A>(args)...);
  }
}

template <class R, auto Fn>
PyObject* method_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    using Traits = FnTraits<decltype(Fn)>;
    const Signature& sig = *SignatureOf<MethodTag, Fn>::value;
    PyObject* slots[Traits::arity];
    if (!sig.bind(args, nargs, kwnames, slots)) return nullptr;
    // Arguments are converted before self is borrowed.
    return convert_and_call<typename Traits::ArgList, 1>(
        sig, slots, [&](auto&&... a) { return call_method<R, Fn>(self, std::move(a)...); });
  });
}

template <class R, auto Fn>
PyObject* method_noargs(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return call_method<R, Fn>(self); });
}

template <auto Fn, class Tag>
PyObject* static_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    using Traits = FnTraits<decltype(Fn)>;
    const Signature& sig = *SignatureOf<Tag, Fn>::value;
    PyObject* slots[Traits::arity + 1];
    if (!sig.bind(args, nargs, kwnames, slots)) return nullptr;
    return convert_and_call<typename Traits::ArgList, 0>(
        sig, slots, [&](auto&&... a) { return call_to_py<Fn>(std::move(a)...); });
  });
}

template <auto Fn>
PyObject* static_noargs(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return call_to_py<Fn>(); });
}

template <class R, auto Member>
PyObject* field_get(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Shared<R> borrowed;  // the descriptor has checked the class
    if (!borrowed.acquire_unchecked(self)) return nullptr;
    using T = typename MemberTraits<decltype(Member)>::Type;
    return Converter<T>::to_py((*borrowed).*Member);
  });
}

int refuse_delete();

template <class R, auto Member>
int field_set(PyObject* self, PyObject* value, void* name) {
  return guarded<int>(-1, [&]() -> int {
    if (!value) return refuse_delete();
    using T = typename MemberTraits<decltype(Member)>::Type;
    T converted{};
    if (!Converter<T>::from_py(value, converted)) {
      rewrap_argument_error(static_cast<const char*>(name));
      return -1;
    }
    Exclusive<R> borrowed;
    if (!borrowed.acquire_unchecked(self)) return -1;
    (*borrowed).*Member = std::move(converted);
    return 0;
  });
}

template <class R, auto Fn>
PyObject* getter_get(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Shared<R> borrowed;
    if (!borrowed.acquire_unchecked(self)) return nullptr;
    return call_to_py<Fn>(*borrowed);
  });
}

template <class R, auto Fn>
PyObject* repr_slot(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Shared<R> borrowed;
    if (!borrowed.acquire(self)) return nullptr;
    return call_to_py<Fn>(*borrowed);
  });
}

template <class R, auto Fn>
Py_ssize_t len_slot(PyObject* self) {
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    Shared<R> borrowed;
    if (!borrowed.acquire(self)) return -1;
    return static_cast<Py_ssize_t>(Fn(*borrowed));
  });
}

template <class R, auto Fn>
int bool_slot(PyObject* self) {
  return guarded<int>(-1, [&]() -> int {
    Shared<R> borrowed;
    if (!borrowed.acquire(self)) return -1;
    return Fn(*borrowed) ? 1 : 0;
  });
}

template <class R, auto Fn>
PyObject* iter_slot(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    using Self = std::tuple_element_t<0, typename FnTraits<decltype(Fn)>::ArgList>;
    if constexpr (std::is_same_v<Self, PyObject*>) {
      return call_to_py<Fn>(self);
    } else {
      Shared<R> borrowed;
      if (!borrowed.acquire(self)) return nullptr;
      return call_to_py<Fn>(*borrowed);
    }
  });
}

template <class R, auto Fn>
PyObject* next_slot(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Exclusive<R> borrowed;
    if (!borrowed.acquire(self)) return nullptr;
    auto item = Fn(*borrowed);
    if (!item) return nullptr;  // no exception set: the iteration ends
    return result_to_py(std::move(*item));
  });
}

template <class R, auto Fn>
PyObject* richcompare_slot(PyObject* a, PyObject* b, int op) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (op == Py_NE) {
      PyRef equal = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
      if (!equal) return nullptr;
      const int truth = PyObject_IsTrue(equal.get());
      if (truth < 0) return nullptr;
      return Py_NewRef(truth ? Py_False : Py_True);
    }
    PyTypeObject* type = type_object<R>();
    if (op != Py_EQ || !PyObject_TypeCheck(a, type) || !PyObject_TypeCheck(b, type)) {
      Py_RETURN_NOTIMPLEMENTED;
    }
    Shared<R> left;
    Shared<R> right;
    if (!left.acquire_unchecked(a) || !right.acquire_unchecked(b)) return nullptr;
    return Py_NewRef(Fn(*left, *right) ? Py_True : Py_False);
  });
}

}  // namespace detail

// A constructor that takes the given fields as its parameters, in order:
//   .constructor<&record_of<&ImportResult::node_count, &ImportResult::edge_count>>(...)
// Optional fields give parameters with the default None.
template <auto First, auto... Rest>
typename detail::MemberTraits<decltype(First)>::Class record_of(
    typename detail::MemberTraits<decltype(First)>::Type first,
    typename detail::MemberTraits<decltype(Rest)>::Type... rest) {
  typename detail::MemberTraits<decltype(First)>::Class record{};
  record.*First = std::move(first);
  ((record.*Rest = std::move(rest)), ...);
  return record;
}

template <class R>
class ClassBuilder {
 public:
  ClassBuilder(const char* name, const char* description) : def_(new ClassDef), description_(description) {
    def_->name = name;
    def_->spec_name = std::string("builtins.") + name;
    def_->basicsize = static_cast<int>(sizeof(Instance<R>));
    slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<R>));
  }

  template <auto Fn>
  ClassBuilder& constructor(std::initializer_list<const char*> params) {
    using Traits = FnTraits<decltype(Fn)>;
    const Signature& sig = def_->signatures.emplace_back(def_->name + ".__new__()", params);
    if constexpr (Traits::arity > 0 && detail::kMakesObject<Fn>) {
      check_signature<typename Traits::ArgList, 1>(sig);
    } else {
      check_signature<typename Traits::ArgList, 0>(sig);
    }
    detail::SignatureOf<detail::ConstructorTag, Fn>::value = &sig;
    text_signature_ = sig.text_signature(false);
    def_->vectorcall = &detail::constructor_vectorcall<R, Fn>;
    new_slot_ = reinterpret_cast<void*>(&detail::constructor_new<R, Fn>);
    return *this;
  }

  // An attribute backed by a record field; writable ones get the setter.
  template <auto Member>
  ClassBuilder& field(const char* name, Access access = kReadOnly, const char* doc = nullptr) {
    def_->getsets.push_back({name, &detail::field_get<R, Member>,
                             access == kWritable ? &detail::field_set<R, Member> : nullptr, doc,
                             const_cast<char*>(name)});
    return *this;
  }

  // A read-only attribute computed from the record.
  template <auto Fn>
  ClassBuilder& getter(const char* name, const char* doc = nullptr) {
    def_->getsets.push_back({name, &detail::getter_get<R, Fn>, nullptr, doc, nullptr});
    return *this;
  }

  template <auto Fn>
  ClassBuilder& method(const char* name, std::initializer_list<const char*> params, const char* doc = nullptr) {
    using Traits = FnTraits<decltype(Fn)>;
    const Signature& sig = def_->signatures.emplace_back(def_->name + "." + name + "()", params);
    check_signature<typename Traits::ArgList, 1>(sig);
    detail::SignatureOf<detail::MethodTag, Fn>::value = &sig;
    const char* text = member_doc(name, sig.text_signature(true), doc);
    if constexpr (Traits::arity == 1) {
      def_->methods.push_back({name, detail::as_pycfunction(&detail::method_noargs<R, Fn>), METH_NOARGS, text});
    } else {
      def_->methods.push_back({name, detail::as_pycfunction(&detail::method_fastcall<R, Fn>),
                               METH_FASTCALL | METH_KEYWORDS, text});
    }
    return *this;
  }

  template <auto Fn>
  ClassBuilder& static_method(const char* name, std::initializer_list<const char*> params,
                              const char* doc = nullptr) {
    using Traits = FnTraits<decltype(Fn)>;
    const Signature& sig = def_->signatures.emplace_back(def_->name + "." + name + "()", params);
    check_signature<typename Traits::ArgList, 0>(sig);
    detail::SignatureOf<detail::StaticTag, Fn>::value = &sig;
    const char* text = member_doc(name, sig.text_signature(false), doc);
    if constexpr (Traits::arity == 0) {
      def_->methods.push_back(
          {name, detail::as_pycfunction(&detail::static_noargs<Fn>), METH_NOARGS | METH_STATIC, text});
    } else {
      def_->methods.push_back({name, detail::as_pycfunction(&detail::static_fastcall<Fn, detail::StaticTag>),
                               METH_FASTCALL | METH_KEYWORDS | METH_STATIC, text});
    }
    return *this;
  }

  template <auto Fn>
  ClassBuilder& repr() {
    return slot(Py_tp_repr, reinterpret_cast<void*>(&detail::repr_slot<R, Fn>));
  }
  template <auto Fn>
  ClassBuilder& len() {
    slot(Py_mp_length, reinterpret_cast<void*>(&detail::len_slot<R, Fn>));
    return slot(Py_sq_length, reinterpret_cast<void*>(&detail::len_slot<R, Fn>));
  }
  template <auto Fn>
  ClassBuilder& truth() {
    return slot(Py_nb_bool, reinterpret_cast<void*>(&detail::bool_slot<R, Fn>));
  }
  template <auto Fn>
  ClassBuilder& iter() {
    return slot(Py_tp_iter, reinterpret_cast<void*>(&detail::iter_slot<R, Fn>));
  }
  // An iterator: __iter__ returns the object itself, __next__ calls Fn.
  template <auto Fn>
  ClassBuilder& next() {
    slot(Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter));
    return slot(Py_tp_iternext, reinterpret_cast<void*>(&detail::next_slot<R, Fn>));
  }
  template <auto Fn>
  ClassBuilder& equality() {
    slot(Py_tp_richcompare, reinterpret_cast<void*>(&detail::richcompare_slot<R, Fn>));
    return slot(Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented));
  }

  // Finishes the description; it lives for the rest of the process.
  ClassDef& done() {
    ClassDef& def = *def_;
    def.doc = text_signature_.empty() ? description_ : def.name + text_signature_ + "\n--\n\n" + description_;
    slot(Py_tp_new, new_slot_ ? new_slot_ : reinterpret_cast<void*>(&detail::no_constructor_new));
    return *def_.release();
  }

 private:
  ClassBuilder& slot(int id, void* fn) {
    def_->slots.push_back({id, fn});
    return *this;
  }

  const char* member_doc(const char* name, const std::string& text_signature, const char* doc) {
    std::string text = std::string(name) + text_signature + "\n--\n\n";
    if (doc) text += doc;
    return def_->texts.emplace_back(std::move(text)).c_str();
  }

  std::unique_ptr<ClassDef> def_;
  std::string description_;
  std::string text_signature_;
  void* new_slot_ = nullptr;
};

}  // namespace morvid::py
