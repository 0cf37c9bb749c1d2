// A stand-in OPC DA server for the da backend's tests, written against the custom interfaces
// (IOPCServer, IOPCCommon, IOPCItemMgt, IOPCSyncIO, IOPCGroupStateMgt; for subscriptions the
// group's connection point for IOPCDataCallback and IOPCAsyncIO2::Refresh2). The test process
// serves it in-process (RegisterInProcess); da_stand_in_server.exe serves it as a local server of
// its own, reached through the proxy/stub DLL built from the same IDL (opcda_da_ps.dll).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opcda/access/com/com.h"
#include "opcda/access/da/da_interfaces.h"

namespace dastandin {

namespace com = opcda::access::com;

inline constexpr HRESULT kUnknownItem = static_cast<HRESULT>(0xC0040007);
inline constexpr HRESULT kBadType = static_cast<HRESULT>(0xC0040004);
inline constexpr HRESULT kBadRights = static_cast<HRESULT>(0xC0040006);
inline constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0xC0040001);

struct Item {
  com::Variant value;  // its kind is the item's canonical type
  WORD quality = 0xC0;
  FILETIME time{};          // zero: never updated
  HRESULT addError = S_OK;  // AddItems refuses it with this
  HRESULT readError = S_OK;
  HRESULT writeError = S_OK;
  bool hang = false;  // a Read of it blocks until Release
  // Above zero: a counter (VT_R8) that steps every stepMs from the world's start, its time
  // that of its last step.
  long stepMs = 0;
};

struct Written {
  std::string id;
  com::Variant value;  // as it arrived
};

// What the stand-in serves and what it saw. One per process; tests reset it.
class World {
 public:
  static World& Get();
  void Reset();

  void SetItem(const std::string& id, Item item);
  void SetState(OPCSERVERSTATE state);
  void SetErrorText(HRESULT code, const std::wstring& text);
  // Hung reads return once released; WaitHung waits until one has started.
  void Release();
  bool WaitHung(std::chrono::milliseconds limit);

  long Live();
  bool WaitLive(long n, std::chrono::milliseconds limit);
  std::wstring ClientName();
  DWORD UpdateRate();
  bool GroupActive();
  int GroupsAdded();
  int GroupsRemoved();
  std::size_t ItemsRemoved();
  std::vector<std::size_t> AddSizes();
  std::vector<std::size_t> ReadSizes();
  std::size_t ItemsRead();  // in all reads so far
  std::vector<OPCDATASOURCE> Sources();
  std::vector<Written> Writes();
  std::vector<VARTYPE> RequestedTypes();

  // Subscriptions. Silent: a group reports nothing of its own, though it answers refreshes.
  void SetSilent(bool silent);
  bool Silent();
  float Deadband();             // as the last SetState gave it
  int Advised();                // callbacks advised and not unadvised
  std::size_t ItemsReported();  // items in all OnDataChange calls so far
  std::vector<OPCDATASOURCE> Refreshes();
  // The state a report gives: as Read, without counting as a read or hanging.
  HRESULT Peek(const std::string& id, OPCITEMSTATE& out);

  // Used by the objects.
  void Born();
  void Died();
  void ClientNamed(const std::wstring& name);
  void GroupAdded(DWORD rate, bool active);
  void GroupRemoved();
  OPCSERVERSTATE State();
  bool ErrorText(HRESULT code, std::wstring& text);
  // Item lookup for AddItems: S_OK and the canonical type, or the error.
  HRESULT Add(const std::string& id, VARTYPE requested, VARTYPE& canonical);
  HRESULT Read(const std::string& id, OPCITEMSTATE& out);
  HRESULT Write(const std::string& id, const VARIANT& value);
  void Removed(std::size_t n);
  void AddCalled(std::size_t n);
  void ReadCalled(std::size_t n, OPCDATASOURCE source);
  void StateSet(DWORD rate, bool active, float deadband);
  void AdviseChanged(int by);
  void Reported(std::size_t n);
  void RefreshCalled(OPCDATASOURCE source);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long live_ = 0;
  std::map<std::string, Item> items_;
  OPCSERVERSTATE state_ = OPC_STATUS_RUNNING;
  std::map<HRESULT, std::wstring> texts_;
  bool released_ = false;
  bool hung_ = false;
  std::wstring clientName_;
  DWORD rate_ = 0;
  bool active_ = false;
  int groupsAdded_ = 0;
  int groupsRemoved_ = 0;
  std::size_t removed_ = 0;
  std::vector<std::size_t> adds_;
  std::vector<std::size_t> reads_;
  std::vector<OPCDATASOURCE> sources_;
  std::vector<Written> writes_;
  std::vector<VARTYPE> requested_;
  bool silent_ = false;
  float deadband_ = 0;
  int advised_ = 0;
  std::size_t reported_ = 0;
  std::vector<OPCDATASOURCE> refreshes_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  FILETIME startTime_{};
  World();
  HRESULT current(const Item& item, OPCITEMSTATE& out);
};

inline constexpr const wchar_t* kProgId = L"StandIn.DA.1";
// {6E0B2B71-93C4-4F0D-A8E5-2C7D14B9F301}: the class served in-process by the test.
extern const CLSID kInProcClsid;
// A class for each local server: kInProcClsid with its last byte replaced by n (1 to 255).
CLSID LocalClsid(unsigned char n);
std::wstring ClsidText(const CLSID& clsid);

// Serves the class in this process and maps kProgId to it (HKLM\Software\Classes). Call once,
// on a thread in the multithreaded apartment.
bool RegisterInProcess(std::string& why);
void UnregisterInProcess();
// Maps a ProgID to a class, or removes the mapping.
bool MapProgId(const std::wstring& progId, const CLSID& clsid);
void UnmapProgId(const std::wstring& progId);

// Registers `exe` with `args` as the local server of clsid and maps progId to it.
bool RegisterLocalServer(const CLSID& clsid, const std::wstring& progId, const std::wstring& exe,
                         const std::wstring& args, std::string& why);
void UnregisterLocalServer(const CLSID& clsid, const std::wstring& progId);
// Registers (or unregisters) the proxy/stub DLL through its own DllRegisterServer.
bool RegisterProxyStub(const std::wstring& dll, bool install, std::string& why);

// Serves clsid from this process until no object has been alive for `idle`. The process id is
// written beside the class's registration (value "Pid"), for EndLocalServer.
int ServeLocal(const CLSID& clsid, std::chrono::milliseconds idle);
// Ends the process serving clsid, as ServeLocal recorded it, and waits for it; true when none
// runs afterwards.
bool EndLocalServer(const CLSID& clsid);

// The process id the server gives in its vendor text ("stand-in pid N reads R": R items read
// so far); 0 when none.
DWORD PidOf(const std::wstring& vendorInfo);

}  // namespace dastandin
