/*
 * Ties GObject reference counts and GError memory to C++ scopes. Copying a GObjectPtr adds a
 * reference, moving passes it on, and destruction drops it; a GErrorPtr can be neither copied nor
 * moved.
 */
#pragma once

// Owning pointers for GObject instances and GError.

#include <glib-object.h>

#include <utility>

namespace harbright {

template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over one reference.
  explicit GObjectPtr(T* object) : _object(object) {}
  GObjectPtr(const GObjectPtr& other) : _object(other._object) {
    if (_object) g_object_ref(_object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
  // The by-value parameter has already copied or moved the source; after the swap it releases the
  // old object, which also covers self-assignment.
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(_object, other._object);
    return *this;
  }
  ~GObjectPtr() {
    if (_object) g_object_unref(_object);
  }

  // For a borrowed pointer: adds the reference that the constructor would otherwise take from its
  // owner.
  static GObjectPtr ref(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }

  T* get() const { return _object; }
  T* operator->() const { return _object; }
  explicit operator bool() const { return _object != nullptr; }
  void reset() { GObjectPtr().swapWith(*this); }

 private:
  void swapWith(GObjectPtr& other) noexcept { std::swap(_object, other._object); }
  T* _object = nullptr;
};

class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (_error) g_error_free(_error);
  }
  // For a GLib call's error argument, which must point to null on entry, so use a fresh GErrorPtr
  // per call.
  GError** out() { return &_error; }
  GError* get() const { return _error; }
  GError* operator->() const { return _error; }
  explicit operator bool() const { return _error != nullptr; }
  const char* message() const { return _error ? _error->message : ""; }

 private:
  GError* _error = nullptr;
};

}  // namespace harbright
