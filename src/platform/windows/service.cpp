/*
 * Installs, removes, starts and stops the program as a Windows service, and runs it when the
 * Service Control Manager starts it. Install stores a command line with a flag and the service
 * name; RunAsService recognises it, fills the shared Running object and hands ServiceMain to the
 * dispatcher. ServiceMain calls the program's main, while OnControl turns stop controls into stop
 * requests and a helper thread reports progress. Running::mu guards the stop and end flags, and
 * reportMu keeps status reports in order.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/service.h"
#include "platform/stop_signals.h"

namespace platform {

namespace {

constexpr const char* kDefaultName = "opcda-driver";
// The first word of the command line the Service Control Manager runs.
constexpr std::string_view kServiceRunFlag = "--windows-service";
// How long the manager is told to wait for the next pending report; the progress thread reports at
// half this interval.
constexpr DWORD kWaitHintMs = 5000;
constexpr DWORD kRestartDelayMs = 5000;
// Event ids in the Application log: a stop with status 0 and one with any other status get
// different ids.
constexpr DWORD kEventStart = 1, kEventStop = 2, kEventFailure = 3;

std::wstring Wide(std::string_view s) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  // Otherwise the first call measures and the second converts.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Call it straight after the failed function, since other system calls may replace the last error
// code.
std::string LastErrorText(const char* what) {
  return std::string(what) + " failed: error " + std::to_string(GetLastError());
}

std::wstring ExePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result as long as the buffer means the path was cut off, so the buffer grows from 260 to
    // 520 to 1040 and so on. A failed call gives 0 and so an empty path.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// One word of a command line, quoted as the C runtime splits it again.
std::wstring Quote(const std::wstring& arg) {
  // An empty word needs quotes too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only in front of a quote. There the run is doubled and one more
    // escapes the quote, so one backslash and a quote become three backslashes and a quote.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// Owns a service manager or service handle and closes it at the end of the scope. A copy would
// close it twice, so copying is barred.
struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE v) : h(v) {}
  ~Handle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// Install creates this key and uninstall deletes it; its last part must equal the source name that
// LogEvent registers.
std::wstring EventLogKey(const std::wstring& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

void LogEvent(const std::wstring& source, WORD type, DWORD id, const std::string& text) {
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  // Logging is best effort: without the event log the entry is dropped and the service goes on.
  if (log == nullptr) return;
  const std::wstring w = Wide(text);
  const wchar_t* strings[] = {w.c_str()};
  ReportEventW(log, type, 0, id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

std::string StopText(int status) {
  return status == 0 ? "服务已停止, 状态 0" : "服务异常结束, 状态 " + std::to_string(status);
}

// Returns 1 when the service cannot be created. Once it exists the result is 0, even if the
// recovery actions or the event source could not be set.
int Install(const std::wstring& name, const std::vector<std::wstring>& runArgs) {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    std::fprintf(stderr, "%s\n", LastErrorText("OpenSCManager").c_str());
    return 1;
  }
  const std::wstring exe = ExePath();
  std::wstring cmd = Quote(exe) + L" " + Wide(kServiceRunFlag) + L" " + Quote(name);
  for (const auto& a : runArgs) cmd += L" " + Quote(a);
  Handle svc(CreateServiceW(scm.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                            cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) {
    std::fprintf(stderr, "%s\n", LastErrorText("CreateService").c_str());
    return 1;
  }
  // Restarted 5 s after any failure, a non-zero exit status included.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs},
                          {SC_ACTION_RESTART, kRestartDelayMs}};
  SERVICE_FAILURE_ACTIONSW failure{};
  // In seconds: the failure count starts again after a day without failures.
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  // Without this flag the actions apply only when the process ends without reporting STOPPED, not
  // when it reports STOPPED with an error status.
  SERVICE_FAILURE_ACTIONS_FLAG onExit{TRUE};
  // The service still runs without them: say so and go on.
  if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    std::fprintf(stderr, "recovery actions not set: %s\n",
                 LastErrorText("ChangeServiceConfig2").c_str());
  } else if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExit)) {
    std::fprintf(stderr, "recovery after a non-zero exit status not set: %s\n",
                 LastErrorText("ChangeServiceConfig2").c_str());
  }
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventLogKey(name).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // Names the executable as the source of the event message texts. The size is in bytes and
    // counts the closing null.
    RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                   reinterpret_cast<const BYTE*>(exe.c_str()),
                   static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                   sizeof types);
    RegCloseKey(key);
  } else {
    std::fprintf(stderr, "event source not registered\n");
  }
  std::printf("service %ls installed: %ls\n", name.c_str(), cmd.c_str());
  return 0;
}

// Waits until the service reaches `state`, at most `limit`.
bool WaitState(SC_HANDLE svc, DWORD state, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SERVICE_STATUS st{};
  // A failed query ends the loop too, and the last state read decides. If none was read the state
  // is 0, which no service state equals.
  while (QueryServiceStatus(svc, &st) && st.dwCurrentState != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(200);
  }
  return st.dwCurrentState == state;
}

// Returns 0 when the command is done, 1 when a step failed and 2 for an unknown command.
int Control(const std::wstring& name, std::string_view what) {
  Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    std::fprintf(stderr, "%s\n", LastErrorText("OpenSCManager").c_str());
    return 1;
  }
  Handle svc(OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS));
  if (!svc) {
    std::fprintf(stderr, "%s\n", LastErrorText("OpenService").c_str());
    return 1;
  }
  SERVICE_STATUS st{};
  if (what == "start") {
    if (!StartServiceW(svc.h, 0, nullptr)) {
      std::fprintf(stderr, "%s\n", LastErrorText("StartService").c_str());
      return 1;
    }
    // ServiceMain reports RUNNING before it calls main, so success here means that the service
    // came up, not that main has finished its own start.
    return WaitState(svc.h, SERVICE_RUNNING, std::chrono::seconds(30)) ? 0 : 1;
  }
  // Uninstall stops the service first. A service that is not active counts as stopped; after any
  // other error it gets 5 s to reach STOPPED.
  if (what == "stop" || what == "uninstall") {
    if (ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) {
      // A successful ControlService only means that the request was delivered, so the end of the
      // shutdown is awaited here.
      if (!WaitState(svc.h, SERVICE_STOPPED, std::chrono::seconds(60))) {
        std::fprintf(stderr, "service %ls did not stop in 60 s\n", name.c_str());
        return 1;
      }
    } else if (const DWORD err = GetLastError();
               err != ERROR_SERVICE_NOT_ACTIVE &&
               !WaitState(svc.h, SERVICE_STOPPED, std::chrono::seconds(5))) {
      // A process that ends inside its control handler may leave the call unanswered.
      std::fprintf(stderr, "ControlService failed: error %lu\n", static_cast<unsigned long>(err));
      return 1;
    }
    if (what == "stop") return 0;
    // This marks the service for deletion; it disappears once it has stopped and the open handles
    // to it, svc included, are closed.
    if (!DeleteService(svc.h)) {
      std::fprintf(stderr, "%s\n", LastErrorText("DeleteService").c_str());
      return 1;
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventLogKey(name).c_str());
    std::printf("service %ls removed\n", name.c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown service command: %.*s\n", static_cast<int>(what.size()),
               what.data());
  return 2;
}

// ---- the running service -----------------------------------------------------------------

struct Running {
  // RunAsService sets name, main and args before the dispatcher starts, so they are read without a
  // lock.
  std::wstring name;
  MainFunction main;
  std::vector<std::string> args;  // the program's own arguments
  // Null until ServiceMain registers the control handler, which is how EndProcessNow tells a
  // service from an ordinary run.
  SERVICE_STATUS_HANDLE status = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::mutex reportMu;       // one status report at a time, in order
  DWORD checkPoint = 0;      // under reportMu
  bool stoppedSent = false;  // under reportMu: nothing may follow STOPPED
  // stopping, done and exitStatus are under mu; cv announces changes of the two flags.
  bool stopping = false;
  bool done = false;
  int exitStatus = 0;
};

Running& running() {
  static auto* r = new Running;  // the SCM's threads may still call in at exit
  return *r;
}

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  auto& r = running();
  // The progress reporter, the control handler and an early exit report from their own
  // threads; a STOP_PENDING landing after STOPPED would leave the service stuck stopping.
  std::lock_guard lk(r.reportMu);
  if (r.stoppedSent) return;
  // The first STOPPED wins: if EndProcessNow has reported it, a later one from ServiceMain is
  // dropped, and the other way round.
  if (state == SERVICE_STOPPED) r.stoppedSent = true;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // Stop and shut-down are accepted only while RUNNING, so the manager does not send them during
  // the pending states.
  st.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // The program's status counts only beside ERROR_SERVICE_SPECIFIC_ERROR. Status 3 is reported as
  // that code with 3 in the specific field, status 0 as NO_ERROR in both.
  st.dwWin32ExitCode = exitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  st.dwServiceSpecificExitCode = exitCode;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    // The manager takes a growing check point as progress, so each pending report needs a new
    // number.
    st.dwCheckPoint = ++r.checkPoint;
    st.dwWaitHint = kWaitHintMs;
  }
  SetServiceStatus(r.status, &st);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  auto& r = running();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard lk(r.mu);
        // A shut-down that follows a stop, or a repeated stop, is acknowledged without a second
        // stop request.
        if (r.stopping) return NO_ERROR;
        r.stopping = true;
      }
      // Wakes the progress thread before the request is handed on, so reports keep flowing however
      // long Raise takes.
      r.cv.notify_all();
      Report(SERVICE_STOP_PENDING);
      StopSignalWatcher::Raise(StopSignal::Terminate);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      // The manager already holds the last reported status, so there is nothing to add.
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  auto& r = running();
  // Comes before any Report, which needs this handle.
  r.status = RegisterServiceCtrlHandlerExW(r.name.c_str(), OnControl, nullptr);
  if (r.status == nullptr) return;
  Report(SERVICE_START_PENDING);
  // A relative --config (and log file) resolves from the program's folder, not System32.
  std::wstring dir = ExePath();
  // Keeps the separator: C:\app\x.exe becomes C:\app\.
  dir.resize(dir.find_last_of(L"\\/") + 1);
  SetCurrentDirectoryW(dir.c_str());
  Report(SERVICE_RUNNING);
  LogEvent(r.name, EVENTLOG_INFORMATION_TYPE, kEventStart, "服务已启动");

  // While the shutdown runs, the SCM hears of progress within every wait hint.
  std::thread progress([&r] {
    std::unique_lock lk(r.mu);
    // Sleeps through normal running. If main returns without a stop control, done is already set
    // and the loop sends nothing.
    r.cv.wait(lk, [&] { return r.stopping || r.done; });
    while (!r.done) {
      // mu is released for the report, so OnControl is not held up by it and mu and reportMu are
      // never held together here.
      lk.unlock();
      Report(SERVICE_STOP_PENDING);
      lk.lock();
      // Waits 2500 ms, half the hint, but ends at once when main has returned.
      r.cv.wait_for(lk, std::chrono::milliseconds(kWaitHintMs / 2), [&] { return r.done; });
    }
  });

  std::vector<char*> argv;
  for (auto& a : r.args) argv.push_back(a.data());
  // A C main expects a null after the last argument, which argc leaves out: three arguments make
  // four entries and an argc of 3.
  argv.push_back(nullptr);
  const int status = r.main(static_cast<int>(argv.size() - 1), argv.data());
  {
    std::lock_guard lk(r.mu);
    // Changed under mu so that the progress thread cannot miss it between testing done and going
    // to sleep.
    r.done = true;
    r.exitStatus = status;
  }
  r.cv.notify_all();
  // A std::thread destroyed while still joinable would terminate the process.
  progress.join();
  LogEvent(r.name, status == 0 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE,
           status == 0 ? kEventStop : kEventFailure, StopText(status));
  // Must come last: after STOPPED the dispatcher may return and the process end, so the log entry
  // and exitStatus are settled before it.
  Report(SERVICE_STOPPED, static_cast<DWORD>(status));
}

}  // namespace

// _Exit leaves stdio buffers unwritten, hence the flushes. The event entry precedes STOPPED, after
// which the manager regards the service as ended.
void EndProcessNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  auto& r = running();
  if (r.status != nullptr) {
    LogEvent(r.name, status == 0 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE,
             status == 0 ? kEventStop : kEventFailure, StopText(status));
    Report(SERVICE_STOPPED, static_cast<DWORD>(status));
  }
  std::_Exit(status);
}

std::optional<int> RunServiceCommand(int argc, char** argv) {
  // "service" alone gets the usage text and status 2. Anything else without the word and a command
  // gives nullopt, so the caller can go on as a normal run.
  if (argc < 3 || std::string_view(argv[1]) != "service") {
    if (argc == 2 && std::string_view(argv[1]) == "service") {
      std::fprintf(stderr, "usage: service install|uninstall|start|stop [--name NAME] ...\n");
      return 2;
    }
    return std::nullopt;
  }
  const std::string_view what = argv[2];
  std::wstring name = Wide(kDefaultName);
  bool configGiven = false;
  std::vector<std::wstring> runArgs;
  for (int i = 3; i < argc; ++i) {
    const std::string_view a = argv[i];
    // The name and its value stay out of runArgs, because Install writes the name into the command
    // line itself.
    if (a == "--name" && i + 1 < argc) {
      name = Wide(argv[++i]);
      continue;
    }
    // rfind from position 0 tests only the beginning, so --config=etc matches and --configure does
    // not. Both forms still go into runArgs.
    if (a == "--config" || a.rfind("--config=", 0) == 0) configGiven = true;
    runArgs.push_back(Wide(a));
  }
  if (what == "install") {
    // The relative folder works because ServiceMain first makes the program's folder the current
    // directory.
    if (!configGiven) runArgs.insert(runArgs.begin(), {L"--config", L"etc\\"});
    return Install(name, runArgs);
  }
  return Control(name, what);
}

std::optional<int> RunAsService(int argc, char** argv, const MainFunction& main) {
  if (argc < 3 || std::string_view(argv[1]) != kServiceRunFlag) return std::nullopt;
  auto& r = running();
  r.name = Wide(argv[2]);
  r.main = main;
  r.args.emplace_back(argv[0]);
  for (int i = 3; i < argc; ++i) r.args.emplace_back(argv[i]);
  SERVICE_TABLE_ENTRYW table[] = {{r.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It fails when the manager did not start the process, as
  // when the flag is typed in a console.
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "%s\n", LastErrorText("StartServiceCtrlDispatcher").c_str());
    return 1;
  }
  // ServiceMain stored the status on another thread, so it is read under the same lock.
  std::lock_guard lk(r.mu);
  return r.exitStatus;
}

}  // namespace platform
