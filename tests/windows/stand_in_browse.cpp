#include <algorithm>
#include <thread>
#include <utility>

#include "plant_tree.h"
#include "stand_in.h"

namespace standin {

BrowseSpace& BrowseSpace::Get() {
  static BrowseSpace s;
  return s;
}

void BrowseSpace::Reset() {
  std::lock_guard lock(mu_);
  items_.clear();
  flat_ = false;
  sep_ = '.';
  failBrowse_ = S_OK;
  delay_ = std::chrono::milliseconds(0);
  servers_.clear();
  refused_.clear();
  calls_ = 0;
  hosts_.clear();
}

void BrowseSpace::SetSample() {
  SetItem("Plant.Line1.Speed", {VT_R8, 3, "m/s", "belt speed"});
  SetItem("Plant.Line1.Running", {VT_BOOL, 1, "", ""});
  SetItem("Plant.Line2.Speed", {VT_R8, 3, "m/s", ""});
  SetItem("Plant.Line2.Setpoint", {VT_I2, 2, "", "write only"});
  SetItem("Plant.Line2.Motor.Current", {VT_R4, 1, "A", "motor current"});
  SetItem("Plant.Name", {VT_BSTR, 1, "", ""});
  SetItem("Status", {VT_I4, 1, "", ""});
}

void BrowseSpace::SetItem(const std::string& id, BrowseItemSetup setup) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign(id, std::move(setup));
}

void BrowseSpace::SetFlat(bool flat) {
  std::lock_guard lock(mu_);
  flat_ = flat;
}

void BrowseSpace::FailBrowse(HRESULT code) {
  std::lock_guard lock(mu_);
  failBrowse_ = code;
}

void BrowseSpace::SetCallDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void BrowseSpace::SetServers(std::vector<std::string> progIds) {
  std::lock_guard lock(mu_);
  servers_ = std::move(progIds);
}

void BrowseSpace::RefuseServersOn(const std::string& host) {
  std::lock_guard lock(mu_);
  refused_.insert(host);
}

int BrowseSpace::BrowserCalls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> BrowseSpace::ServerHosts() {
  std::lock_guard lock(mu_);
  return hosts_;
}

void BrowseSpace::SetSeparator(char sep) {
  std::lock_guard lock(mu_);
  sep_ = sep;
}

char BrowseSpace::Separator() {
  std::lock_guard lock(mu_);
  return sep_;
}

bool BrowseSpace::Flat() {
  std::lock_guard lock(mu_);
  return flat_;
}

HRESULT BrowseSpace::BrowseFailure() {
  std::lock_guard lock(mu_);
  return failBrowse_;
}

void BrowseSpace::BrowserCalled() {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    ++calls_;
    delay = delay_;
  }
  std::this_thread::sleep_for(delay);
}

std::vector<std::string> BrowseSpace::Branches(const std::vector<std::string>& at) {
  std::lock_guard lock(mu_);
  return planttree::Branches(items_, planttree::PrefixOf(at), flat_);
}

std::vector<std::string> BrowseSpace::Leaves(const std::vector<std::string>& at) {
  std::lock_guard lock(mu_);
  return planttree::Leaves(items_, planttree::PrefixOf(at), flat_);
}

bool BrowseSpace::Item(const std::string& id, BrowseItemSetup& out) {
  std::lock_guard lock(mu_);
  std::string key = id;
  if (!flat_) std::replace(key.begin(), key.end(), sep_, '.');
  auto it = items_.find(key);
  if (it == items_.end()) return false;
  out = it->second;
  return true;
}

HRESULT BrowseSpace::Servers(const std::string& host, std::vector<std::string>& out) {
  std::lock_guard lock(mu_);
  hosts_.push_back(host);
  if (refused_.count(host) != 0) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  out = servers_;
  return S_OK;
}

}  // namespace standin
