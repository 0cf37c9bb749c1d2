#include "opcda/access/da/da_callback.h"

#ifdef _WIN32

#include <atomic>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "opcda/access/com/apartment.h"
#include "opcda/access/com/variant.h"
#include "opcda/access/item_time.h"
#include "opcda/access/variant.h"

namespace opcda::access::da {

Reports::Reports(ChangeCallback onChange) : onChange_(std::move(onChange)) {}

Reports::~Reports() { Stop(); }

void Reports::Map(OPCHANDLE client, std::size_t position) {
  if (client == 0) return;
  std::lock_guard lk(mu_);
  if (positions_.size() < client) positions_.resize(client, kNone);
  positions_[client - 1] = position;
  if (pendingAt_.size() <= position) pendingAt_.resize(position + 1, kNone);
}

bool Reports::Start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Reports::Take(DWORD count, const OPCHANDLE* clients, const VARIANT* values,
                   const WORD* qualities, const FILETIME* times, const HRESULT* errors) {
  if (count == 0 || clients == nullptr) return;
  // Copied before the lock: the lock covers the moves only.
  std::vector<std::pair<OPCHANDLE, Pending>> copies(count);
  for (DWORD i = 0; i < count; ++i) {
    auto& [client, p] = copies[i];
    client = clients[i];
    if (values != nullptr) VariantCopy(p.value.get(), const_cast<VARIANT*>(&values[i]));
    if (qualities != nullptr) p.quality = qualities[i];
    if (times != nullptr) p.time = times[i];
    if (errors != nullptr) p.error = errors[i];
  }
  std::lock_guard lk(mu_);
  if (stopped_) return;
  ++taken_;
  for (auto& [client, p] : copies) {
    if (client == 0 || client > positions_.size()) continue;
    const std::size_t at = positions_[client - 1];
    if (at == kNone) continue;
    p.position = at;
    // Not yet handed on: the newer state replaces it.
    if (std::size_t& slot = pendingAt_[at]; slot != kNone) {
      pending_[slot] = std::move(p);
    } else {
      slot = pending_.size();
      pending_.push_back(std::move(p));
    }
  }
  cv_.notify_one();
}

void Reports::run() {
  com::Apartment apartment;  // a value may hold an interface, released here
  std::unordered_map<HRESULT, std::string> texts;
  std::vector<Pending> batch;
  std::vector<ItemChange> changes;
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [&] { return stopped_ || !pending_.empty(); });
    if (stopped_) return;
    batch.swap(pending_);
    for (const auto& p : batch) pendingAt_[p.position] = kNone;
    lk.unlock();
    changes.clear();
    changes.reserve(batch.size());
    for (auto& p : batch) {
      ItemChange c;
      c.position = p.position;
      if (FAILED(p.error)) {
        auto it = texts.find(p.error);
        if (it == texts.end()) it = texts.emplace(p.error, com::HresultText(p.error)).first;
        c.state.error = it->second;
      } else {
        c.state.value = ToAny(com::FromNative(*p.value.get()));
        c.state.quality = p.quality;
        c.state.timestamp = FileTimeToItemTime(
            (static_cast<std::uint64_t>(p.time.dwHighDateTime) << 32) | p.time.dwLowDateTime);
      }
      changes.push_back(std::move(c));
    }
    batch.clear();
    try {
      if (onChange_) onChange_(changes);
    } catch (const std::exception&) {
      // A subscriber that throws loses that report, never the thread.
    }
    lk.lock();
    ++delivered_;
  }
}

void Reports::Stop() {
  std::lock_guard one(stopMu_);
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  onChange_ = nullptr;  // what it holds of the subscriber goes now, not with the last report
}

std::uint64_t Reports::Taken() const {
  std::lock_guard lk(mu_);
  return taken_;
}

std::uint64_t Reports::Delivered() const {
  std::lock_guard lk(mu_);
  return delivered_;
}

namespace {

// Free-threaded: the server calls it on any RPC thread of the multithreaded apartment.
class DataCallback final : public IOPCDataCallback {
 public:
  explicit DataCallback(std::shared_ptr<Reports> reports) : reports_(std::move(reports)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IOPCDataCallback))) {
      *out = static_cast<IOPCDataCallback*>(this);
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

  HRESULT STDMETHODCALLTYPE OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count,
                                         OPCHANDLE* clients, VARIANT* values, WORD* qualities,
                                         FILETIME* times, HRESULT* errors) override {
    try {
      reports_->Take(count, clients, values, qualities, times, errors);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (const std::exception&) {
      return E_FAIL;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*,
                                           VARIANT*, WORD*, FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*,
                                            HRESULT*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{1};
  const std::shared_ptr<Reports> reports_;
};

}  // namespace

IOPCDataCallback* NewDataCallback(std::shared_ptr<Reports> reports) {
  return new (std::nothrow) DataCallback(std::move(reports));
}

}  // namespace opcda::access::da

#endif  // _WIN32
