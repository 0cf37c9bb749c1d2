#include "opcda/access/com/com.h"

#ifdef _WIN32

#include <cstdint>
#include <cstdio>
#include <vector>

namespace opcda::access::com {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. The source length is passed explicitly, so n counts no
  // terminator: the two bytes of "é" give n = 1.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  // A failed conversion yields an empty string, which callers cannot tell from empty input.
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

std::string Code(HRESULT hr) {
  char buf[16];
  // The cast prints a negative HRESULT as eight hex digits; with "0x" and the terminator that
  // takes 11 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

}  // namespace

std::string SystemText(HRESULT hr) {
  wchar_t* msg = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in msg, hence the cast and
  // the LocalFree below. IGNORE_INSERTS is needed because no arguments are supplied for
  // placeholders in the message.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::wstring text;
  if (n > 0 && msg != nullptr) text.assign(msg, n);
  if (msg != nullptr) LocalFree(msg);
  // System messages usually end in a full stop and line break, which would split the longer
  // messages this text is built into.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return Narrow(text);
}

namespace {

// Takes the exception record apart and frees its strings.
Failure FromException(HRESULT hr, EXCEPINFO& ei) {
  if (hr == DISP_E_EXCEPTION && ei.pfnDeferredFillIn != nullptr) ei.pfnDeferredFillIn(&ei);
  Bstr source = Bstr::Attach(ei.bstrSource);
  Bstr description = Bstr::Attach(ei.bstrDescription);
  Bstr help = Bstr::Attach(ei.bstrHelpFile);
  ei.bstrSource = ei.bstrDescription = ei.bstrHelpFile = nullptr;
  if (hr != DISP_E_EXCEPTION) return FailureOf(hr);
  HRESULT code = ei.scode;
  if (code == S_OK && ei.wCode != 0) code = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, ei.wCode);
  if (code == S_OK) code = hr;
  Failure f = FailureOf(code);
  if (std::string d = description.Utf8(); !d.empty()) {
    f.description = std::move(d);
    f.fromCallee = true;
  }
  return f;
}

}  // namespace

Failure FailureOf(HRESULT hr, const CodeLookup& server) {
  static const CodeLookup kSystem = [](std::uint32_t code) {
    return SystemText(static_cast<HRESULT>(code));
  };
  return Failure{hr, ErrorDescription(static_cast<std::uint32_t>(hr), server, kSystem)};
}

std::string Failure::Text() const { return Code(code) + " " + description; }

Bstr::Bstr(std::string_view utf8) : Bstr(std::wstring_view(Widen(utf8))) {}

// Allocating by length keeps embedded nulls, and an empty source still gives a non-null BSTR, so
// null means a failed allocation.
Bstr::Bstr(std::wstring_view utf16)
    : s_(SysAllocStringLen(utf16.data(), static_cast<UINT>(utf16.size()))) {}

std::string Bstr::Utf8() const { return BstrText(s_); }

std::string BstrText(BSTR s) {
  if (s == nullptr) return {};
  return Narrow(std::wstring_view(s, SysStringLen(s)));
}

Variant Variant::Text(std::string_view utf8) { return Text(std::wstring_view(Widen(utf8))); }

Variant Variant::Text(std::wstring_view utf16) {
  Bstr b(utf16);
  Variant r;
  if (b.empty()) return r;
  r.v_.vt = VT_BSTR;
  // Detach hands the string to the VARIANT; otherwise both destructors would free it.
  r.v_.bstrVal = b.Detach();
  return r;
}

std::optional<Failure> InvokeRaw(IDispatch* obj, const wchar_t* name, WORD flags,
                                 std::span<Variant> args, Variant& result) {
  if (obj == nullptr) return Failure{E_POINTER, "no object to call " + Narrow(name) + " on"};
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = obj->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    Failure f = FailureOf(hr);
    f.description = "no member " + Narrow(name) + " (" + f.description + ")";
    return f;
  }
  // The callee expects the last parameter first. Shallow copies: the callee never owns them.
  std::vector<VARIANTARG> reversed(args.size());
  // With two arguments, args[0] goes to slot 1 and args[1] to slot 0.
  for (std::size_t i = 0; i < args.size(); ++i) reversed[args.size() - 1 - i] = *args[i];
  DISPPARAMS params{};
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  EXCEPINFO ei{};
  UINT badArg = 0;
  hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result.Receive(), &ei,
                   &badArg);
  if (FAILED(hr)) {
    // Drops anything the callee left behind, so the result is empty after a failure.
    result.Receive();
    return FromException(hr, ei);
  }
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  return std::nullopt;
}

std::optional<Failure> PutProperty(IDispatch* obj, const wchar_t* name, Variant value) {
  if (obj == nullptr) return Failure{E_POINTER, "no object to set " + Narrow(name) + " on"};
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = obj->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    Failure f = FailureOf(hr);
    f.description = "no member " + Narrow(name) + " (" + f.description + ")";
    return f;
  }
  // Automation requires the new value of a property put to be passed as an argument named
  // DISPID_PROPERTYPUT.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  params.rgvarg = value.get();
  params.cArgs = 1;
  params.rgdispidNamedArgs = &named;
  params.cNamedArgs = 1;
  EXCEPINFO ei{};
  UINT badArg = 0;
  hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, &ei,
                   &badArg);
  if (FAILED(hr)) return FromException(hr, ei);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  return std::nullopt;
}

utils::Result<Variant> Invoke(IDispatch* obj, const wchar_t* name, WORD flags,
                              std::span<Variant> args) {
  Variant result;
  if (auto f = InvokeRaw(obj, name, flags, args, result)) return utils::Error(f->Text());
  return result;
}

utils::Result<Dispatch> AsDispatch(Variant v, const wchar_t* what) {
  // The new handle adds its own reference before v releases the one it holds, so the object
  // survives the return.
  if (v.vt() == VT_DISPATCH && v.get()->pdispVal != nullptr) return Dispatch(v.get()->pdispVal);
  if (v.vt() == VT_UNKNOWN && v.get()->punkVal != nullptr) {
    Dispatch d;
    // QueryInterface has already added the reference that d takes over.
    const HRESULT hr = v.get()->punkVal->QueryInterface(IID_IDispatch, d.ReceiveVoid());
    if (SUCCEEDED(hr)) return d;
    return utils::Error(Narrow(what) + " is not an automation object: " + HresultText(hr));
  }
  return utils::Error(Narrow(what) + " returned no object");
}

utils::Result<Dispatch> CallForObject(IDispatch* obj, const wchar_t* name,
                                      std::span<Variant> args) {
  auto r = CallMethod(obj, name, args);
  if (!r) return r.error();
  // The member name doubles as the label in AsDispatch's error text.
  return AsDispatch(std::move(r).value(), name);
}

utils::Result<Dispatch> GetObjectProperty(IDispatch* obj, const wchar_t* name) {
  auto r = GetProperty(obj, name);
  if (!r) return r.error();
  return AsDispatch(std::move(r).value(), name);
}

}  // namespace opcda::access::com

#endif  // _WIN32
