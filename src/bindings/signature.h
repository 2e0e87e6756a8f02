// Signature: the parameter list of a function, method or constructor, and
// the binding of a call's positional and keyword arguments to it.
//
// Parameters are declared as texts "name" (required) or "name=default"
// (optional; the default text is what the text signature shows). Required
// parameters come first; every parameter can be given by position or by
// keyword.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace morvid::py {

class Signature {
 public:
  // `full_name` is how argument-list errors name the callable: "f()" for a
  // module function, "Class.method()" or "Class.__new__()" otherwise.
  Signature(std::string full_name, std::initializer_list<const char*> params);

  size_t size() const { return names_.size(); }
  size_t required() const { return required_; }
  const char* name(size_t i) const { return names_[i].c_str(); }
  bool has_default(size_t i) const { return i >= required_; }
  const std::string& full_name() const { return full_name_; }

  // "(a, b=None)", or "($self, a, b=None)" for a method of an instance.
  std::string text_signature(bool with_self) const;

  // Fills slots[0..size()) with borrowed references to the arguments (null
  // for a parameter not given) from a fast call's arguments. On an
  // argument-list error sets TypeError and returns false.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const;
  // The same from an argument tuple and an optional keyword dictionary.
  bool bind_tuple(PyObject* args, PyObject* kwargs, PyObject** slots) const;

 private:
  bool ensure_interned() const;
  bool place_keyword(PyObject* key, PyObject* value, PyObject** slots) const;
  bool check_positional_count(Py_ssize_t nargs) const;
  bool check_required(PyObject* const* slots) const;

  std::string full_name_;
  std::vector<std::string> names_;
  size_t required_ = 0;
  std::string text_signature_;
  // Interned parameter names, made on the first call; keyword names are
  // compared to them by identity first.
  mutable std::vector<PyObject*> interned_;
};

}  // namespace morvid::py
