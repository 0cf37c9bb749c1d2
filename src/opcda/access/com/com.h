// Owning handles for BSTR, VARIANT, SAFEARRAY and COM interfaces, and late-bound calls by
// dispatch name. Windows only; nothing here may throw.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "opcda/access/error_text.h"
#include "utils/error.h"

namespace opcda::access::com {

// UTF-8 <-> UTF-16.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A failed COM call: its code and the best description to be had (never empty).
struct Failure {
  HRESULT code = E_FAIL;
  std::string description;
  // The description came with the failure (the callee's exception), rather than from a table.
  bool fromCallee = false;
  // "0x80004005 Unspecified error"
  std::string Text() const;
};

// The system's message table's text of a code; empty when it has none.
std::string SystemText(HRESULT hr);
// The failure for a bare HRESULT, described as ErrorText (opcda/access/error_text.h) does:
// the server's own text when `server` gives one, then ours for OPC DA codes, then the system's.
Failure FailureOf(HRESULT hr, const CodeLookup& server = {});
inline std::string HresultText(HRESULT hr) { return FailureOf(hr).Text(); }

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8);
  explicit Bstr(std::wstring_view utf16);
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    if (this != &o) {
      SysFreeString(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }

  // Takes ownership of a string allocated by the system.
  static Bstr Attach(BSTR s) {
    Bstr b;
    b.s_ = s;
    return b;
  }
  BSTR Detach() noexcept { return std::exchange(s_, nullptr); }
  BSTR get() const noexcept { return s_; }
  // True when allocation failed for a non-empty source.
  bool empty() const noexcept { return s_ == nullptr; }
  std::string Utf8() const;

 private:
  BSTR s_ = nullptr;
};

// Text of a BSTR that someone else owns; a null BSTR reads as empty.
std::string BstrText(BSTR s);

class Variant {
 public:
  Variant() noexcept { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant& o) {
    VariantInit(&v_);
    VariantCopy(&v_, const_cast<VARIANT*>(&o.v_));
  }
  Variant& operator=(const Variant& o) {
    if (this != &o) {
      VariantClear(&v_);
      VariantCopy(&v_, const_cast<VARIANT*>(&o.v_));
    }
    return *this;
  }
  Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      VariantClear(&v_);
      v_ = o.v_;
      VariantInit(&o.v_);
    }
    return *this;
  }

  // Takes ownership of the contents of v and leaves v empty.
  static Variant Attach(VARIANT& v) noexcept {
    Variant r;
    r.v_ = v;
    VariantInit(&v);
    return r;
  }
  static Variant Int(LONG x) noexcept {
    Variant r;
    r.v_.vt = VT_I4;
    r.v_.lVal = x;
    return r;
  }
  static Variant Short(SHORT x) noexcept {
    Variant r;
    r.v_.vt = VT_I2;
    r.v_.iVal = x;
    return r;
  }
  // VT_BSTR; VT_EMPTY when the string cannot be allocated.
  static Variant Text(std::string_view utf8);
  static Variant Text(std::wstring_view utf16);
  // VT_BYREF | VT_VARIANT pointing at target, for [out] arguments.
  static Variant RefTo(Variant& target) noexcept {
    Variant r;
    r.v_.vt = VT_BYREF | VT_VARIANT;
    r.v_.pvarVal = &target.v_;
    return r;
  }
  // VT_BYREF | VT_ARRAY | elem pointing at *target, for SAFEARRAY(elem)* parameters, in or out.
  static Variant RefToArray(VARTYPE elem, SAFEARRAY** target) noexcept {
    Variant r;
    r.v_.vt = static_cast<VARTYPE>(VT_BYREF | VT_ARRAY | elem);
    r.v_.pparray = target;
    return r;
  }

  VARIANT* get() noexcept { return &v_; }
  const VARIANT* get() const noexcept { return &v_; }
  const VARIANT& operator*() const noexcept { return v_; }
  VARTYPE vt() const noexcept { return v_.vt; }
  // Clears the current value and hands out the storage for an output.
  VARIANT* Receive() noexcept {
    VariantClear(&v_);
    return &v_;
  }
  VARIANT Detach() noexcept {
    VARIANT r = v_;
    VariantInit(&v_);
    return r;
  }

 private:
  VARIANT v_;
};

// Elements of a one-dimensional array, from its lower bound; 0 for none.
inline std::size_t ArraySize(SAFEARRAY* a) noexcept {
  LONG lo = 0, hi = -1;
  if (a == nullptr || SafeArrayGetDim(a) != 1 || FAILED(SafeArrayGetLBound(a, 1, &lo)) ||
      FAILED(SafeArrayGetUBound(a, 1, &hi)) || hi < lo) {
    return 0;
  }
  return static_cast<std::size_t>(hi - lo + 1);
}

class SafeArray {
 public:
  SafeArray() = default;
  explicit SafeArray(SAFEARRAY* a) noexcept : a_(a) {}
  ~SafeArray() {
    if (a_ != nullptr) SafeArrayDestroy(a_);
  }
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;
  SafeArray(SafeArray&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  SafeArray& operator=(SafeArray&& o) noexcept {
    if (this != &o) {
      if (a_ != nullptr) SafeArrayDestroy(a_);
      a_ = std::exchange(o.a_, nullptr);
    }
    return *this;
  }
  // A one-dimensional array of n elements of kind vt, numbered from 1 as the automation
  // interface numbers them; empty when it cannot be allocated.
  static SafeArray Vector(VARTYPE vt, std::size_t n) noexcept {
    SAFEARRAYBOUND b{static_cast<ULONG>(n), 1};
    return SafeArray(SafeArrayCreate(vt, 1, &b));
  }

  SAFEARRAY* get() const noexcept { return a_; }
  SAFEARRAY* Detach() noexcept { return std::exchange(a_, nullptr); }
  // Storage for an out-array; destroys what was held.
  SAFEARRAY** Receive() noexcept {
    if (a_ != nullptr) SafeArrayDestroy(a_);
    a_ = nullptr;
    return &a_;
  }
  // Elements of a one-dimensional array, from its lower bound; 0 for none.
  std::size_t Size() const noexcept { return ArraySize(a_); }

 private:
  SAFEARRAY* a_ = nullptr;
};

// The array a VARIANT holds, by value, by reference or in a VARIANT it refers to; null when
// it holds none.
inline SAFEARRAY* ArrayOf(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT)) return v.pvarVal != nullptr ? ArrayOf(*v.pvarVal) : nullptr;
  if ((v.vt & VT_ARRAY) == 0) return nullptr;
  if ((v.vt & VT_BYREF) == 0) return v.parray;
  return v.pparray != nullptr ? *v.pparray : nullptr;
}
inline SAFEARRAY* ArrayOf(const Variant& v) { return ArrayOf(*v); }

// The elements of a one-dimensional array, locked in place for the life of the view, so that
// large results are read without a copy per element.
class ArrayView {
 public:
  explicit ArrayView(SAFEARRAY* a) {
    LONG lo = 0, hi = -1;
    void* data = nullptr;
    if (a == nullptr || SafeArrayGetDim(a) != 1 || FAILED(SafeArrayGetVartype(a, &vt_)) ||
        FAILED(SafeArrayGetLBound(a, 1, &lo)) || FAILED(SafeArrayGetUBound(a, 1, &hi)) ||
        FAILED(SafeArrayAccessData(a, &data))) {
      return;
    }
    a_ = a;
    data_ = static_cast<const unsigned char*>(data);
    elem_ = SafeArrayGetElemsize(a);
    size_ = hi >= lo ? static_cast<std::size_t>(hi - lo + 1) : 0;
  }
  ~ArrayView() {
    if (a_ != nullptr) SafeArrayUnaccessData(a_);
  }
  ArrayView(const ArrayView&) = delete;
  ArrayView& operator=(const ArrayView&) = delete;

  std::size_t size() const { return size_; }
  // Element i as a VARIANT that borrows the array's contents (never to be cleared); empty
  // past the end or for element kinds a VARIANT cannot hold by value.
  VARIANT At(std::size_t i) const {
    VARIANT v;
    VariantInit(&v);
    if (i >= size_) return v;
    if (vt_ == VT_VARIANT) return reinterpret_cast<const VARIANT*>(data_)[i];
    if (elem_ > sizeof v.llVal) return v;
    std::memcpy(&v.llVal, data_ + i * elem_, elem_);
    v.vt = vt_;
    return v;
  }

 private:
  SAFEARRAY* a_ = nullptr;
  const unsigned char* data_ = nullptr;
  UINT elem_ = 0;
  VARTYPE vt_ = VT_EMPTY;
  std::size_t size_ = 0;
};

// Element i (from 0) of a one-dimensional array as a VARIANT of its own (a copy); empty when
// there is none. ArrayView reads large arrays without the copies.
inline Variant ElementAt(SAFEARRAY* a, std::size_t i) {
  Variant out;
  VARTYPE vt = VT_EMPTY;
  LONG lo = 0;
  if (i >= ArraySize(a) || FAILED(SafeArrayGetVartype(a, &vt)) ||
      FAILED(SafeArrayGetLBound(a, 1, &lo))) {
    return out;
  }
  LONG at = lo + static_cast<LONG>(i);
  VARIANT* v = out.Receive();
  if (vt == VT_VARIANT) {
    if (FAILED(SafeArrayGetElement(a, &at, v))) VariantInit(v);
    return out;
  }
  // Scalars (and BSTRs, copied) go straight into the union.
  if (SUCCEEDED(SafeArrayGetElement(a, &at, &v->llVal))) v->vt = vt;
  return out;
}

// After a call, an in/out array may have been replaced by the marshaller: own what is there.
inline void Adopt(SafeArray& owner, SAFEARRAY* now) {
  if (now != owner.get()) {
    owner.Detach();
    owner = SafeArray(now);
  }
}

// Owns what a server hands out with CoTaskMemAlloc: frees the block, whatever way the caller
// leaves.
template <class T>
class TaskMem {
 public:
  TaskMem() = default;
  ~TaskMem() { CoTaskMemFree(p_); }
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  T** Receive() noexcept {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Adds a reference of its own.
  explicit ComPtr(T* p) noexcept : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
  ComPtr& operator=(const ComPtr& o) noexcept {
    if (this != &o) {
      if (o.p_ != nullptr) o.p_->AddRef();
      Reset();
      p_ = o.p_;
    }
    return *this;
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }

  // Takes over a reference the caller already holds.
  static ComPtr Attach(T* p) noexcept {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Storage for an out-pointer; releases what was held.
  T** Receive() noexcept {
    Reset();
    return &p_;
  }
  void** ReceiveVoid() noexcept { return reinterpret_cast<void**>(Receive()); }

 private:
  T* p_ = nullptr;
};

using Dispatch = ComPtr<IDispatch>;

// Late-bound calls. Arguments are given in their natural order (first parameter first);
// the callee never takes ownership of them. Failures carry the COM code and description.
std::optional<Failure> InvokeRaw(IDispatch* obj, const wchar_t* name, WORD flags,
                                 std::span<Variant> args, Variant& result);
utils::Result<Variant> Invoke(IDispatch* obj, const wchar_t* name, WORD flags,
                              std::span<Variant> args);
inline utils::Result<Variant> CallMethod(IDispatch* obj, const wchar_t* name,
                                         std::span<Variant> args = {}) {
  return Invoke(obj, name, DISPATCH_METHOD, args);
}
inline utils::Result<Variant> GetProperty(IDispatch* obj, const wchar_t* name) {
  return Invoke(obj, name, DISPATCH_PROPERTYGET, {});
}
// Sets a property (DISPATCH_PROPERTYPUT).
std::optional<Failure> PutProperty(IDispatch* obj, const wchar_t* name, Variant value);
// The IDispatch held by a VT_DISPATCH result (also VT_UNKNOWN that answers IDispatch).
utils::Result<Dispatch> AsDispatch(Variant v, const wchar_t* what);
// Calls that return an object.
utils::Result<Dispatch> CallForObject(IDispatch* obj, const wchar_t* name,
                                      std::span<Variant> args = {});
utils::Result<Dispatch> GetObjectProperty(IDispatch* obj, const wchar_t* name);

}  // namespace opcda::access::com

#endif  // _WIN32
