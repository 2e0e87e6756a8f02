/*
 * Parses the declared parameter texts into names, a required count and a text signature, then
 * binds call arguments into a slot array indexed by parameter. Both bind paths first reject
 * surplus positionals and copy the positionals into the leading slots. They then place each
 * keyword by matching its name against interned parameter names, and finally report missing
 * required parameters. Every argument-list error raises TypeError and returns false.
 */
#include "bindings/signature.h"

#include <cstring>

#include "bindings/errors.h"
#include "bindings/repr_text.h"

namespace morvid::py {

Signature::Signature(std::string full_name, std::initializer_list<const char*> params)
    : full_name_(std::move(full_name)) {
  bool seen_default = false;
  text_signature_ = "(";
  for (const char* param : params) {
    // For "b=None" the name is the text before '=', while the whole text, default included, goes
    // into the text signature.
    const char* eq = std::strchr(param, '=');
    if (eq) {
      seen_default = true;
      names_.emplace_back(param, eq);
    } else {
      // Required parameters must form a prefix, which is what lets has_default treat every index
      // at or past required_ as optional.
      if (seen_default) internal_failure("required parameter after an optional one in " + full_name_);
      names_.emplace_back(param);
      ++required_;
    }
    if (text_signature_.size() > 1) text_signature_ += ", ";
    text_signature_ += param;
  }
  text_signature_ += ')';
}

std::string Signature::text_signature(bool with_self) const {
  if (!with_self) return text_signature_;
  // Example: "(a, b=None)" loses its '(' and becomes "($self, a, b=None)".
  return names_.empty() ? "($self)" : "($self, " + text_signature_.substr(1);
}

bool Signature::ensure_interned() const {
  // The vector is only ever assigned whole, so equal sizes mean interning is done. On a failed
  // intern, the strings made so far are released and nothing is kept, so a later call tries again.
  if (interned_.size() == names_.size()) return true;
  std::vector<PyObject*> made;
  made.reserve(names_.size());
  for (const auto& name : names_) {
    PyObject* s = PyUnicode_InternFromString(name.c_str());
    if (!s) {
      for (PyObject* m : made) Py_DECREF(m);
      return false;
    }
    made.push_back(s);
  }
  interned_ = std::move(made);  // kept for the life of the process
  return true;
}

bool Signature::check_positional_count(Py_ssize_t nargs) const {
  if (static_cast<size_t>(nargs) <= names_.size()) return true;
  const char* verb = nargs == 1 ? "was" : "were";
  std::string message;
  if (required_ == names_.size()) {
    message = fill("{} takes {} positional arguments but {} {} given", full_name_, plain(names_.size()),
                   plain(nargs), verb);
  } else {
    message = fill("{} takes from {} to {} positional arguments but {} {} given", full_name_, plain(required_),
                   plain(names_.size()), plain(nargs), verb);
  }
  raise_error(PyExc_TypeError, message);
  return false;
}

bool Signature::place_keyword(PyObject* key, PyObject* value, PyObject** slots) const {
  const size_t n = interned_.size();
  size_t index = n;
  for (size_t i = 0; i < n; ++i) {
    // Keyword names that are the very same interned string objects match by pointer, with no
    // string comparison.
    if (interned_[i] == key) {
      index = i;
      break;
    }
  }
  // This is the fallback for equal but non-interned strings; non-str keys skip it and are reported
  // as unexpected.
  if (index == n && PyUnicode_Check(key)) {
    for (size_t i = 0; i < n; ++i) {
      if (PyUnicode_Compare(key, interned_[i]) == 0) {
        index = i;
        break;
      }
    }
  }
  if (index == n) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", full_name_.c_str(), key);
    return false;
  }
  // A filled slot came from a positional argument or from an earlier keyword for the same name.
  if (slots[index]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full_name_.c_str(),
                 names_[index].c_str());
    return false;
  }
  slots[index] = value;
  return true;
}

bool Signature::check_required(PyObject* const* slots) const {
  size_t missing = 0;
  for (size_t i = 0; i < required_; ++i) missing += slots[i] == nullptr;
  if (missing == 0) return true;
  std::string names;
  size_t listed = 0;
  for (size_t i = 0; i < required_; ++i) {
    if (slots[i]) continue;
    ++listed;
    // Example: missing a, b and c lists "'a', 'b', and 'c'", while two missing give "'a' and 'b'".
    if (listed > 1) {
      if (missing == 2) {
        names += " and ";
      } else {
        names += listed == missing ? ", and " : ", ";
      }
    }
    names += '\'';
    names += names_[i];
    names += '\'';
  }
  raise_error(PyExc_TypeError, fill("{} missing {} required positional {}: {}", full_name_, plain(missing),
                                    missing == 1 ? "argument" : "arguments", names));
  return false;
}

bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const {
  if (!check_positional_count(nargs)) return false;
  const size_t n = names_.size();
  for (size_t i = 0; i < n; ++i) slots[i] = i < static_cast<size_t>(nargs) ? args[i] : nullptr;
  if (kwnames) {
    if (!ensure_interned()) return false;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the fast call convention, the keyword values follow the nargs positional values in
      // args.
      if (!place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    }
  }
  // When every required parameter came by position, no slot can be missing, so the check is
  // skipped.
  if (static_cast<size_t>(nargs) >= required_) return true;
  return check_required(slots);
}

bool Signature::bind_tuple(PyObject* args, PyObject* kwargs, PyObject** slots) const {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!check_positional_count(nargs)) return false;
  const size_t n = names_.size();
  for (size_t i = 0; i < n; ++i) slots[i] = i < static_cast<size_t>(nargs) ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    if (!ensure_interned()) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value, slots)) return false;
    }
  }
  return check_required(slots);
}

}  // namespace morvid::py
