// Declaring a module function:
//
//   PyObject* open_database(std::string_view path, std::optional<OpenOptions> options);
//   function<&open_database>("open_database", {"path", "options=None"})
//
// Parameters and results follow call.h. A function without parameters refuses
// any argument with the interpreter's own TypeError. The docstring carries
// the text signature ("name(params)\n--\n\n" and the description, if any).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>

#include "bindings/class_builder.h"

namespace morvid::py {

namespace detail {

struct FunctionEntry {
  Signature signature;
  std::string doc;
  PyMethodDef def;
};

}  // namespace detail

// The method definition of a module function, built on the first call and
// kept for the life of the process; the module registration turns it into a
// function object.
template <auto Fn>
PyMethodDef& function(const char* name, std::initializer_list<const char*> params,
                      const char* description = nullptr) {
  static detail::FunctionEntry* entry = [&] {
    using Traits = FnTraits<decltype(Fn)>;
    auto* made = new detail::FunctionEntry{Signature(std::string(name) + "()", params), {}, {}};
    check_signature<typename Traits::ArgList, 0>(made->signature);
    detail::SignatureOf<detail::FunctionTag, Fn>::value = &made->signature;
    made->doc = std::string(name) + made->signature.text_signature(false) + "\n--\n\n";
    if (description) made->doc += description;
    if constexpr (Traits::arity == 0) {
      made->def = {name, detail::as_pycfunction(&detail::static_noargs<Fn>), METH_NOARGS, made->doc.c_str()};
    } else {
      made->def = {name, detail::as_pycfunction(&detail::static_fastcall<Fn, detail::FunctionTag>),
                   METH_FASTCALL | METH_KEYWORDS, made->doc.c_str()};
    }
    return made;
  }();
  return entry->def;
}

}  // namespace morvid::py
