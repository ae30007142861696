// SPDX-License-Identifier: MIT
// The Windows driver port against a scripted stand-in of the Win32 calls it makes: SetupAPI's
// enumeration and its look-up of one interface by path, CreateFileW, overlapped DeviceIoControl
// with its wait, cancellation and close, and the registration for the class's arrival and removal
// notifications.
#include <windows.h>
// dbt.h needs windows.h first.
#include <dbt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/bridgelib/xq.h"
#include "kl80x/test/scoped_env.h"
#include "win32_port.h"

namespace kl80x::port {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A bound for events that must come; only a broken build ever waits this long.
constexpr std::chrono::milliseconds kEventBound{20000};

// What the scripted driver does with one request.
enum class Outcome {
  Immediate,       // completes inside DeviceIoControl
  Pending,         // pending; the wait sees it complete
  Fails,           // DeviceIoControl fails with `error`
  Never,           // pending until cancelled; the cancellation ends it with 995
  Unending,        // pending, and the cancellation never ends it either
  EndsDuringWait,  // the wait times out, but it completes before the cancellation reaches it
};

struct Reply {
  Outcome outcome = Outcome::Immediate;
  DWORD error = 0;
  std::vector<std::uint8_t> data;      // written into the output buffer at completion
  std::optional<DWORD> reportedBytes;  // bytes reported; data.size() when not given
};

const GUID kBridgeGuid{
    0x5C2A9E41, 0x0D7B, 0x4F63, {0x8A, 0x1E, 0xB9, 0x4C, 0x37, 0xD0, 0xE5, 0x28}};
const GUID kOtherClass{
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

struct Interface {
  Interface(std::wstring p, DWORD node, const GUID& c = kBridgeGuid, DWORD f = SPINT_ACTIVE)
      : path(std::move(p)), devInst(node), interfaceClass(c), flags(f) {}
  std::wstring path;
  DWORD devInst;
  GUID interfaceClass;  // what the look-up by path tells; the enumeration lists only the bridges'
  DWORD flags;          // SPINT_* as the look-up by path tells them
};

// The scripted system. The table's entries are plain functions, so they reach it through one
// pointer that each test sets.
struct System {
  std::vector<Interface> interfaces;
  DWORD classDevsError = 0;         // SetupDiGetClassDevsW fails with this when non-zero
  DWORD openError = 0;              // CreateFileW fails with this when non-zero
  DWORD notifyError = 0;            // RegisterDeviceNotificationW fails with this when non-zero
  DWORD lookupError = 0;            // SetupDiOpenDeviceInterfaceW fails with this when non-zero
  std::function<void()> afterOpen;  // runs once CreateFileW has opened a file
  std::deque<Reply> replies;        // one per request, in order; then `standing`
  Reply standing;

  // What the port did.
  std::vector<std::string> calls;
  std::vector<DWORD> detailSizes;  // the buffer size of every detail call
  std::vector<std::wstring> openedPaths;
  int liveSets = 0;
  std::map<HANDLE, std::string> liveHandles;  // "file" or "event"
  std::vector<DWORD> waits;
  // The notification registration: the window it names and the filter it asks for. Made and
  // undone on the watcher's thread, while the port's caller waits for it.
  HWND notifyWindow = nullptr;
  DEV_BROADCAST_DEVICEINTERFACE_W notifyFilter{};
  DWORD notifyFlags = 0xFFFFFFFF;
  int liveRegistrations = 0;

  // The request the driver still holds.
  struct InFlight {
    HANDLE file = nullptr;
    OVERLAPPED* overlapped = nullptr;
    std::uint8_t* out = nullptr;
    DWORD outSize = 0;
    Reply reply;
    bool cancelled = false;
  };
  std::optional<InFlight> inFlight;
  DWORD completedBytes = 0;
  DWORD completedError = 0;
  int nextHandle = 0x100;
};

System* g_system = nullptr;

HANDLE NewHandle(const char* kind) {
  const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(g_system->nextHandle++));
  g_system->liveHandles[h] = kind;
  return h;
}

// A late completion: the driver writes what it has into the buffer it was given. The port must
// never let this happen after it has handed the buffer back.
void FinishLate(System::InFlight& r) {
  std::fill_n(r.out, r.outSize, 0xEE);
}

void Complete(System::InFlight& r) {
  const DWORD n = std::min<DWORD>(static_cast<DWORD>(r.reply.data.size()), r.outSize);
  if (n != 0) std::memcpy(r.out, r.reply.data.data(), n);
  g_system->completedBytes = r.reply.reportedBytes.value_or(n);
  g_system->completedError = 0;
}

HDEVINFO WINAPI StubGetClassDevs(const GUID* guid, PCWSTR, HWND, DWORD flags) {
  g_system->calls.push_back("SetupDiGetClassDevsW");
  EXPECT_EQ(std::memcmp(guid, &kBridgeGuid, sizeof(GUID)), 0) << "the bridge's interface class";
  EXPECT_EQ(flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (g_system->classDevsError != 0) {
    ::SetLastError(g_system->classDevsError);
    return INVALID_HANDLE_VALUE;
  }
  ++g_system->liveSets;
  return reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(0x5E7));
}

BOOL WINAPI StubEnumInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                               PSP_DEVICE_INTERFACE_DATA data) {
  g_system->calls.push_back("SetupDiEnumDeviceInterfaces");
  EXPECT_EQ(std::memcmp(guid, &kBridgeGuid, sizeof(GUID)), 0);
  EXPECT_EQ(data->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA));
  if (index >= g_system->interfaces.size()) {
    ::SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->Reserved = index;
  return TRUE;
}

BOOL WINAPI StubGetDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                          PSP_DEVINFO_DATA node) {
  g_system->detailSizes.push_back(size);
  const Interface& i = g_system->interfaces.at(data->Reserved);
  const DWORD offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  const DWORD need = offset + static_cast<DWORD>((i.path.size() + 1) * sizeof(WCHAR));
  if (required != nullptr) *required = need;
  if (detail == nullptr || size < need) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
    ::SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  std::memcpy(reinterpret_cast<std::uint8_t*>(detail) + offset, i.path.c_str(),
              (i.path.size() + 1) * sizeof(WCHAR));
  if (node != nullptr) {
    EXPECT_EQ(node->cbSize, sizeof(SP_DEVINFO_DATA));
    node->DevInst = i.devInst;
  }
  return TRUE;
}

BOOL WINAPI StubDestroySet(HDEVINFO) {
  --g_system->liveSets;
  return TRUE;
}

HDEVINFO WINAPI StubCreateSet(const GUID*, HWND) {
  g_system->calls.push_back("SetupDiCreateDeviceInfoList");
  ++g_system->liveSets;
  return reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(0x5E8));
}

// The system finds an interface by its path without regard to case, whatever its class and
// whether or not its device is there.
BOOL WINAPI StubOpenInterface(HDEVINFO, PCWSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA data) {
  g_system->calls.push_back("SetupDiOpenDeviceInterfaceW");
  EXPECT_EQ(data->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA));
  if (g_system->lookupError != 0) {
    ::SetLastError(g_system->lookupError);
    return FALSE;
  }
  for (std::size_t k = 0; k < g_system->interfaces.size(); ++k) {
    const Interface& i = g_system->interfaces[k];
    if (::CompareStringOrdinal(path, -1, i.path.c_str(), -1, TRUE) == CSTR_EQUAL) {
      data->InterfaceClassGuid = i.interfaceClass;
      data->Flags = i.flags;
      data->Reserved = k;
      return TRUE;
    }
  }
  ::SetLastError(ERROR_NO_SUCH_DEVICE_INTERFACE);
  return FALSE;
}

HANDLE WINAPI StubCreateFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                             DWORD disposition, DWORD flags, HANDLE) {
  g_system->calls.push_back("CreateFileW");
  g_system->openedPaths.emplace_back(path);
  EXPECT_EQ(access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(share, 0u) << "no sharing";
  EXPECT_EQ(disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_NE(flags & FILE_FLAG_OVERLAPPED, 0u);
  if (g_system->openError != 0) {
    ::SetLastError(g_system->openError);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE file = NewHandle("file");
  if (g_system->afterOpen) g_system->afterOpen();
  return file;
}

BOOL WINAPI StubIoControl(HANDLE file, DWORD, LPVOID, DWORD, LPVOID out, DWORD outSize, LPDWORD,
                          LPOVERLAPPED overlapped) {
  g_system->calls.push_back("DeviceIoControl");
  EXPECT_NE(overlapped, nullptr) << "the handle is overlapped: every request needs its own";
  EXPECT_NE(overlapped->hEvent, nullptr);
  if (g_system->inFlight) {
    FinishLate(*g_system->inFlight);  // the earlier request ends now, into its old buffer
    g_system->inFlight.reset();
  }
  Reply reply = g_system->standing;
  if (!g_system->replies.empty()) {
    reply = g_system->replies.front();
    g_system->replies.pop_front();
  }
  System::InFlight r{file, overlapped, static_cast<std::uint8_t*>(out), outSize, reply, false};
  switch (reply.outcome) {
    case Outcome::Immediate:
      Complete(r);
      return TRUE;
    case Outcome::Fails:
      ::SetLastError(reply.error);
      return FALSE;
    default:
      g_system->inFlight = r;
      ::SetLastError(ERROR_IO_PENDING);
      return FALSE;
  }
}

HANDLE WINAPI StubCreateEvent(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initial, LPCWSTR) {
  g_system->calls.push_back("CreateEventW");
  EXPECT_TRUE(manualReset);
  EXPECT_FALSE(initial);
  return NewHandle("event");
}

DWORD WINAPI StubWait(HANDLE event, DWORD milliseconds) {
  g_system->calls.push_back("WaitForSingleObject");
  g_system->waits.push_back(milliseconds);
  if (!g_system->inFlight || g_system->inFlight->overlapped->hEvent != event) return WAIT_OBJECT_0;
  System::InFlight& r = *g_system->inFlight;
  if (r.reply.outcome == Outcome::Pending) {
    Complete(r);
  } else if (r.cancelled && r.reply.outcome == Outcome::EndsDuringWait) {
    Complete(r);
  } else if (r.cancelled && r.reply.outcome == Outcome::Never) {
    FinishLate(r);  // what the driver wrote before it gave the request up
    g_system->completedBytes = 0;
    g_system->completedError = ERROR_OPERATION_ABORTED;
  } else {
    return WAIT_TIMEOUT;
  }
  g_system->inFlight.reset();
  return WAIT_OBJECT_0;
}

BOOL WINAPI StubOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD bytes, BOOL wait) {
  g_system->calls.push_back("GetOverlappedResult");
  EXPECT_FALSE(wait) << "an unbounded wait for the driver";
  if (g_system->inFlight) {
    ::SetLastError(ERROR_IO_INCOMPLETE);
    return FALSE;
  }
  *bytes = g_system->completedBytes;
  if (g_system->completedError != 0) {
    ::SetLastError(g_system->completedError);
    return FALSE;
  }
  return TRUE;
}

// The driver ends the request it still holds, late, into the buffer it was given.
void DriverLetsGo() {
  ASSERT_TRUE(g_system->inFlight.has_value());
  FinishLate(*g_system->inFlight);
  g_system->inFlight.reset();
}

BOOL WINAPI StubCancel(HANDLE file, LPOVERLAPPED overlapped) {
  g_system->calls.push_back("CancelIoEx");
  if (!g_system->inFlight) {
    ::SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  EXPECT_EQ(file, g_system->inFlight->file);
  EXPECT_EQ(overlapped, g_system->inFlight->overlapped);
  g_system->inFlight->cancelled = true;
  return TRUE;
}

BOOL WINAPI StubCloseHandle(HANDLE handle) {
  const auto it = g_system->liveHandles.find(handle);
  if (it == g_system->liveHandles.end()) {
    ADD_FAILURE() << "closing a handle that is not open";
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (g_system->inFlight &&
      (g_system->inFlight->file == handle || g_system->inFlight->overlapped->hEvent == handle)) {
    ADD_FAILURE() << "closed the " << it->second << " of a request the driver still holds";
  }
  g_system->calls.push_back("CloseHandle(" + it->second + ")");
  g_system->liveHandles.erase(it);
  return TRUE;
}

const auto kRegistration = reinterpret_cast<HDEVNOTIFY>(static_cast<std::uintptr_t>(0xD0C));

HDEVNOTIFY WINAPI StubRegisterNotification(HANDLE recipient, LPVOID filter, DWORD flags) {
  g_system->calls.push_back("RegisterDeviceNotificationW");
  std::memcpy(&g_system->notifyFilter, filter, sizeof g_system->notifyFilter);
  g_system->notifyFlags = flags;
  if (g_system->notifyError != 0) {
    ::SetLastError(g_system->notifyError);
    return nullptr;
  }
  g_system->notifyWindow = static_cast<HWND>(recipient);
  ++g_system->liveRegistrations;
  return kRegistration;
}

BOOL WINAPI StubUnregisterNotification(HDEVNOTIFY handle) {
  g_system->calls.push_back(handle == kRegistration ? "UnregisterDeviceNotification"
                                                    : "UnregisterDeviceNotification(unknown)");
  --g_system->liveRegistrations;
  return TRUE;
}

// The system tells the registered window of a device-interface event, as the plug-and-play
// manager does: a sent WM_DEVICECHANGE, handled by the time the call returns. The notice names
// `name` and is `size` bytes long (by default just long enough for the name and its NUL); the
// memory behind it ends there.
void Notify(WPARAM event, const GUID& interfaceClass, const std::wstring& name,
            std::optional<DWORD> size = std::nullopt) {
  ASSERT_NE(g_system->notifyWindow, nullptr);
  constexpr std::size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  const std::size_t whole = kNameOffset + (name.size() + 1) * sizeof(wchar_t);
  const std::size_t given = size.value_or(static_cast<DWORD>(whole));
  std::vector<DWORD> storage((std::max(whole, given) + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
  std::memcpy(bytes + kNameOffset, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
  notice->dbcc_size = static_cast<DWORD>(given);
  notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  notice->dbcc_classguid = interfaceClass;
  // Only `given` bytes are the notice's: copied into memory of exactly that size, so that a read
  // beyond it is a read outside the block.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(given, 1)]);
  std::memcpy(exact.get(), bytes, given);
  ::SendMessageW(g_system->notifyWindow, WM_DEVICECHANGE, event,
                 reinterpret_cast<LPARAM>(exact.get()));
}

// A notice of the whole class: a full structure with an empty name.
void Notify(WPARAM event, const GUID& interfaceClass,
            DWORD size = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
  ASSERT_NE(g_system->notifyWindow, nullptr);
  DEV_BROADCAST_DEVICEINTERFACE_W notice{};
  notice.dbcc_size = size;
  notice.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  notice.dbcc_classguid = interfaceClass;
  ::SendMessageW(g_system->notifyWindow, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&notice));
}

Win32Api StandIn() {
  Win32Api api{};
  api.SetupDiGetClassDevsW = StubGetClassDevs;
  api.SetupDiEnumDeviceInterfaces = StubEnumInterfaces;
  api.SetupDiGetDeviceInterfaceDetailW = StubGetDetail;
  api.SetupDiDestroyDeviceInfoList = StubDestroySet;
  api.SetupDiCreateDeviceInfoList = StubCreateSet;
  api.SetupDiOpenDeviceInterfaceW = StubOpenInterface;
  api.CreateFileW = StubCreateFile;
  api.DeviceIoControl = StubIoControl;
  api.CreateEventW = StubCreateEvent;
  api.WaitForSingleObject = StubWait;
  api.GetOverlappedResult = StubOverlappedResult;
  api.CancelIoEx = StubCancel;
  api.CloseHandle = StubCloseHandle;
  api.RegisterDeviceNotificationW = StubRegisterNotification;
  api.UnregisterDeviceNotification = StubUnregisterNotification;
  return api;
}

class Win32PortTest : public ::testing::Test {
 protected:
  void SetUp() override { g_system = &system; }
  void TearDown() override {
    port.reset();
    EXPECT_EQ(system.liveSets, 0) << "every device information set is destroyed";
    EXPECT_TRUE(system.liveHandles.empty()) << "every file and event handle is closed";
    EXPECT_EQ(system.liveRegistrations, 0) << "the notification registration is undone";
    if (system.notifyWindow != nullptr) {
      EXPECT_FALSE(::IsWindow(system.notifyWindow)) << "the watcher's window is destroyed";
    }
    g_system = nullptr;
  }

  PortHandle OpenOne() {
    system.interfaces = {{L"\\\\?\\usb#vid_3c5a&pid_7a31#1#{guid}", 7}};
    std::vector<InterfaceEntry> entries;
    EXPECT_TRUE(port->Enumerate(kBridgeInterfaceClass, entries));
    const PortHandle h = entries.empty() ? kInvalidPortHandle : port->Open(entries[0].devicePath);
    EXPECT_NE(h, kInvalidPortHandle);
    system.calls.clear();
    return h;
  }

  test::ScopedEnv defaultBound{"ZEBL_REPLY_TIMEOUT_MS", nullptr};
  test::ScopedEnv deviceEvents{"ZEBL_NO_DEVICE_EVENTS", nullptr};
  System system;
  std::unique_ptr<DriverPort> port = MakeWin32Port(StandIn());
};

TEST_F(Win32PortTest, EnumeratesPresentInterfacesInOrderWithTheirNodes) {
  system.interfaces = {{L"\\\\?\\usb#a", 0x11}, {L"\\\\?\\usb#b", 0x22}, {L"\\\\?\\usb#c", 0x33}};
  std::vector<InterfaceEntry> entries{{"stale", 1}};
  ASSERT_TRUE(port->Enumerate(kBridgeInterfaceClass, entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].devicePath, "\\\\?\\usb#a");
  EXPECT_EQ(entries[1].devicePath, "\\\\?\\usb#b");
  EXPECT_EQ(entries[2].devicePath, "\\\\?\\usb#c");
  EXPECT_EQ(entries[0].deviceInstance, 0x11u);
  EXPECT_EQ(entries[2].deviceInstance, 0x33u);

  std::uint32_t instance = 0;
  EXPECT_TRUE(port->InstanceAt(kBridgeInterfaceClass, 1, instance));
  EXPECT_EQ(instance, 0x22u);
  EXPECT_FALSE(port->InstanceAt(kBridgeInterfaceClass, 3, instance));
  EXPECT_EQ(instance, 0x22u);

  system.interfaces.clear();  // as under Wine: no interface of the class
  EXPECT_TRUE(port->Enumerate(kBridgeInterfaceClass, entries));
  EXPECT_TRUE(entries.empty());

  system.classDevsError = ERROR_ACCESS_DENIED;
  EXPECT_FALSE(port->Enumerate(kBridgeInterfaceClass, entries));
  EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(port->Enumerate("not a class", entries));
  EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(Win32PortTest, DevicePathLongerThanAnyFixedBufferSurvivesTheRoundTrip) {
  // 2000 characters and more, with characters outside ASCII: UTF-8 at the port's interface,
  // the same UTF-16 at CreateFileW.
  std::wstring wide = L"\\\\?\\usb#vid_3c5a&pid_7a31#\u00FCber-\u20AC-";
  wide += std::wstring(2000, L'x');
  wide += L"\U0001F50C";
  system.interfaces = {{wide, 5}};
  std::vector<InterfaceEntry> entries;
  ASSERT_TRUE(port->Enumerate(kBridgeInterfaceClass, entries));
  ASSERT_EQ(entries.size(), 1u);
  const std::string expected =
      "\\\\?\\usb#vid_3c5a&pid_7a31#\xC3\xBC"
      "ber-\xE2\x82\xAC-" +
      std::string(2000, 'x') + "\xF0\x9F\x94\x8C";
  EXPECT_EQ(entries[0].devicePath, expected);
  // Sized by a first call without a buffer, then exactly that.
  ASSERT_EQ(system.detailSizes.size(), 2u);
  EXPECT_EQ(system.detailSizes[0], 0u);
  EXPECT_EQ(system.detailSizes[1], offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                       (wide.size() + 1) * sizeof(WCHAR));

  const PortHandle h = port->Open(entries[0].devicePath);
  ASSERT_NE(h, kInvalidPortHandle);
  ASSERT_EQ(system.openedPaths.size(), 1u);
  EXPECT_EQ(system.openedPaths[0], wide);
  port->Close(h);
}

TEST_F(Win32PortTest, OpenPassesTheSystemsErrorUpAndRefusesPathsItCannotName) {
  system.interfaces = {{L"\\\\?\\usb#held", 3}};
  system.openError = ERROR_SHARING_VIOLATION;
  EXPECT_EQ(port->Open("\\\\?\\usb#held"), kInvalidPortHandle);
  EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_SHARING_VIOLATION));

  system.openedPaths.clear();
  for (const std::string& bad : {std::string(), std::string("a\0b", 3), std::string("\xFF\xFE")}) {
    EXPECT_EQ(port->Open(bad), kInvalidPortHandle);
    EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_TRUE(system.openedPaths.empty()) << "a path that is not the one given is never opened";
}

TEST_F(Win32PortTest, OpenByPathLooksUpThatInterfaceAloneAndKnowsItsNode) {
  system.interfaces = {{L"\\\\?\\usb#vid_3c5a&pid_7a31#a", 0x11},
                       {L"\\\\?\\usb#vid_3c5a&pid_7a31#b", 0x22}};
  // Written as another caller may write it: the system compares interface paths without case.
  const PortHandle h = port->Open("\\\\?\\USB#VID_3C5A&PID_7A31#B");
  ASSERT_NE(h, kInvalidPortHandle);
  auto called = [&](const char* name) {
    return std::count(system.calls.begin(), system.calls.end(), name);
  };
  EXPECT_EQ(called("SetupDiGetClassDevsW"), 0) << "no enumeration of the class";
  EXPECT_EQ(called("SetupDiEnumDeviceInterfaces"), 0);
  EXPECT_EQ(called("SetupDiOpenDeviceInterfaceW"), 2) << "before the open and with it done";
  EXPECT_THAT(system.openedPaths, ElementsAre(L"\\\\?\\USB#VID_3C5A&PID_7A31#B"));
  std::uint32_t instance = 0;
  EXPECT_TRUE(port->InstanceOf(h, instance));
  EXPECT_EQ(instance, 0x22u);
  port->Close(h);
  EXPECT_FALSE(port->InstanceOf(h, instance)) << "a closed handle reaches no device";
}

TEST_F(Win32PortTest, OpenByPathRefusesWhatIsNotAnActiveInterfaceOfTheClass) {
  const std::wstring path = L"\\\\?\\usb#vid_3c5a&pid_7a31#a";
  const std::string path8 = "\\\\?\\usb#vid_3c5a&pid_7a31#a";
  const struct {
    const char* name;
    std::vector<Interface> interfaces;
    DWORD lookupError;
    std::function<void()> afterOpen;
    std::uint32_t error;
    bool opensFile;
  } cases[] = {
      {"vanished: no interface at the path", {{L"\\\\?\\usb#other", 0x12}}, 0, {}, 2, false},
      {"an interface of another class", {{path, 0x11, kOtherClass}}, 0, {}, 2, false},
      {"its device unplugged: the interface not active",
       {{path, 0x11, kBridgeGuid, 0}},
       0,
       {},
       2,
       false},
      {"removed", {{path, 0x11, kBridgeGuid, SPINT_ACTIVE | SPINT_REMOVED}}, 0, {}, 2, false},
      {"the look-up refused", {{path, 0x11}}, ERROR_ACCESS_DENIED, {}, 5, false},
      {"gone once the file is open",
       {{path, 0x11}},
       0,
       [] { g_system->interfaces.clear(); },
       2,
       true},
      {"another node at the path once the file is open",
       {{path, 0x11}},
       0,
       [] { g_system->interfaces[0].devInst = 0x99; },
       2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system.interfaces = c.interfaces;
    system.lookupError = c.lookupError;
    system.afterOpen = c.afterOpen;
    system.calls.clear();
    system.openedPaths.clear();
    EXPECT_EQ(port->Open(path8), kInvalidPortHandle);
    EXPECT_EQ(GetLastSystemError(), c.error);
    EXPECT_EQ(system.openedPaths.size(), c.opensFile ? 1u : 0u)
        << "nothing but an active bridge interface is ever opened";
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "CloseHandle(file)"),
              c.opensFile ? 1 : 0);
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "SetupDiGetClassDevsW"), 0);
    EXPECT_EQ(system.liveSets, 0);
  }
}

TEST_F(Win32PortTest, EachRequestHasItsOwnEventAndEndsAsTheDriverSays) {
  const PortHandle h = OpenOne();
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::uint32_t error;
    std::uint32_t bytes;
  } const cases[] = {
      {"completes at once", {Outcome::Immediate, 0, {1, 2, 3}, {}}, true, 0, 3},
      {"completes after a wait", {Outcome::Pending, 0, {4, 5}, {}}, true, 0, 2},
      {"no data", {Outcome::Immediate, 0, {}, {}}, true, 0, 0},
      {"fails with 1167", {Outcome::Fails, ERROR_DEVICE_NOT_CONNECTED, {}, {}}, false, 1167, 0},
      {"fails with 31", {Outcome::Fails, ERROR_GEN_FAILURE, {}, {}}, false, 31, 0},
      {"reports more than the buffer", {Outcome::Immediate, 0, {9}, 9}, false, 31, 0},
      {"ends just as the wait gives up", {Outcome::EndsDuringWait, 0, {6}, {}}, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system.replies = {c.reply};
    std::uint8_t out[4] = {};
    std::uint32_t returned = 77;
    EXPECT_EQ(port->IoControl(h, 0x222004, out, sizeof out, out, sizeof out, returned), c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastSystemError(), c.error);
    }
    EXPECT_EQ(returned, c.bytes);
    if (c.ok) {
      for (std::uint32_t k = 0; k < c.bytes; ++k) EXPECT_EQ(out[k], c.reply.data[k]);
    }
    // One event of its own, closed before the call returns.
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "CreateEventW"), 1);
    EXPECT_EQ(system.calls.back(), "CloseHandle(event)");
    EXPECT_EQ(system.liveHandles.size(), 1u);
    system.calls.clear();
  }
  port->Close(h);
}

TEST_F(Win32PortTest, RequestThatNeverCompletesIsCancelledAndItsBufferLeftAlone) {
  const PortHandle h = OpenOne();
  system.replies = {{Outcome::Never, 0, {}, {}}, {Outcome::Pending, 0, {0x42, 0x43}, {}}};

  std::uint8_t first[8] = {};
  std::uint32_t returned = 0;
  EXPECT_FALSE(port->IoControl(h, 0x222004, first, sizeof first, first, sizeof first, returned));
  EXPECT_EQ(GetLastSystemError(), 121u);
  EXPECT_EQ(returned, 0u);
  // Bounded by the same 5 s as every backend; cancelled, and waited for until the driver has
  // let go of the buffer, before the event is closed.
  EXPECT_THAT(system.waits, ElementsAre(5000u, 5000u));
  EXPECT_THAT(system.calls,
              ElementsAre("CreateEventW", "DeviceIoControl", "WaitForSingleObject", "CancelIoEx",
                          "WaitForSingleObject", "GetOverlappedResult", "CloseHandle(event)"));
  for (std::uint8_t b : first) EXPECT_EQ(b, 0) << "the aborted request's bytes reached the caller";

  // The buffer is the caller's again: whatever is put there now stays.
  std::fill(std::begin(first), std::end(first), 0xC5);
  std::uint8_t second[2] = {};
  ASSERT_TRUE(port->IoControl(h, 0x222008, second, sizeof second, second, sizeof second, returned))
      << "the same handle serves the next request";
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(second[0], 0x42);
  EXPECT_EQ(second[1], 0x43);
  port->Close(h);
  for (std::uint8_t b : first) EXPECT_EQ(b, 0xC5) << "the cancelled request wrote late";
}

TEST_F(Win32PortTest, ReplyBoundFollowsTheSameVariableAsTheEmulatedPort) {
  const test::ScopedEnv shortBound("ZEBL_REPLY_TIMEOUT_MS", "250");
  const PortHandle h = OpenOne();
  system.replies = {{Outcome::Never, 0, {}, {}}};
  std::uint32_t returned = 0;
  EXPECT_FALSE(port->IoControl(h, 0x222004, nullptr, 0, nullptr, 0, returned));
  EXPECT_EQ(GetLastSystemError(), 121u);
  EXPECT_THAT(system.waits, ElementsAre(250u, 250u));
  port->Close(h);
}

TEST_F(Win32PortTest, CancellationThatNeverEndsLeavesTheRequestToTheDriverAndReturns) {
  const PortHandle h = OpenOne();
  system.replies = {{Outcome::Unending, 0, {}, {}}};
  std::uint8_t buffer[8] = {};
  std::uint32_t returned = 0;
  EXPECT_FALSE(
      port->IoControl(h, 0x222004, buffer, sizeof buffer, buffer, sizeof buffer, returned));
  EXPECT_EQ(GetLastSystemError(), 121u);
  // Both waits bounded; the event stays open for the driver to signal.
  EXPECT_THAT(system.waits, ElementsAre(5000u, 5000u));
  EXPECT_THAT(system.calls, ElementsAre("CreateEventW", "DeviceIoControl", "WaitForSingleObject",
                                        "CancelIoEx", "WaitForSingleObject"));

  // The handle takes nothing more; the driver is never asked again.
  system.calls.clear();
  EXPECT_FALSE(
      port->IoControl(h, 0x222008, buffer, sizeof buffer, buffer, sizeof buffer, returned));
  EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_BUSY));
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "DeviceIoControl"), 0);

  // Closed by its user, the file stays open while the driver holds the request.
  port->Close(h);
  EXPECT_EQ(system.liveHandles.size(), 2u) << "the file and the request's event";

  // The driver lets go at last, into the port's buffer; then the port frees what it kept.
  DriverLetsGo();
  for (std::uint8_t b : buffer) EXPECT_EQ(b, 0) << "the driver wrote into the caller's buffer";
  port.reset();
  EXPECT_TRUE(system.liveHandles.empty());
}

TEST_F(Win32PortTest, RequestTheDriverStillHoldsOutlivesThePort) {
  const PortHandle h = OpenOne();
  system.replies = {{Outcome::Unending, 0, {}, {}}};
  std::uint8_t buffer[4] = {};
  std::uint32_t returned = 0;
  EXPECT_FALSE(
      port->IoControl(h, 0x222004, buffer, sizeof buffer, buffer, sizeof buffer, returned));
  port->Close(h);
  port.reset();
  EXPECT_EQ(system.liveHandles.size(), 2u) << "nothing the driver may use is closed or freed";
  DriverLetsGo();  // writes into memory the port never gave back
  for (std::uint8_t b : buffer) EXPECT_EQ(b, 0);
  system.liveHandles.clear();  // the system's to reclaim when the process ends
}

TEST_F(Win32PortTest, HandlesAreThePortsOwnAndCloseOnce) {
  const PortHandle h = OpenOne();
  std::uint8_t b[1] = {};
  std::uint32_t returned = 0;
  EXPECT_FALSE(port->IoControl(h + 100, 0x222004, b, 1, b, 1, returned));
  EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(port->IoControl(h, 0x222004, nullptr, 4, b, 1, returned));
  EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));

  port->Close(h);
  EXPECT_THAT(system.calls, ElementsAre("CloseHandle(file)"));
  port->Close(h);  // a second close is a no-op
  EXPECT_FALSE(port->IoControl(h, 0x222004, b, 1, b, 1, returned));
  EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_THAT(system.calls, ElementsAre("CloseHandle(file)"));
}

TEST_F(Win32PortTest, ArrivalAndRemovalOfTheClassWakeEveryWaiter) {
  const std::uint64_t start = port->DeviceListChanges();
  // One registration, for the bridge class's interfaces, on a message-only window.
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "RegisterDeviceNotificationW"), 1);
  EXPECT_EQ(system.notifyFilter.dbcc_size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W));
  EXPECT_EQ(system.notifyFilter.dbcc_devicetype, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
  EXPECT_EQ(std::memcmp(&system.notifyFilter.dbcc_classguid, &kBridgeGuid, sizeof(GUID)), 0);
  EXPECT_EQ(system.notifyFlags, static_cast<DWORD>(DEVICE_NOTIFY_WINDOW_HANDLE));
  ASSERT_NE(system.notifyWindow, nullptr) << DeviceEventsFallback(*port);
  EXPECT_EQ(DeviceEventsFallback(*port), "");
  EXPECT_NE(::GetAncestor(system.notifyWindow, GA_PARENT), ::GetDesktopWindow())
      << "a message-only window, not one on the desktop";
  EXPECT_NE(::GetWindowThreadProcessId(system.notifyWindow, nullptr), ::GetCurrentThreadId())
      << "the window belongs to the watcher's own thread";

  // Every waiter wakes on one arrival, whether it began waiting before or after it, and the
  // woken threads' enumerations share one look at the system.
  constexpr int kWaiters = 6;
  std::vector<std::uint64_t> woke(kWaiters, start);
  std::vector<std::size_t> listed(kWaiters, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      woke[i] = port->WaitForDeviceListChange(start, kEventBound);
      std::vector<InterfaceEntry> entries;
      if (port->Enumerate(kBridgeInterfaceClass, entries)) listed[i] = entries.size();
    });
  }
  system.interfaces = {{L"\\\\?\\usb#a", 0x11}};
  Notify(DBT_DEVICEARRIVAL, kBridgeGuid);
  for (std::thread& t : waiters) t.join();
  const std::uint64_t arrived = port->DeviceListChanges();
  EXPECT_NE(arrived, start);
  for (std::uint64_t value : woke) EXPECT_EQ(value, arrived);
  for (std::size_t n : listed) EXPECT_EQ(n, 1u);
  auto lookups = [&] {
    return std::count(system.calls.begin(), system.calls.end(), "SetupDiGetClassDevsW");
  };
  EXPECT_EQ(lookups(), 1) << "one enumeration for one change";
  // A caller that did not wait asks the system itself.
  std::vector<InterfaceEntry> entries;
  system.interfaces.push_back({L"\\\\?\\usb#b", 0x22});
  ASSERT_TRUE(port->Enumerate(kBridgeInterfaceClass, entries));
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(lookups(), 2);

  // What is not an arrival or removal of the class changes nothing.
  const GUID otherClass{
      0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
  const DWORD full = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
  const struct {
    WPARAM event;
    const GUID* interfaceClass;
    DWORD size;
  } unrelated[] = {{DBT_DEVICEQUERYREMOVE, &kBridgeGuid, full},
                   {DBT_DEVICEREMOVEPENDING, &kBridgeGuid, full},
                   {DBT_DEVICEARRIVAL, &otherClass, full},
                   {DBT_DEVICEREMOVECOMPLETE, &otherClass, full},
                   {DBT_DEVICEARRIVAL, &kBridgeGuid, sizeof(DEV_BROADCAST_HDR)}};
  for (const auto& u : unrelated) Notify(u.event, *u.interfaceClass, u.size);
  ::SendMessageW(system.notifyWindow, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  EXPECT_EQ(port->DeviceListChanges(), arrived);
  EXPECT_EQ(port->WaitForDeviceListChange(arrived, 1ms), arrived) << "a time-out returns seen";

  Notify(DBT_DEVICEREMOVECOMPLETE, kBridgeGuid);
  EXPECT_NE(port->WaitForDeviceListChange(arrived, kEventBound), arrived);
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "RegisterDeviceNotificationW"), 1)
      << "one watcher serves every wait";

  // The port's end stops the watcher: registration undone, then its window destroyed (checked
  // at the test's end), and its thread joined.
  port.reset();
  EXPECT_EQ(system.calls.back(), "UnregisterDeviceNotification");
}

TEST_F(Win32PortTest, AWaitForOneBridgeWakesForItsOwnNoticesAndThoseNamingNone) {
  // As SetupAPI gives the paths; the notices name them in upper case, as the system does. B's
  // path holds a letter outside ASCII, which the system's case mapping folds too.
  const std::string a = "\\\\?\\usb#vid_3c5a&pid_7a31#a#{5c2a9e41-0d7b-4f63-8a1e-b94c37d0e528}";
  const std::string b =
      "\\\\?\\usb#vid_3c5a&pid_7a31#\xC3\xBC"
      "b#{5c2a9e41-0d7b-4f63-8a1e-b94c37d0e528}";
  const std::wstring aUpper =
      L"\\\\?\\USB#VID_3C5A&PID_7A31#A#{5C2A9E41-0D7B-4F63-8A1E-B94C37D0E528}";
  const std::wstring aLower =
      L"\\\\?\\usb#vid_3c5a&pid_7a31#a#{5c2a9e41-0d7b-4f63-8a1e-b94c37d0e528}";
  const std::wstring bUpper =
      L"\\\\?\\USB#VID_3C5A&PID_7A31#\u00DCB#{5C2A9E41-0D7B-4F63-8A1E-B94C37D0E528}";
  constexpr DWORD kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  const struct {
    const char* name;
    WPARAM event;
    const GUID* interfaceClass;
    std::wstring notice;
    std::optional<DWORD> size;
    bool changesA, changesB, changesList;
  } cases[] = {
      {"B arrives", DBT_DEVICEARRIVAL, &kBridgeGuid, bUpper, {}, false, true, true},
      {"A leaves", DBT_DEVICEREMOVECOMPLETE, &kBridgeGuid, aUpper, {}, true, false, true},
      {"A arrives", DBT_DEVICEARRIVAL, &kBridgeGuid, aLower, {}, true, false, true},
      {"B leaves", DBT_DEVICEREMOVECOMPLETE, &kBridgeGuid, bUpper, {}, false, true, true},
      // The name's NUL lies beyond the notice's size: it cannot be matched, so it is everyone's.
      {"a name cut short", DBT_DEVICEARRIVAL, &kBridgeGuid, bUpper,
       kNameOffset + 10 * sizeof(wchar_t), true, true, true},
      {"the whole class, no name", DBT_DEVICEARRIVAL, &kBridgeGuid, L"", kNameOffset, true, true,
       true},
      {"an empty name", DBT_DEVICEREMOVECOMPLETE, &kBridgeGuid, L"", {}, true, true, true},
      {"another class naming A", DBT_DEVICEARRIVAL, &kOtherClass, aUpper, {}, false, false, false},
      {"A about to leave", DBT_DEVICEREMOVEPENDING, &kBridgeGuid, aUpper, {}, false, false, false},
  };
  static_cast<void>(port->DeviceListChanges());  // the watcher runs from here
  ASSERT_NE(system.notifyWindow, nullptr) << DeviceEventsFallback(*port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t seenA = port->DeviceChanges(a);
    const std::uint64_t seenB = port->DeviceChanges(b);
    const std::uint64_t seenList = port->DeviceListChanges();
    std::optional<std::thread> waiter;
    std::uint64_t woke = seenA;
    if (c.changesA) {
      waiter.emplace([&] { woke = port->WaitForDeviceChange(a, seenA, kEventBound); });
      // Time for the waiter to be asleep when the notice comes, so that its wake is what is
      // seen; it returns the same either way.
      std::this_thread::sleep_for(20ms);
    }
    Notify(c.event, *c.interfaceClass, c.notice, c.size);
    // The notice has been handled when Notify returns.
    EXPECT_EQ(port->DeviceChanges(a) != seenA, c.changesA);
    EXPECT_EQ(port->DeviceChanges(b) != seenB, c.changesB);
    EXPECT_EQ(port->DeviceListChanges() != seenList, c.changesList);
    if (waiter) {
      waiter->join();
      EXPECT_NE(woke, seenA);
      EXPECT_EQ(woke, port->DeviceChanges(a));
    } else {
      EXPECT_EQ(port->WaitForDeviceChange(a, seenA, 1ms), seenA) << "a time-out returns seen";
    }
  }
}

TEST_F(Win32PortTest, WithoutNotificationsTheWaitIsTheSlowPoll) {
  const struct {
    const char* name;
    DWORD notifyError;
    const char* switchedOff;
    int registrations;
    const char* reason;
  } cases[] = {
      {"registration refused", ERROR_CALL_NOT_IMPLEMENTED, nullptr, 1,
       "RegisterDeviceNotificationW failed with error 120"},
      {"switched off", 0, "1", 0, "ZEBL_NO_DEVICE_EVENTS=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system.calls.clear();
    system.notifyError = c.notifyError;
    const test::ScopedEnv off("ZEBL_NO_DEVICE_EVENTS", c.switchedOff);
    port = MakeWin32Port(StandIn());
    const std::uint64_t seen = port->DeviceListChanges();
    // No notification will come: each wait ends after a short pause and says "look again".
    EXPECT_NE(port->WaitForDeviceListChange(seen, kEventBound), seen);
    EXPECT_NE(port->WaitForDeviceListChange(seen, kEventBound), seen);
    EXPECT_EQ(port->WaitForDeviceListChange(seen, 0ms), seen);
    const std::string path = "\\\\?\\usb#a";
    const std::uint64_t seenPath = port->DeviceChanges(path);
    EXPECT_NE(port->WaitForDeviceChange(path, seenPath, kEventBound), seenPath);
    EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "RegisterDeviceNotificationW"),
              c.registrations)
        << "asked once, not at every wait";
    EXPECT_EQ(DeviceEventsFallback(*port), c.reason);
    EXPECT_EQ(system.liveRegistrations, 0);
    port.reset();
  }
}

// The system's own SetupAPI, as the program calls it: a list and no error, also where no bridge
// is present (Wine has no ZEBL driver, so it lists none).
TEST(Win32SystemPort, EnumeratesThroughTheSystemsSetupApi) {
  const std::unique_ptr<DriverPort> system = MakeWin32Port();
  std::vector<InterfaceEntry> entries{{"stale", 1}};
  ASSERT_TRUE(system->Enumerate(kBridgeInterfaceClass, entries)) << GetLastSystemError();
  for (const InterfaceEntry& e : entries) EXPECT_FALSE(e.devicePath.empty());
  std::uint32_t count = 99;
  EXPECT_EQ(XQ_QueryDevices(&count, nullptr, QueryCount), status::Ok);
  EXPECT_EQ(count, entries.size()) << "the library's default port on Windows is this one";

  // The system's own registration for the class's notifications: a wait without a change ends
  // at its time-out (the slow poll would say "look again"), and the watcher ends with the port.
  const std::uint64_t seen = system->DeviceListChanges();
  EXPECT_EQ(DeviceEventsFallback(*system), "");
  EXPECT_EQ(system->WaitForDeviceListChange(seen, 30ms), seen);
  const std::string bridge =
      "\\\\?\\usb#vid_3c5a&pid_7a31#none#{5c2a9e41-0d7b-4f63-8a1e-b94c37d0e528}";
  const std::uint64_t seenBridge = system->DeviceChanges(bridge);
  EXPECT_EQ(system->WaitForDeviceChange(bridge, seenBridge, 30ms), seenBridge);

  // The open by path asks the system's SetupAPI for that one interface: a bridge path that is
  // not there, and a device that opens but is no bridge (NUL), both fail as nothing there.
  for (const char* path : {bridge.c_str(), "\\\\.\\NUL"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(system->Open(path), kInvalidPortHandle);
    EXPECT_EQ(GetLastSystemError(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  }
}

// The library over the Windows port: its status table sees the system's numbers.
class Win32LibraryTest : public Win32PortTest {
 protected:
  void SetUp() override {
    Win32PortTest::SetUp();
    system.interfaces = {{L"\\\\?\\usb#vid_3c5a&pid_7a31#1", 9}};
    SetActivePort(port.get());
  }
  void TearDown() override {
    SetActivePort(nullptr);
    Win32PortTest::TearDown();
  }
};

TEST_F(Win32LibraryTest, SharingViolationOnOpenIsOpenFailed) {
  system.openError = ERROR_SHARING_VIOLATION;
  DeviceHandle handle = nullptr;
  EXPECT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::OpenFailed);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(Win32LibraryTest, DisconnectedBridgeIsReportedAsSuch) {
  DeviceHandle handle = nullptr;
  ASSERT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::Ok);
  system.standing = {Outcome::Fails, ERROR_DEVICE_NOT_CONNECTED, {}, {}};
  std::uint32_t version = 0;
  EXPECT_EQ(XQ_GetFirmwareVersion(handle, &version), status::Disconnected);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "CloseHandle(file)"), 1);
}

TEST_F(Win32LibraryTest, BridgeThatHoldsACancelledRequestTimesOutAndIsReleased) {
  DeviceHandle handle = nullptr;
  ASSERT_EQ(XQ_Open(PositionArgument(0), OpenByIndex, &handle), status::Ok);
  system.standing = {Outcome::Unending, 0, {}, {}};
  std::uint32_t version = 0;
  EXPECT_EQ(XQ_GetFirmwareVersion(handle, &version), status::TimedOut);
  EXPECT_EQ(XQ_GetFirmwareVersion(handle, &version), status::Busy);
  EXPECT_EQ(XQ_Release(handle), status::Ok);
  DriverLetsGo();
}

TEST_F(Win32LibraryTest, OpenByPathEnumeratesNothingAndHoldsToItsBridge) {
  const char* const path = "\\\\?\\usb#vid_3c5a&pid_7a31#1";
  DeviceHandle handle = nullptr;
  ASSERT_EQ(XQ_OpenByPath(path, 9, &handle), status::Ok);
  DeviceIdentity identity{};
  ASSERT_EQ(XQ_GetDeviceIdentity(handle, &identity), status::Ok);
  EXPECT_STREQ(identity.DevicePath, path);
  EXPECT_EQ(identity.DeviceInstance, 9u);
  EXPECT_EQ(XQ_Release(handle), status::Ok);

  // Another instance at the path is not the bridge asked for; a path gone is no bridge at all,
  // and is never opened.
  handle = nullptr;
  EXPECT_EQ(XQ_OpenByPath(path, 10, &handle), status::NoDevice);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "CloseHandle(file)"), 2)
      << "the file opened for the wrong instance is closed";
  system.interfaces.clear();
  system.openedPaths.clear();
  EXPECT_EQ(XQ_OpenByPath(path, 9, &handle), status::NoDevice);
  EXPECT_TRUE(system.openedPaths.empty());
  EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "SetupDiGetClassDevsW"), 0)
      << "no open by path enumerates the class";
}

TEST_F(Win32LibraryTest, ArrivalReachesTheLibrarysWaitAndTheNextCount) {
  const std::uint64_t seen = XQ_GetDeviceListChanges();
  std::uint32_t count = 0;
  ASSERT_EQ(XQ_QueryDevices(&count, nullptr, QueryCount), status::Ok);
  EXPECT_EQ(count, 1u);
  // The first call above started the watcher and waited for it.
  ASSERT_NE(system.notifyWindow, nullptr) << DeviceEventsFallback(*port);
  std::atomic<std::uint64_t> woke{seen};
  std::thread waiter([&] { woke = XQ_WaitForDeviceListChange(seen, kEventBound.count()); });
  system.interfaces.push_back({L"\\\\?\\usb#vid_3c5a&pid_7a31#2", 10});
  Notify(DBT_DEVICEARRIVAL, kBridgeGuid);
  waiter.join();
  EXPECT_NE(woke.load(), seen);
  ASSERT_EQ(XQ_QueryDevices(&count, nullptr, QueryCount), status::Ok);
  EXPECT_EQ(count, 2u);
}

}  // namespace
}  // namespace kl80x::port
