// The address space of the custom-interface stand-in: what IOPCBrowseServerAddressSpace and
// IOPCItemProperties show (ids split into branches at '.', or one flat list), and a stand-in of
// OpcEnum's server list (IOPCServerList2) served in this process.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "opcda/access/da/da_interfaces.h"

namespace dastandin {

struct SpaceItem {
  VARTYPE vt = VT_R8;
  DWORD rights = 1;  // OPC_READABLE 1, OPC_WRITEABLE 2
  std::wstring units;
  std::wstring description;
};

struct Listed {
  CLSID clsid;
  std::wstring progId;
  std::wstring userType;
};

// What the stand-in's browse shows. One per process; tests reset it.
class Space {
 public:
  static Space& Get();
  void Reset();

  void Set(const std::string& id, SpaceItem item);
  void SetFlat(bool flat);                           // QueryOrganization says OPC_NS_FLAT
  void SetFails(bool fails);                         // every browse call fails with E_FAIL
  void SetBrowsable(bool browsable);                 // false: no IOPCBrowseServerAddressSpace
  void SetIdPrefix(const std::string& prefix);       // GetItemID answers prefix + the dotted path
  void SetNoIds(bool none);                          // GetItemID fails
  void SetDelay(std::chrono::milliseconds perCall);  // each GetItemProperties takes this long
  std::size_t Calls();                               // browse and property calls so far

  // What the stand-in's OpcEnum lists, and the categories it was asked for.
  void SetListed(std::vector<Listed> listed);
  std::vector<Listed> ListedServers();
  std::vector<GUID> CategoriesAsked();

  // Used by the objects.
  bool Flat();
  bool Fails();
  bool Browsable();
  std::string IdPrefix();
  std::string Unprefix(const std::string& id);  // the dotted path of an id GetItemID gave
  bool NoIds();
  void Called();
  void Delay();
  std::map<std::string, SpaceItem> Items();
  bool Find(const std::string& id, SpaceItem& out);
  void Asked(const GUID* cats, ULONG n);

 private:
  std::string Unprefixed(const std::string& id);  // mu_ held

  std::mutex mu_;
  std::map<std::string, SpaceItem> items_;
  bool flat_ = false;
  bool fails_ = false;
  bool browsable_ = true;
  std::string idPrefix_;
  bool noIds_ = false;
  std::chrono::milliseconds delay_{0};
  std::size_t calls_ = 0;
  std::vector<Listed> listed_;
  std::vector<GUID> asked_;
};

// The browse side of a stand-in server object: its browse position and the two interfaces.
// The server object gives IUnknown.
class Browsing : public IOPCBrowseServerAddressSpace, public IOPCItemProperties {
 public:
  HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE* type) override;
  HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION dir, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE vt,
                                             DWORD rights, IEnumString** out) override;
  HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR name, LPWSTR* id) override;
  HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR id, IEnumString** out) override;

  HRESULT STDMETHODCALLTYPE QueryAvailableProperties(LPWSTR id, DWORD* count, DWORD** ids,
                                                     LPWSTR** descriptions,
                                                     VARTYPE** types) override;
  HRESULT STDMETHODCALLTYPE GetItemProperties(LPWSTR id, DWORD count, DWORD* ids, VARIANT** values,
                                              HRESULT** errors) override;
  HRESULT STDMETHODCALLTYPE LookupItemIDs(LPWSTR id, DWORD count, DWORD* ids, LPWSTR** newIds,
                                          HRESULT** errors) override;

 protected:
  // For the server's QueryInterface: the interface asked for, or null.
  void* BrowseInterface(REFIID riid);

 private:
  std::string Prefix();  // the position's ids begin with this

  std::mutex mu_;
  std::vector<std::string> at_;  // branch names from the root
};

// A small plant: Plant.Area1.{Temp,Setpoint,Pump.Running}, Plant.Area2.Count, Plant.Name and
// Status, of several types, rights, units and descriptions (see the .cpp).
void SampleSpace();

// Serves the stand-in OpcEnum (kServerListClsid) in this process, or stops serving it.
bool RegisterServerList(std::string& why);
void UnregisterServerList();

// Registers clsid as an OPC DA 2.0 server for the registry's view (Implemented Categories,
// ProgID, the description as the class's default value), or removes its class key.
bool RegisterCategory(const CLSID& clsid, const std::wstring& progId,
                      const std::wstring& description);
void UnregisterCategory(const CLSID& clsid);

}  // namespace dastandin
