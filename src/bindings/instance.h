// Instances of the module's classes: the object layout, the borrow counter
// with its shared and exclusive borrows, the type-object lookup and object
// creation from a record.
//
// Every class of the module wraps one plain record R. Its Python objects are
// Instance<R>: the interpreter's header, the record, and a borrow counter
// (0 free, n > 0 shared borrows, -1 the exclusive borrow).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "bindings/errors.h"
#include "bindings/py_ref.h"

namespace morvid::py {

template <class R>
struct Instance {
  PyObject_HEAD
  R record;
  std::atomic<intptr_t> borrow;
};

class ClassDef;

// The description of R's Python class; specialised in the class's source file
// (declared by MORVID_PY_CLASS in its header).
template <class R>
ClassDef& class_def();

template <class R>
struct IsPyClass : std::false_type {};

template <class R>
concept PyClassRecord = IsPyClass<R>::value;

// Declares that record R has a Python class. Use in namespace morvid::py.
#define MORVID_PY_CLASS(R)                            \
  template <>                                         \
  struct IsPyClass<R> : std::true_type {};           \
  template <>                                         \
  ClassDef& class_def<R>()

// Builds the type object from a class description: a new reference, or null
// with the exception set.
PyTypeObject* create_type(ClassDef& def);
const char* class_name(const ClassDef& def);
// Prints the pending exception on standard error and throws the internal
// failure "failed to create type object for {name}".
[[noreturn]] void type_object_failure(const char* name);

template <class R>
inline PyTypeObject* g_type_object = nullptr;  // one per class and process, never released

// The class's type object, created on first use; null with the exception set
// when it cannot be created (the module registration reports that failure).
template <class R>
PyTypeObject* try_type_object() {
  PyTypeObject* type = g_type_object<R>;
  if (type) return type;
  type = guarded<PyTypeObject*>(nullptr, [] { return create_type(class_def<R>()); });
  g_type_object<R> = type;
  return type;
}

// The class's type object; an internal failure when it cannot be created.
template <class R>
PyTypeObject* type_object() {
  PyTypeObject* type = g_type_object<R>;
  if (type) [[likely]] return type;
  type = try_type_object<R>();
  if (!type) type_object_failure(class_name(class_def<R>()));
  return type;
}

template <class R>
Instance<R>* instance_cast(PyObject* obj) {
  return reinterpret_cast<Instance<R>*>(obj);
}

// Allocates an object of `type` (R's class or a subclass) and constructs its
// record in place from `args`. Null with the exception set when the
// interpreter cannot allocate.
template <class R, class... Args>
PyObject* emplace_instance(PyTypeObject* type, Args&&... args) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  Instance<R>* inst = instance_cast<R>(obj);
  try {
    new (&inst->record) R(std::forward<Args>(args)...);
  } catch (...) {
    // No record to release: free the bare object, then let the call fail.
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(obj);
    type->tp_free(obj);
    Py_DECREF(type);
    throw;
  }
  new (&inst->borrow) std::atomic<intptr_t>(0);
  return obj;
}

// Object creation: a new object of R's class holding `record`.
template <PyClassRecord R>
PyRef into_py(R record) {
  return PyRef::steal(emplace_instance<R>(type_object<R>(), std::move(record)));
}

template <class R>
void dealloc_instance(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  instance_cast<R>(obj)->record.~R();
  type->tp_free(obj);
  Py_DECREF(type);
}

// One borrow of a record's counter, given back when the guard ends.
class BorrowGuard {
 public:
  BorrowGuard() noexcept = default;
  BorrowGuard(BorrowGuard&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), exclusive_(other.exclusive_) {}
  BorrowGuard& operator=(BorrowGuard&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::exchange(other.counter_, nullptr);
      exclusive_ = other.exclusive_;
    }
    return *this;
  }
  ~BorrowGuard() { release(); }

  // RuntimeError "Already mutably borrowed" when the exclusive borrow is held.
  bool acquire_shared(std::atomic<intptr_t>& counter) noexcept {
    intptr_t current = counter.load(std::memory_order_relaxed);
    do {
      if (current < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
    } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
    counter_ = &counter;
    exclusive_ = false;
    return true;
  }

  // RuntimeError "Already borrowed: ..." when any borrow is held. A call
  // holds its borrow while it waits with the interpreter lock let go (for a
  // FIFO's other end, say), so the holder is another thread's call on the
  // same object, whose end is what to wait for; `what` names the class.
  bool acquire_exclusive(std::atomic<intptr_t>& counter, const char* what) noexcept {
    intptr_t expected = 0;
    if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
      PyErr_Format(PyExc_RuntimeError,
                   "Already borrowed: this %s object is in use by a call still running in another thread; "
                   "call again once that call has returned",
                   what);
      return false;
    }
    counter_ = &counter;
    exclusive_ = true;
    return true;
  }

  void release() noexcept {
    if (!counter_) return;
    if (exclusive_) {
      counter_->store(0, std::memory_order_release);
    } else {
      counter_->fetch_sub(1, std::memory_order_release);
    }
    counter_ = nullptr;
  }

 private:
  std::atomic<intptr_t>* counter_ = nullptr;
  bool exclusive_ = false;
};

// Whether `obj` is of R's class; if not, raises the type mismatch naming it.
template <class R>
bool is_instance_of(PyObject* obj) {
  if (PyObject_TypeCheck(obj, type_object<R>())) return true;
  raise_type_mismatch(obj, class_name(class_def<R>()));
  return false;
}

// The shared borrow of an object's record, for reading.
template <class R>
class Shared {
 public:
  Shared() noexcept = default;

  // Checks that `obj` is of R's class (else the type mismatch naming the
  // class) and takes the shared borrow.
  bool acquire(PyObject* obj) { return is_instance_of<R>(obj) && acquire_unchecked(obj); }
  // For callers that know the object's class already.
  bool acquire_unchecked(PyObject* obj) noexcept {
    if (!guard_.acquire_shared(instance_cast<R>(obj)->borrow)) return false;
    obj_ = obj;
    return true;
  }

  const R& operator*() const noexcept { return instance_cast<R>(obj_)->record; }
  const R* operator->() const noexcept { return &instance_cast<R>(obj_)->record; }
  PyObject* object() const noexcept { return obj_; }

 private:
  PyObject* obj_ = nullptr;
  BorrowGuard guard_;
};

// The exclusive borrow of an object's record, for changing it.
template <class R>
class Exclusive {
 public:
  Exclusive() noexcept = default;

  bool acquire(PyObject* obj) { return is_instance_of<R>(obj) && acquire_unchecked(obj); }
  bool acquire_unchecked(PyObject* obj) noexcept {
    if (!guard_.acquire_exclusive(instance_cast<R>(obj)->borrow, class_name(class_def<R>()))) return false;
    obj_ = obj;
    return true;
  }

  R& operator*() const noexcept { return instance_cast<R>(obj_)->record; }
  R* operator->() const noexcept { return &instance_cast<R>(obj_)->record; }
  PyObject* object() const noexcept { return obj_; }

 private:
  PyObject* obj_ = nullptr;
  BorrowGuard guard_;
};

}  // namespace morvid::py
