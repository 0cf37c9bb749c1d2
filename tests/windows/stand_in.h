// A stand-in OPC DA Automation server for the tests: OPCServer, OPCGroups, OPCGroup, OPCItems
// and OPCItem as the driver uses them, with IDispatch written by hand over a name table. Its
// class objects are registered by the test process under both automation ProgIDs, or served
// by stand_in_server.exe as a local server of its own (see RegisterLocalServer).
#pragma once

#include <windows.h>

#include <oaidl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "opcda/access/com/com.h"
#include "opcda/access/com/group_events.h"

namespace standin {

namespace com = opcda::access::com;

struct ItemSetup {
  com::Variant value;
  std::uint16_t quality = 0xC0;
  DATE timestamp = 0;
  bool failAdd = false;   // AddItem refuses it
  bool failRead = false;  // Read fails
  // What OPCItem.CanonicalDataType gives; VT_ILLEGAL: the kind of `value` as set.
  VARTYPE canonical = VT_ILLEGAL;
  HRESULT failWrite = S_OK;  // Write fails with this code and no description
};

struct ConnectCall {
  std::string server;
  std::string node;  // empty when the argument was left out
  UINT argCount = 0;
};

struct Written {
  std::string id;
  com::Variant value;
};

// The group's settings as the client left them.
struct GroupSettings {
  LONG updateRate = 1000;
  bool active = true;
  bool subscribed = true;
  double deadband = 0;  // percent, as the client set it (reports do not apply it)
};

// A group's view of the items that changed since its last report (World::TakeChanged).
struct ChangeWatch {
  std::set<std::string> changed;
};

// What the stand-in serves and what it saw. One per process; tests reset it.
class World {
 public:
  static World& Get();

  void Reset();

  // Served state.
  void SetItem(const std::string& id, ItemSetup setup);
  void SetServerState(LONG state);
  void FailServerState(bool fail);
  void RefuseNode(const std::string& node);  // "" is the local machine
  void SetKnownServer(const std::string& name);
  // What OPCServer.GetErrorString gives for a code; codes without a text fail the call.
  void SetErrorString(HRESULT code, const std::string& text);

  // A Read of this item, or a Connect, blocks until Release().
  void HangRead(const std::string& id);
  void HangConnect();
  // A Write of this item blocks until Release().
  void HangWrite(const std::string& id);
  // A change of the item's value, quality and time, as its device would make it: reported
  // by subscribed groups at their next update.
  void Change(const std::string& id, com::Variant value, std::uint16_t quality, DATE timestamp);
  // While set, groups send no change reports (refreshes are still answered): a subscription
  // that has fallen silent.
  void SetSilent(bool silent);
  // Whether OPCGroup.AsyncRefresh exists (unset: the member is not found).
  void SetAsyncRefresh(bool supported);
  // ServerState blocks until Release(), as a hung server's status does.
  void HangServerState();
  void Release();
  // Waits until a hung call has started.
  bool WaitHung(std::chrono::milliseconds limit);

  // Observed.
  long Live() const { return live_.load(); }
  bool WaitLive(long n, std::chrono::milliseconds limit);
  std::vector<ConnectCall> Connects();
  std::vector<Written> Writes();
  std::vector<std::pair<std::string, LONG>> Adds();  // item id, client handle
  std::vector<LONG> ReadSources();
  std::vector<std::size_t> SyncReadSizes();  // items asked for, per SyncRead
  std::vector<std::size_t> AddItemsSizes();  // items asked for, per AddItems
  GroupSettings Group();
  // Reports: how often each item was in one, AsyncRefresh calls (their sources), sinks
  // connected now, and reports that a sink's Invoke returned from.
  int Reported(const std::string& id);
  std::vector<LONG> AsyncRefreshes();
  int Sinks();
  int ReportsSent();
  // Waits until `id` was in `n` reports.
  bool WaitReported(const std::string& id, int n, std::chrono::milliseconds limit);
  int Disconnects();
  std::wstring CreatedBy();  // ProgID whose class made the last server

  // Used by the objects.
  void ObjectBorn();
  void ObjectDied();
  HRESULT Connect(const ConnectCall& call, std::string& why);
  void Disconnected();
  LONG ServerState(bool& ok);
  bool AddItem(const std::string& id, LONG handle);
  // Fills the outputs; false when the read fails.
  bool Read(const std::string& id, LONG source, VARIANT* value, VARIANT* quality,
            VARIANT* timestamp);
  // Records the write; false (and `code`) when the item refuses it.
  bool Write(const std::string& id, const VARIANT& value, HRESULT& code);
  VARTYPE Canonical(const std::string& id);
  bool ErrorString(HRESULT code, std::string& text);
  int ErrorStringCalls();
  void Created(const std::wstring& progId);
  void SyncReadCalled(std::size_t n);
  void AddItemsCalled(std::size_t n);
  void SetGroup(const GroupSettings& g);
  void AddWatch(ChangeWatch* w);
  void RemoveWatch(ChangeWatch* w);
  // Moves the ids changed since the last call into `ids`; none while silent.
  void TakeChanged(ChangeWatch& w, std::vector<std::string>& ids);
  // The served state of an item for a report (not counted as a read); false when unknown.
  bool Snapshot(const std::string& id, VARIANT* value, LONG& quality, DATE& timestamp);
  bool AsyncRefreshSupported();
  void AsyncRefreshCalled(LONG source);
  void SinkConnected(int delta);
  void ReportSent(const std::vector<std::string>& ids);

 private:
  void WaitWhileHung(std::unique_lock<std::mutex>& lock);
  void MarkChanged(const std::string& id);  // under mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> live_{0};
  std::map<std::string, ItemSetup> items_;
  LONG state_ = 1;
  bool failState_ = false;
  std::set<std::string> refused_;
  std::string knownServer_;
  std::map<HRESULT, std::string> errorStrings_;
  int errorStringCalls_ = 0;
  std::string hangItem_;
  bool hangConnect_ = false;
  bool hangState_ = false;
  std::string hangWriteItem_;
  bool released_ = false;
  bool hung_ = false;
  std::vector<ConnectCall> connects_;
  std::vector<Written> writes_;
  std::vector<std::pair<std::string, LONG>> adds_;
  std::vector<LONG> sources_;
  std::vector<std::size_t> syncReads_;
  std::vector<std::size_t> addItems_;
  GroupSettings group_;
  int disconnects_ = 0;
  std::wstring createdBy_;
  std::set<ChangeWatch*> watches_;
  bool silent_ = false;
  bool asyncRefresh_ = true;
  std::vector<LONG> refreshes_;
  std::map<std::string, int> reported_;
  int sinks_ = 0;
  int reportsSent_ = 0;
};

// The address space the stand-in's OPCBrowser serves, the item properties OPCServer gives
// and the servers GetOPCServers lists. One per process; tests reset it.
struct BrowseItemSetup {
  VARTYPE type = VT_R8;
  LONG rights = 1;  // 1 readable, 2 writable
  std::string units;
  std::string description;
};

class BrowseSpace {
 public:
  static BrowseSpace& Get();

  void Reset();
  // A small plant: Plant.Line1.{Speed,Running}, Plant.Line2.{Speed,Setpoint,Motor.Current},
  // Plant.Name and Status, of several types and access rights, some with units and text.
  void SetSample();
  // An item of the address space, in branches at each '.' of its id.
  void SetItem(const std::string& id, BrowseItemSetup setup);
  // What joins branch names in CurrentPosition and GetItemID ('.' unless set).
  void SetSeparator(char sep);
  // Organization flat: ShowLeafs lists every item id, ShowBranches none.
  void SetFlat(bool flat);
  // CreateBrowser fails with this code (S_OK: it does not).
  void FailBrowse(HRESULT code);
  // Each browser call waits this long first: a slow server.
  void SetCallDelay(std::chrono::milliseconds delay);
  void SetServers(std::vector<std::string> progIds);
  void RefuseServersOn(const std::string& host);  // GetOPCServers fails: RPC server unavailable

  // Observed.
  int BrowserCalls();
  std::vector<std::string> ServerHosts();  // hosts GetOPCServers was asked for ("": omitted)

  // Used by the objects. Positions are branch names from the root.
  bool Flat();
  char Separator();
  HRESULT BrowseFailure();
  void BrowserCalled();
  std::vector<std::string> Branches(const std::vector<std::string>& at);
  std::vector<std::string> Leaves(const std::vector<std::string>& at);  // flat: every id
  bool Item(const std::string& id, BrowseItemSetup& out);
  HRESULT Servers(const std::string& host, std::vector<std::string>& out);

 private:
  std::mutex mu_;
  std::map<std::string, BrowseItemSetup> items_;
  bool flat_ = false;
  char sep_ = '.';
  HRESULT failBrowse_ = S_OK;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> servers_;
  std::set<std::string> refused_;
  int calls_ = 0;
  std::vector<std::string> hosts_;
};

// CLSIDs the stand-in's class objects answer to, one per ProgID.
extern const CLSID kAutomationClsid;
extern const CLSID kWrapperClsid;

// Registers the class objects and writes the ProgID -> CLSID mapping for both ProgIDs under
// HKLM\Software\Classes. Call once, on a thread in the multithreaded apartment.
bool Register(std::string& why);
void Unregister();
// The CLSID -> ProgID entry an OPC server's set-up writes (the ProgID key of the CLSID under
// HKLM's classes), and its removal.
bool RegisterServerProgId(const std::wstring& clsid, const std::wstring& progId);
void UnregisterServerProgId(const std::wstring& clsid);
// Removes or restores the mapping of one ProgID.
bool MapProgId(const wchar_t* progId, const CLSID& clsid);
void UnmapProgId(const wchar_t* progId);

// The stand-in as a process of its own: stand_in_server.exe. Each registration has a class id
// of its own, so that no activation reaches a server an earlier registration started (Wine's
// class table keeps a registration nothing revoked, and hands it to later activations).
// Registers stand_in_server.exe (by its full path) as the local server of a new class id under
// HKCU\Software\Classes, with "--clsid {ID} args" on its command line, and maps
// "OPC.Automation.1" to it there, so that any process of the user creates its automation
// object in that server; the class id goes to *clsid when given. Until UnregisterLocalServer,
// this mapping wins over the one Register writes.
bool RegisterLocalServer(const std::wstring& exePath, const std::wstring& args, std::string& why,
                         CLSID* clsid = nullptr);
// Ends the servers of the registrations (each by its process id, waiting for it to end) and
// removes them: those this process made, else the one "OPC.Automation.1" names now.
void UnregisterLocalServer();
// The process id of the server started for clsid (0: none started yet).
DWORD LocalServerPid(const CLSID& clsid);
// Records this process (stand_in_server.exe) as the server of clsid, for LocalServerPid.
void RecordLocalServerPid(const CLSID& clsid);
// Serves the class objects of the stand-in from this process under clsid until no object has
// been alive for `idle`. Call on a thread in the multithreaded apartment.
int ServeLocal(const CLSID& clsid, std::chrono::milliseconds idle);

}  // namespace standin
