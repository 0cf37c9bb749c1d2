#include "opcda/access/com/group_events.h"

#ifdef _WIN32

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "opcda/access/com/variant.h"

namespace opcda::access::com {

namespace {

constexpr std::size_t kUnread = std::numeric_limits<std::size_t>::max();

// Argument i of a DataChange in natural order (DISPPARAMS holds them last first); an empty
// VARIANT when it was left out.
const VARIANT& Arg(const DISPPARAMS& p, UINT i) {
  static const VARIANT kNone = [] {
    VARIANT v;
    VariantInit(&v);
    return v;
  }();
  if (p.rgvarg == nullptr || i >= p.cArgs) return kNone;
  return p.rgvarg[p.cArgs - 1 - i];
}

class GroupEventSink final : public IDispatch {
 public:
  GroupEventSink(std::shared_ptr<ChangeReports> reports, const IID& events)
      : reports_(std::move(reports)), events_(events) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, events_)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n == nullptr) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override {
    if (out != nullptr) *out = nullptr;
    return DISP_E_BADINDEX;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    if (names == nullptr || ids == nullptr) return E_POINTER;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (count == 1 && names[0] != nullptr && _wcsicmp(names[0], L"DataChange") == 0) {
      ids[0] = kDataChangeId;
      return S_OK;
    }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    // Other events (completions of calls we never make) are taken and ignored.
    if (id != kDataChangeId || params == nullptr) return S_OK;
    try {
      reports_->Deliver(*params);
    } catch (...) {
      // Out of memory while copying: this report is lost, the next one comes.
    }
    return S_OK;
  }

 private:
  ~GroupEventSink() = default;

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<ChangeReports> reports_;
  const IID events_;
};

}  // namespace

void ChangeReports::Map(LONG handle, std::size_t position) {
  if (handle < 1) return;
  const auto at = static_cast<std::size_t>(handle - 1);
  std::lock_guard lock(mu_);
  if (positions_.size() <= at) positions_.resize(at + 1, kUnread);
  positions_[at] = position;
}

void ChangeReports::Deliver(const DISPPARAMS& params) {
  const ArrayView handles(ArrayOf(Arg(params, 2)));
  const ArrayView values(ArrayOf(Arg(params, 3)));
  const ArrayView qualities(ArrayOf(Arg(params, 4)));
  const ArrayView stamps(ArrayOf(Arg(params, 5)));
  const auto told = IntOf(Arg(params, 1));
  std::size_t n = std::min(handles.size(), values.size());
  if (told >= 0) n = std::min(n, static_cast<std::size_t>(told));
  std::vector<ItemChange> changes;
  std::vector<std::size_t> elements;  // each change's element in the arrays
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    changes.reserve(n);
    elements.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto handle = IntOf(handles.At(i));
      if (handle < 1 || static_cast<std::size_t>(handle) > positions_.size()) continue;
      const std::size_t position = positions_[static_cast<std::size_t>(handle - 1)];
      if (position == kUnread) continue;
      changes.push_back(ItemChange{position, ItemState{}});
      elements.push_back(i);
    }
  }
  // Converted outside the lock: AddItems never waits for a report's copy.
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const std::size_t i = elements[k];
    changes[k].state = StateOf(values.At(i), qualities.At(i), stamps.At(i));
  }
  hand(changes);
}

void ChangeReports::Deliver(std::vector<ItemChange>& changes) { hand(changes); }

void ChangeReports::hand(std::vector<ItemChange>& changes) {
  std::lock_guard one(handMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  if (!changes.empty() && onChange_) onChange_(changes);
}

void ChangeReports::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Waits for a report in the callback, then drops what the subscriber's callback holds.
  std::lock_guard one(handMu_);
  onChange_ = nullptr;
}

Dispatch NewGroupEventSink(std::shared_ptr<ChangeReports> reports, const IID& events) {
  return Dispatch::Attach(new GroupEventSink(std::move(reports), events));
}

}  // namespace opcda::access::com

#endif  // _WIN32
