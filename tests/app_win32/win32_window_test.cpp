// SPDX-License-Identifier: MIT
// The Win32 window under Wine. The dialog runs modally on a thread of its own, as the program
// runs it, and the test drives it from outside with the controls' own messages and
// notifications; the commands reach the in-process fake port.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <richedit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/win32/rich_edit_pane_sink.h"
#include "kl80x/app/win32/setwell_dlg_win32.h"
#include "kl80x/app/win32/single_instance_win32.h"
#include "kl80x/config/chip_configuration.h"
#include "kl80x/log/logger.h"
#include "kl80x/port/driver_functions.h"
#include "kl80x/port/driver_port.h"
#include "kl80x/port/fake_port.h"
#include "kl80x/test/fake_sleeper.h"

namespace kl80x::win32 {
namespace {

using namespace std::chrono_literals;

// A bound for events that must come; only a broken build ever waits this long.
constexpr auto kEventBound = 60s;
// TestLogger fixes the clock at 5 March 2024, 9:04:07 and 42 ms, and the thread id at 4512. A
// user-facing line therefore starts with exactly these characters, milliseconds padded to three
// digits and the thread id to six. Change this text and the two values there together.
constexpr std::string_view kPrefix = "[2024-03-05 09:04:07:042][004512] ";
// Besides the caption checks, Program::WaitForWindow finds the started program's window by this
// exact text.
constexpr wchar_t kTitle[] = L"KL80X Chip Configuration Programmer";

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());  // the window's texts here are ASCII
}

// The buffer has one place more than the reported length, because GetWindowTextW counts the
// terminator in the size it is given but not in the length it returns. The final resize cuts that
// place off again. A result of zero gives an empty string.
std::wstring WindowText(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
  const int got = ::GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  const int got = ::GetClassNameW(window, name, 64);
  return std::wstring(name, static_cast<std::size_t>(std::max(got, 0)));
}

// Splits at CR LF pairs and keeps empty lines: "a\r\n\r\n" gives "a" and "". A rest without a line
// end is marked, so "a\r\nb" gives "a" and "b<no CR LF>" and a half-written line cannot pass for a
// whole one. A lone CR or LF stays inside its line, and empty text gives no lines.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  if (start != text.size()) lines.push_back(text.substr(start) + "<no CR LF>");
  return lines;
}

// The brackets make empty lines and spaces at either end visible in a failure message.
std::string Listing(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "  [" + line + "]\n";
  return out;
}

// Whether `expected` appears in `lines` in this order, each as a whole line.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& expected) {
  // The search for each expected line starts where the last match ended, so other lines may stand
  // in between but none may come earlier.
  auto at = lines.begin();
  for (const std::string& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end())
      return ::testing::AssertionFailure() << "[" << line << "] missing or out of order in\n"
                                           << Listing(lines);
    // Steps past the match, so an expected line given twice needs two separate lines in the log.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Waits for a state that stays once reached (a window hidden, a text changed, a file written).
bool Eventually(const std::function<bool()>& reached) {
  // The steady clock keeps the bound right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  // The condition is tested before the deadline is looked at, so a state already reached returns
  // true without a sleep. It is sampled about every 10 ms, and a state that comes and goes between
  // two samples would be missed.
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Builds a user-facing line as the log file holds it. An empty message gives the prefix alone,
// which is how a blank user-facing line appears there. Diagnostic lines such as "RecvData" are
// compared without it.
std::string User(std::string_view message) {
  return std::string(kPrefix) + std::string(message);
}

std::filesystem::path FreshFolder(const char* what) {
  // The process id keeps test processes that run side by side apart, and the counter keeps the
  // folders within one process apart. It is atomic, so two threads asking at once still get
  // different numbers.
  static std::atomic<int> counter{0};
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kl80x-win32-" + std::string(what) + "-" +
                       std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter));
  // A past process may have had the same id and left its folder behind; its files would falsify
  // the checks that a folder is empty or a log has a given length.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps each CR LF as written, which SplitCrLf and the line-end checks depend on. A
  // file that does not exist yet reads as empty text, so a poll on a log may begin before the log
  // is created.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's logger for one test: a fixed clock and thread id, its file in a fresh folder,
// standard output recorded, and the window's pane sink.
class TestLogger {
 public:
  // Once built, the logger is reachable through g_pLogger, which is how the dialog and its
  // commands find it. The dialog must therefore be started after this object and be gone before
  // it, as the fixture's members and the tests' local Window objects ensure.
  TestLogger() : folder_(FreshFolder("log")) {
    LoggerEnvironment env;
    env.now = [] { return LocalTime{2024, 3, 5, 9, 4, 7, 42}; };
    env.threadId = [] { return 4512u; };
    // The callback keeps a pointer to this object and may run on a thread other than the test's,
    // hence the lock around the recorded text. The destructor ends the logger before the members
    // the callback uses.
    env.writeStdout = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      stdout_.append(text);
    };
    env.fileName = (folder_ / "test.log").string();
    logger_ = std::make_unique<CLogger>(&WindowPaneSink(), std::move(env));
    g_pLogger = logger_.get();
  }
  ~TestLogger() {
    // The global pointer goes first, so that nothing finds a logger that is being destroyed. The
    // logger goes before the folder, because Windows does not delete a file that is still open in
    // the usual way. An error while removing the folder is ignored and does not fail the test.
    g_pLogger = nullptr;
    logger_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::vector<std::string> FileLines() const { return SplitCrLf(ReadFile(folder_ / "test.log")); }
  std::string Stdout() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stdout_;
  }

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::string stdout_;
  std::unique_ptr<CLogger> logger_;
};

// The window on a thread of its own, run modally until it ends.
class Window {
 public:
  // Starts the dialog's thread and returns when the window has reported its handle, when the
  // dialog has ended, or when the bound has passed. A window that failed to open thus shows as a
  // null Handle(), which the tests assert on first.
  explicit Window(Sleeper* waits, std::optional<std::uint32_t> serialSeed = 1) {
    thread_ = std::thread([this, waits, serialSeed] {
      CSetwellDlg::Options options;
      // TestLogger has already installed the process's logger, with its fixed clock and its own
      // file; the dialog must not put another in its place.
      options.createLogger = false;
      // A fixed seed makes Randomize repeatable, so a test can compare the serial number with a
      // known text.
      options.serialSeed = serialSeed;
      options.waits = waits;
      // Takes the same mutex as the constructor's wait and wakes it. No lock may be held by the
      // dialog's thread when this runs, or the thread would block on itself.
      options.opened = [this](HWND window) {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = window;
        changed_.notify_all();
      };
      // The dialog object lives on the stack of the thread that runs its message loop, so it is
      // gone as soon as that thread's function returns. The test's side reaches it through dialog_
      // alone.
      CSetwellDlg dialog(std::move(options));
      {
        // The inner scope releases the lock before DoModal, which runs for the window's whole
        // life. Holding it longer would block the opened callback and each of the accessors below.
        std::lock_guard<std::mutex> lock(mutex_);
        dialog_ = &dialog;
      }
      const bool ran = dialog.DoModal(::GetModuleHandleW(nullptr));
      // This lock is declared after the dialog and is therefore released before the dialog is
      // destroyed. With dialog_ cleared under it, a later WaitForCommands finds null and not a
      // dead object.
      std::lock_guard<std::mutex> lock(mutex_);
      ran_ = ran;
      ended_ = true;
      dialog_ = nullptr;
      changed_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // The test for ended_ matters when DoModal fails: without it a window that never opened would
    // cost the whole bound.
    changed_.wait_for(lock, kEventBound, [this] { return window_ != nullptr || ended_; });
  }
  ~Window() {
    // The close request is posted, not sent, so this thread goes on to the join whatever the
    // dialog is doing. A window that has already ended gets no message, since its handle may no
    // longer be valid or may belong to another window. The join then makes sure that no dialog
    // code runs after this object is gone.
    if (HWND window = Handle(); window != nullptr && !Ended())
      ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    thread_.join();
  }

  HWND Handle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_;
  }
  HWND Item(int id) { return ::GetDlgItem(Handle(), id); }
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  bool WaitEnded() {
    // True needs both the end within the bound and a success reported by DoModal, so a dialog that
    // failed to run does not count as one that closed properly.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kEventBound, [this] { return ended_; }) && ran_;
  }

  // The user's click: the button's own press and release, and its notification.
  void Click(int id) { ::SendMessageW(Item(id), BM_CLICK, 0, 0); }
  // The user's choice in a list: the new selection, then the list's notification.
  void Choose(int id, int position) {
    ::SendMessageW(Item(id), CB_SETCURSEL, static_cast<WPARAM>(position), 0);
    ::SendMessageW(Handle(), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(Item(id)));
  }
  // Runs a command by its button and waits until it has finished.
  void RunCommand(int id) {
    // SendMessageW returns after the dialog's thread has handled the click, so the wait that
    // follows cannot look for the command before the click was dealt with.
    Click(id);
    WaitForCommands();
  }
  void WaitForCommands() {
    // The lock is held through the whole wait. The dialog's thread needs the same mutex before it
    // can clear dialog_ and leave its function, so the object cannot disappear in the middle of
    // the call.
    std::lock_guard<std::mutex> lock(mutex_);
    if (dialog_ == nullptr) {
      ADD_FAILURE() << "the window is not open";
      return;
    }
    // The dialog object lives until its thread ends, which the destructor waits for.
    dialog_->WaitForCommands();
  }

  // A list without a selection answers CB_ERR, which is -1 here.
  int Position(int id) { return static_cast<int>(::SendMessageW(Item(id), CB_GETCURSEL, 0, 0)); }
  bool Checked(int id) { return ::SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  bool Enabled(int id) { return ::IsWindowEnabled(Item(id)) != FALSE; }
  std::wstring Text(int id) { return WindowText(Item(id)); }
  void SetText(int id, const wchar_t* text) { ::SetWindowTextW(Item(id), text); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // The handle, the dialog pointer and the two flags are shared between the dialog's thread and
  // the test's, with each access under mutex_. The handle keeps its value after the window has
  // closed; Ended() tells whether it still stands for a live window.
  HWND window_ = nullptr;
  CSetwellDlg* dialog_ = nullptr;
  bool ended_ = false;
  bool ran_ = false;
  std::thread thread_;
};

// Gives each test a fake port without devices, a fake sleeper and a fresh logger. The port is made
// active before the test body and withdrawn after it. A Window is a local of the body, so its
// thread has been joined by the time the port and the logger go away.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { port::SetActivePort(&fake_); }
  void TearDown() override { port::SetActivePort(nullptr); }

  // Counts what actually reached the port, which lets a test tell a command that did nothing from
  // one that tried and failed.
  std::size_t RequestsOf(std::uint32_t function) {
    const auto requests = fake_.Requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [function](const port::FakeRequest& r) { return r.function == function; }));
  }

  // One bridge whose every read fails, and waits that hold until the gate opens.
  void ReadsFailAndWaitsHold() {
    // With the gate closed, the command's worker stays in its first wait after a failed read, and
    // a test can look at the window in that state for as long as it likes. The test must open the
    // gate before it waits for the command or for the window's end.
    fake_.AddDevice();
    fake_.FailFunction(port::fn::ReadConfiguration, port::win32::kGenFailure, -1);
    sleeper_.CloseGate();
  }

  port::FakePort fake_;
  test::FakeSleeper sleeper_;
  TestLogger log_;
};

// ---------------------------------------------------------------------------------------------
// The template.

enum class Kind { Group, Label, Field, Button, Radio, Check, List, Pane };

// One control as the template describes it. Place and size are in dialog units, not pixels, with x
// and y counted from the client area's corner. The caption of an unnamed control also serves to
// find it and so must be unique among the unnamed controls of its class.
struct Row {
  int id;  // 0: unnamed
  Kind kind;
  const wchar_t* caption;
  int x, y, width, height;
};

// clang-format off
const Row kRows[] = {
    {0, Kind::Group, L"Device Descriptor", 14, 7, 214, 49},
    {0, Kind::Label, L"Vendor ID", 20, 23, 42, 8},
    {1014, Kind::Field, L"", 84, 19, 31, 14},
    {0, Kind::Label, L"Product ID", 20, 41, 43, 8},
    {1015, Kind::Field, L"", 84, 38, 31, 14},
    {0, Kind::Group, L"String Descriptor", 14, 63, 214, 67},
    {0, Kind::Label, L"Manufacturer", 20, 78, 62, 8},
    {1021, Kind::Field, L"", 66, 74, 126, 14},
    {0, Kind::Label, L"Description", 20, 96, 62, 8},
    {1022, Kind::Field, L"", 66, 92, 126, 14},
    {0, Kind::Label, L"Serial Number", 20, 114, 62, 8},
    {1023, Kind::Field, L"", 66, 111, 81, 14},
    {1033, Kind::Button, L"Randomize", 149, 110, 41, 14},
    {0, Kind::Group, L"Configuration Descriptor", 14, 135, 214, 66},
    {1028, Kind::Radio, L"Bus-powered", 20, 148, 59, 10},
    {1029, Kind::Radio, L"Self-powered", 128, 148, 59, 10},
    {1008, Kind::Check, L"Remote wakeup", 19, 164, 68, 10},
    {0, Kind::Label, L"Max Power (mA)", 20, 180, 56, 8},
    {1012, Kind::Field, L"", 77, 177, 26, 14},
    {0, Kind::Group, L"Pin Drive Strength Control", 14, 208, 214, 74},
    {1039, Kind::Label, L"FIFO Data", 30, 234, 40, 8},
    {1045, Kind::List, L"", 71, 232, 48, 30},
    {1047, Kind::Label, L"FIFO Clock", 29, 260, 35, 8},
    {1046, Kind::List, L"", 71, 257, 48, 30},
    {1038, Kind::Label, L"GPIO0", 138, 233, 21, 8},
    {1041, Kind::List, L"", 165, 232, 48, 30},
    {1040, Kind::Label, L"GPIO1", 138, 258, 21, 8},
    {1042, Kind::List, L"", 165, 257, 48, 30},
    {0, Kind::Group, L"Interrupt Latency", 14, 288, 213, 36},
    {0, Kind::Label, L"bInterval", 38, 303, 30, 8},
    {1064, Kind::Field, L"", 77, 301, 26, 14},
    {0, Kind::Group, L"Data Transfer", 241, 6, 155, 73},
    {0, Kind::Label, L"FIFO Clock", 252, 22, 43, 8},
    {1049, Kind::List, L"", 307, 17, 54, 30},
    {0, Kind::Label, L"FIFO Mode", 251, 41, 43, 8},
    {1050, Kind::List, L"", 307, 36, 54, 30},
    {0, Kind::Label, L"Channel Config", 250, 59, 49, 8},
    {1051, Kind::List, L"", 307, 55, 54, 30},
    {0, Kind::Group, L"Optional Feature Support", 240, 90, 155, 235},
    {1005, Kind::Check, L" Battery Charging Enabled", 250, 104, 105, 10},
    {0, Kind::Label, L"DCP", 261, 120, 14, 8},
    {1009, Kind::List, L"", 287, 120, 99, 30},
    {0, Kind::Label, L"CDP", 261, 138, 14, 8},
    {1010, Kind::List, L"", 287, 138, 99, 30},
    {0, Kind::Label, L"SDP", 261, 156, 14, 8},
    {1011, Kind::List, L"", 287, 156, 99, 30},
    {0, Kind::Label, L"Default", 258, 174, 24, 8},
    {1013, Kind::List, L"", 287, 174, 99, 30},
    {1006, Kind::Check, L" Ignore Session Underrun", 250, 196, 98, 10},
    {1065, Kind::Radio, L"On Multiple of MaxPacketSize bytes", 262, 210, 129, 10},
    {1066, Kind::Radio, L"On Multiple of FIFO bus-width bytes", 262, 225, 131, 10},
    {1061, Kind::Check, L" Keep FIFO Clock On in Suspend", 250, 243, 119, 10},
    {1062, Kind::Check, L" Disable Chip Powerdown", 250, 259, 96, 10},
    {0, Kind::Label, L"Notification Message Enabled", 251, 281, 124, 8},
    {1004, Kind::Check, L"CH1", 251, 296, 26, 10},
    {1007, Kind::Check, L"CH2", 281, 296, 26, 10},
    {1027, Kind::Check, L"CH3", 311, 296, 26, 10},
    {1032, Kind::Check, L"CH4", 341, 296, 26, 10},
    {1025, Kind::Pane, L"", 412, 10, 204, 294},
    {1030, Kind::Button, L"Help", 14, 327, 28, 14},
    {1031, Kind::Button, L"Erase Configuration", 411, 311, 69, 14},
    {1024, Kind::Button, L"Write Configuration", 482, 311, 67, 14},
    {1026, Kind::Button, L"Read Configuration", 551, 311, 67, 14},
};
// clang-format on

const int kTabOrder[] = {1004, 1005, 1008, 1012, 1014, 1015, 1021, 1022, 1023, 1024, 1025, 1026,
                         1030, 1031, 1006, 1007, 1027, 1032, 1033, 1049, 1050, 1051, 1045, 1046,
                         1041, 1042, 1009, 1010, 1011, 1013, 1061, 1062, 1064, 1065, 1066};

// Group boxes, push buttons, radio buttons and check boxes share the class Button, and fields
// share theirs with the pane. The class alone therefore does not settle the kind; ExpectStyleOf
// tells these apart by their style bits.
const wchar_t* ClassFor(Kind kind) {
  switch (kind) {
    case Kind::Label:
      return L"Static";
    case Kind::Field:
    case Kind::Pane:
      return L"RichEdit20W";
    case Kind::List:
      return L"ComboBox";
    default:
      return L"Button";
  }
}

// What a control's style must say for its kind.
void ExpectStyleOf(Kind kind, HWND control, const std::string& where) {
  SCOPED_TRACE(where);
  const LONG_PTR style = ::GetWindowLongPtrW(control, GWL_STYLE);
  // The rich edit draws the template's border as a client edge of its own.
  const bool bordered = (style & WS_BORDER) != 0 ||
                        (::GetWindowLongPtrW(control, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
  // The low bits of a button's style hold a number, not independent flags. They must be masked out
  // and compared as a whole: BS_AUTORADIOBUTTON is 9 and shares a bit with BS_AUTOCHECKBOX, which
  // is 3.
  const LONG_PTR button = style & BS_TYPEMASK;
  switch (kind) {
    case Kind::Group:
      EXPECT_EQ(button, BS_GROUPBOX);
      break;
    case Kind::Label:
      // SS_LEFT is zero, so testing for its bit would prove nothing; the masked type has to equal
      // it.
      EXPECT_EQ(style & SS_TYPEMASK, SS_LEFT);
      break;
    case Kind::Field:
      EXPECT_NE(style & ES_AUTOHSCROLL, 0);
      EXPECT_TRUE(bordered);
      EXPECT_EQ(style & ES_MULTILINE, 0);
      break;
    case Kind::Pane:
      // Its scroll bar shows once the text overflows (see the Help test).
      EXPECT_NE(style & ES_MULTILINE, 0);
      EXPECT_TRUE(bordered);
      EXPECT_EQ(style & ES_READONLY, 0);
      break;
    case Kind::Button:
      EXPECT_EQ(button, BS_PUSHBUTTON) << "no push button is a default button";
      break;
    case Kind::Radio:
      EXPECT_EQ(button, BS_AUTORADIOBUTTON);
      break;
    case Kind::Check:
      EXPECT_EQ(button, BS_AUTOCHECKBOX);
      break;
    case Kind::List:
      // The two low bits give the list's type: 1 is simple, 2 is drop-down with an edit field, 3
      // is drop-down for picking. The value 3 contains both bits, so the comparison must be for
      // equality.
      EXPECT_EQ(style & 3, CBS_DROPDOWNLIST) << "pick-only";
      EXPECT_EQ(style & CBS_SORT, 0) << "items stay in the order added";
      // The scroll bar belongs to the drop-down part.
      COMBOBOXINFO info{};
      info.cbSize = sizeof info;
      // The drop-down part is a window of its own, outside the dialog's children, and its handle
      // comes from here. A failed assertion leaves this helper alone; the calling test goes on
      // with its next check.
      ASSERT_TRUE(::GetComboBoxInfo(control, &info));
      EXPECT_NE(::GetWindowLongPtrW(info.hwndList, GWL_STYLE) & WS_VSCROLL, 0);
      break;
  }
}

// Pairs each row of the table with one child window, then compares class, caption, style and
// rectangle. The equal counts and the matched flag together make the pairing one to one: no child
// serves two rows, and none is left over.
TEST_F(WindowTest, EveryControlHasItsClassCaptionAndPlaceInDialogUnits) {
  Window window(&sleeper_);
  HWND dialog = window.Handle();
  ASSERT_NE(dialog, nullptr);

  struct Child {
    HWND window;
    int id;
    bool matched = false;
  };
  std::vector<Child> children;
  // Walks the children in z-order. The dialog manager creates controls in the template's order,
  // each behind the one before, so this order is also the tab order that the end of the test
  // compares.
  for (HWND c = ::GetWindow(dialog, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT))
    children.push_back({c, ::GetDlgCtrlID(c)});
  EXPECT_EQ(children.size(), std::size(kRows)) << "no control beyond the table";

  for (const Row& row : kRows) {
    const std::string where =
        "control " + std::to_string(row.id) + " \"" + Narrow(row.caption) + "\"";
    // Named controls are found by identifier alone, so a wrong class or caption shows up as a
    // failed check on that control and not as a missing one.
    auto found = std::find_if(children.begin(), children.end(), [&](const Child& c) {
      if (c.matched) return false;
      if (row.id != 0) return c.id == row.id;
      // An unnamed control: no identifier of its own, found by its class and caption.
      return (c.id == -1 || c.id == 0xFFFF) && ClassOf(c.window) == ClassFor(row.kind) &&
             WindowText(c.window) == row.caption;
    });
    // Must stop the test here, as the iterator is dereferenced next.
    ASSERT_NE(found, children.end()) << where;
    found->matched = true;
    HWND control = found->window;

    // Window class names do not depend on case, so the comparison ignores it as well.
    EXPECT_EQ(::CompareStringOrdinal(ClassOf(control).c_str(), -1, ClassFor(row.kind), -1, TRUE),
              CSTR_EQUAL)
        << where << " is a " << Narrow(ClassOf(control));
    // Fields, lists and the pane have no caption; their text is their content, which the test of
    // the defaults checks.
    if (row.kind != Kind::Field && row.kind != Kind::Pane && row.kind != Kind::List) {
      EXPECT_EQ(WindowText(control), row.caption) << where;
    }
    ExpectStyleOf(row.kind, control, where);

    // Place and size are each mapped on their own, as the dialog manager maps a template.
    RECT units{row.x, row.y, row.width, row.height};
    // MapDialogRect scales left and right as horizontal distances, top and bottom as vertical
    // ones. That is why width can travel in the right slot and height in the bottom slot.
    ASSERT_TRUE(::MapDialogRect(dialog, &units));
    // The edges are added up from values rounded separately. With a horizontal base unit of 6
    // pixels, x 1 and width 1 each become 1.5, rounded to 2, and the right edge lies at 4; mapping
    // 1 + 1 in one go would give 3.
    const RECT expected{units.left, units.top, units.left + units.right, units.top + units.bottom};
    RECT actual{};
    ::GetWindowRect(control, &actual);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
    EXPECT_EQ(actual.left, expected.left) << where;
    EXPECT_EQ(actual.top, expected.top) << where;
    EXPECT_EQ(actual.right, expected.right) << where;
    if (row.kind == Kind::List) {
      // Closed, a list is as tall as its field. The table's height is meant for the drop-down
      // part, which the themed list sizes itself: opened, it shows every item.
      COMBOBOXINFO info{};
      info.cbSize = sizeof info;
      ASSERT_TRUE(::GetComboBoxInfo(control, &info));
      ::SendMessageW(control, CB_SHOWDROPDOWN, TRUE, 0);
      // Must be read between the two CB_SHOWDROPDOWN messages, while the list is open and has its
      // full size.
      RECT dropped{};
      ::GetWindowRect(info.hwndList, &dropped);
      ::SendMessageW(control, CB_SHOWDROPDOWN, FALSE, 0);
      ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&dropped), 2);
      const LRESULT item = ::SendMessageW(control, CB_GETITEMHEIGHT, 0, 0);
      const LRESULT count = ::SendMessageW(control, CB_GETCOUNT, 0, 0);
      // A lower bound, because the list's border may add to the height of its items.
      EXPECT_GE(dropped.bottom - dropped.top, item * count) << where;
      EXPECT_EQ(dropped.left, actual.left) << where;
    } else {
      EXPECT_EQ(actual.bottom, expected.bottom) << where;
    }
  }

  // Tab stops in the template's order.
  std::vector<int> tabStops;
  // Looks at the style bit and not at whether a control can take the focus now, so the disabled
  // and hidden controls count too, as they do in kTabOrder.
  for (const Child& c : children) {
    if ((::GetWindowLongPtrW(c.window, GWL_STYLE) & WS_TABSTOP) != 0) tabStops.push_back(c.id);
  }
  EXPECT_EQ(tabStops, std::vector<int>(std::begin(kTabOrder), std::end(kTabOrder)));
}

TEST_F(WindowTest, WindowIsAFixedCentredDialogInTheEightPointShellFont) {
  Window window(&sleeper_);
  HWND dialog = window.Handle();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(WindowText(dialog), kTitle);

  const LONG_PTR style = ::GetWindowLongPtrW(dialog, GWL_STYLE);
  EXPECT_NE(style & WS_POPUP, 0);
  // WS_CAPTION consists of two bits, one of them WS_BORDER. A test for non-zero would accept a
  // window with a border and no title bar.
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_NE(style & WS_SYSMENU, 0);
  EXPECT_NE(style & WS_MINIMIZEBOX, 0);
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0);
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "no sizing border";
  EXPECT_NE(::GetWindowLongPtrW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0) << "own task-bar button";
  EXPECT_EQ(::GetMenu(dialog), nullptr);
  EXPECT_EQ(::GetWindow(dialog, GW_OWNER), nullptr);

  // The template's client size in dialog units. The frame and title bar come on top of it, so the
  // comparison is with the client rectangle.
  RECT expected{0, 0, 639, 345};
  ASSERT_TRUE(::MapDialogRect(dialog, &expected));
  RECT client{};
  ::GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, expected.right);
  EXPECT_EQ(client.bottom, expected.bottom);

  // Centred on the work area of its monitor.
  RECT frame{};
  ::GetWindowRect(dialog, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(dialog, MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT& work = monitor.rcWork;
  // The sum of two opposite edges is twice the centre, which avoids halving odd numbers. A
  // difference of 2 between the sums thus means one pixel between the centres: a frame from 100 to
  // 301 on a work area from 0 to 400 gives 401 against 400 and passes.
  EXPECT_LE(std::abs((frame.left + frame.right) - (work.left + work.right)), 2);
  EXPECT_LE(std::abs((frame.top + frame.bottom) - (work.top + work.bottom)), 2);

  // The dialog's font: 8 points of the shell's dialog font.
  HFONT font = reinterpret_cast<HFONT>(::SendMessageW(dialog, WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW logical{};
  ASSERT_NE(::GetObjectW(font, sizeof logical, &logical), 0);
  HDC screen = ::GetDC(nullptr);
  const int pixelsPerInch = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  // A negative lfHeight gives the character height, hence the absolute value. A point is 1/72
  // inch: at 96 pixels per inch, 8 points are 10.67 pixels, which MulDiv rounds to 11.
  EXPECT_EQ(std::abs(logical.lfHeight), ::MulDiv(8, pixelsPerInch, 72));
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test; "MS Shell Dlg 2" passes as well.
  EXPECT_EQ(std::wstring(logical.lfFaceName).rfind(L"MS Shell Dlg", 0), 0u)
      << Narrow(logical.lfFaceName);

  // The application icon, large and small, and the one a dragged minimised window shows.
  const LRESULT big = ::SendMessageW(dialog, WM_GETICON, ICON_BIG, 0);
  EXPECT_NE(big, 0);
  EXPECT_NE(::SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_EQ(::SendMessageW(dialog, WM_QUERYDRAGICON, 0, 0), big);
}

// The test carries the program's manifest, as it carries its template.
TEST(ManifestTest, AsksForCommonControlsSixAndDpiAwareness) {
  // The common-controls library that the program's own imports were bound to.
  HMODULE controls = nullptr;
  // Finds the module by an address inside it and not by name, since two versions of the library
  // can be loaded under the same file name. The reference count stays as it is, so there is no
  // handle to free.
  ASSERT_TRUE(::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&::InitCommonControlsEx), &controls));
  // Version 6 is a side-by-side assembly: it is loaded from the system's assembly store.
  wchar_t path[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(controls, path, MAX_PATH), 0u);
  std::wstring file(path);
  // Path names on Windows keep the case they were stored with, while the searches below compare
  // exactly.
  std::transform(file.begin(), file.end(), file.begin(), ::towlower);
  EXPECT_NE(file.find(L"\\winsxs\\"), std::wstring::npos) << Narrow(file);
  EXPECT_NE(file.find(L"common-controls"), std::wstring::npos) << Narrow(file);
  EXPECT_TRUE(::IsProcessDPIAware());
}

// ---------------------------------------------------------------------------------------------
// Defaults, the pane, the rules.

TEST_F(WindowTest, OpensWithTheDefaultsTheFocusOnTheFirstTabStopAndTheTitleInThePane) {
  Window window(&sleeper_);
  ASSERT_NE(window.Handle(), nullptr);

  const struct {
    int id;
    const wchar_t* text;
  } texts[] = {{1014, L"0x3C5A"},
               {1015, L"0x7A31"},
               {1021, L"TORV"},
               {1022, L"TORV SuperSpeed-FIFO Bridge"},
               {1023, L"000000000001"},
               {1012, L"96"},
               {1064, L"9"}};
  // These are the texts of a form that has never read a chip; the device tests use other values,
  // so a changed field there is known to come from a read.
  for (const auto& t : texts) EXPECT_EQ(window.Text(t.id), t.text) << t.id;

  const struct {
    int id;
    std::size_t first, count;
    int position;
    bool enabled;
  } lists[] = {{1049, kFifoClockFirst, kFifoClockCount, 0, true},
               {1050, kFifoModeFirst, kFifoModeCount, 1, true},
               {1051, kChannelConfigFirst, kChannelConfigCount, 0, true},
               {1045, kDriveStrengthFirst, kDriveStrengthCount, 0, true},
               {1046, kDriveStrengthFirst, kDriveStrengthCount, 0, true},
               {1041, kDriveStrengthFirst, kDriveStrengthCount, 0, true},
               {1042, kDriveStrengthFirst, kDriveStrengthCount, 0, true},
               {1009, kPinPairFirst, kPinPairCount, 3, false},
               {1010, kPinPairFirst, kPinPairCount, 2, false},
               {1011, kPinPairFirst, kPinPairCount, 1, false},
               {1013, kPinPairFirst, kPinPairCount, 0, false}};
  // Each list shows a slice of one shared table of texts, given by its first index and its count.
  // Several lists use the same slice and differ in the selected position, such as 3, 2, 1 and 0
  // for the four charging lists.
  for (const auto& l : lists) {
    HWND list = window.Item(l.id);
    // The count must hold before the items are fetched, or the loop would ask for positions the
    // list does not have.
    ASSERT_EQ(::SendMessageW(list, CB_GETCOUNT, 0, 0), static_cast<LRESULT>(l.count)) << l.id;
    for (std::size_t i = 0; i < l.count; ++i) {
      wchar_t item[64] = {};
      ::SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
      // On Windows wchar_t is 16 bits wide, which allows the item to be compared as the UTF-16
      // text of the table.
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(item)),
                g_comboItemTexts[l.first + i])
          << l.id << " item " << i;
    }
    EXPECT_EQ(window.Position(l.id), l.position) << l.id;
    EXPECT_EQ(window.Enabled(l.id), l.enabled) << l.id;
  }

  const struct {
    int id;
    bool checked, enabled, visible;
  } buttons[] = {
      {1029, true, true, true},   {1028, false, true, true},  {1008, true, true, true},
      {1004, false, true, true},  {1007, false, true, true},  {1027, false, true, true},
      {1032, false, true, true},  {1005, false, true, true},  {1006, false, true, true},
      {1065, false, false, true}, {1066, false, false, true}, {1061, false, false, false},
      {1062, false, false, false}};
  for (const auto& b : buttons) {
    EXPECT_EQ(window.Checked(b.id), b.checked) << b.id;
    EXPECT_EQ(window.Enabled(b.id), b.enabled) << b.id;
    EXPECT_EQ(::IsWindowVisible(window.Item(b.id)) != FALSE, b.visible) << b.id;
  }
  for (int id : {1024, 1026, 1031, 1030, 1033}) EXPECT_TRUE(window.Enabled(id)) << id;
  // This field, like the charging lists, starts disabled; 1061 and 1062 are hidden besides.
  EXPECT_FALSE(window.Enabled(1064));

  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  // The focus belongs to the dialog's thread, and GetFocus would answer for the calling thread.
  // GetGUIThreadInfo can ask about another one.
  ASSERT_TRUE(::GetGUIThreadInfo(::GetWindowThreadProcessId(window.Handle(), nullptr), &gui));
  EXPECT_EQ(gui.hwndFocus, window.Item(1004));

  // Only the title line and the empty line its line feed leaves; the banner went elsewhere.
  std::wstring pane = window.Text(ids::kOutputPane);
  // Line feeds are dropped so that the comparison does not depend on whether the rich edit hands
  // back a paragraph end as CR or as CR LF.
  pane.erase(std::remove(pane.begin(), pane.end(), L'\n'), pane.end());
  EXPECT_EQ(pane, std::wstring(kTitle) + L"\r\r");
  // In the file each line feed of a message is a line end of its own.
  const auto lines = log_.FileLines();
  ASSERT_EQ(lines.size(), 8u) << Listing(lines);
  EXPECT_EQ(lines[0], " ------------------------------------------------------------");
  EXPECT_EQ(lines[1], "| KL80X Chip Configuration Programmer");
  // What follows these two labels is not fixed by this test, so only the beginning of the line is
  // compared.
  EXPECT_EQ(lines[2].rfind("| Built   ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("| Started ", 0), 0u);
  EXPECT_EQ(lines[4], " ------------------------------------------------------------");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], User("KL80X Chip Configuration Programmer"));
  EXPECT_EQ(lines[7], "");
  // The banner's diagnostic lines reach standard output too; the title line does not.
  EXPECT_EQ(log_.Stdout().rfind(" ----", 0), 0u) << log_.Stdout();
  // The line feed in front is part of the search: the banner holds the same words after "| ", and
  // just a title line of its own would match.
  EXPECT_EQ(log_.Stdout().find("\nKL80X Chip Configuration Programmer"), std::string::npos);
}

TEST_F(WindowTest, HelpTwiceLeavesOneGuideInThePaneScrolledToItsEndAndTwoInTheFile) {
  Window window(&sleeper_);
  window.Click(ids::kHelpButton);
  window.Click(ids::kHelpButton);
  const std::wstring pane = window.Text(ids::kOutputPane);
  EXPECT_EQ(pane.find(kTitle), std::wstring::npos) << "the pane was cleared first";
  // Moves one character on after each match, so it counts overlapping matches too; the phrase
  // searched for here cannot overlap itself.
  const auto count = [](const std::wstring& text, const std::wstring& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(pane, L"Status Information"), 1u);
  // The guide's en dash and quotation marks arrive as themselves.
  EXPECT_NE(pane.find(L"2 IN pipes \u2013 1 for camera data"), std::wstring::npos);
  EXPECT_NE(pane.find(L"When \u2018On Multiple of MaxPacketSize bytes\u2019 is selected"),
            std::wstring::npos);
  // The first and the last occurrence are at the same place, so the phrase is not there a second
  // time.
  EXPECT_EQ(pane.rfind(L"Configuration Used:"), pane.find(L"Configuration Used:"));
  const auto lines = log_.FileLines();
  // Clearing the pane does not touch the file, where both clicks have left a guide.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), User("Status Information")), 2);
  // The guide overflows the pane: its scroll bar shows and the view follows the new text.
  HWND paneWindow = window.Item(ids::kOutputPane);
  EXPECT_NE(::GetWindowLongPtrW(paneWindow, GWL_STYLE) & WS_VSCROLL, 0);
  // A first visible line above 0 means the view has moved down from the top of the text.
  EXPECT_GT(::SendMessageW(paneWindow, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
}

TEST_F(WindowTest, BatteryChargingClickEnablesTheFourListsAndKeepsTheirSelections) {
  Window window(&sleeper_);
  const int lists[] = {1009, 1010, 1011, 1013};
  window.Choose(1010, 0);  // a choice of the user's own, kept through both clicks
  window.Click(1005);
  EXPECT_TRUE(window.Checked(1005));
  // The lists are enabled and disabled as a group; the positions below must come out as the
  // defaults 3, 1 and 0, with the user's own 0 in place of the default 2 for 1010.
  for (int id : lists) EXPECT_TRUE(window.Enabled(id)) << id;
  window.Click(1005);
  EXPECT_FALSE(window.Checked(1005));
  for (int id : lists) EXPECT_FALSE(window.Enabled(id)) << id;
  EXPECT_EQ(window.Position(1009), 3);
  EXPECT_EQ(window.Position(1010), 0);
  EXPECT_EQ(window.Position(1011), 1);
  EXPECT_EQ(window.Position(1013), 0);
}

TEST_F(WindowTest, FifoModeAndChannelChoicesFollowTheRules) {
  Window window(&sleeper_);
  // Positions: mode 0 = 190, 1 = 800; channels 0 = 4, 1 = 2, 2 = 1, 3 = 1 OUT, 4 = 1 IN.
  const struct {
    // Each case sets both lists silently, makes one choice as a user would, and looks at the
    // channels afterwards. Under 190, the choices 4 and 2 fall back to position 2, one channel,
    // while 1 OUT and 1 IN stay. The cases that change to 800 end at position 0. For example, from
    // 800 with 4 channels, choosing mode 0 moves the channels from 0 to 2.
    const char* what;
    int mode, channelsBefore;
    int choose;  // 1050 or 1051
    int position;
    int channelsAfter;
  } cases[] = {
      {"190 Mode with 2 Channels", 1, 1, 1050, 0, 2},
      {"190 Mode with 4 Channels", 1, 0, 1050, 0, 2},
      {"190 Mode with 1 OUT Pipe", 1, 3, 1050, 0, 3},
      {"800 Mode with 1 IN Pipe", 0, 4, 1050, 1, 0},
      {"800 Mode with 4 Channels", 0, 0, 1050, 1, 0},
      {"4 Channels under 190 Mode", 0, 2, 1051, 0, 2},
      {"2 Channels under 190 Mode", 0, 2, 1051, 1, 2},
      {"1 IN Pipe under 190 Mode", 0, 2, 1051, 4, 4},
      {"4 Channels under 800 Mode", 1, 3, 1051, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set by program: no rule runs on these.
    ::SendMessageW(window.Item(1050), CB_SETCURSEL, c.mode, 0);
    ::SendMessageW(window.Item(1051), CB_SETCURSEL, c.channelsBefore, 0);
    // Confirms the starting point: CB_SETCURSEL sends no CBN_SELCHANGE, so the forbidden pair 190
    // with 4 channels can be set up and stays until the choice is made.
    ASSERT_EQ(window.Position(1051), c.channelsBefore);
    window.Choose(c.choose, c.position);
    EXPECT_EQ(window.Position(1051), c.channelsAfter);
  }
}

TEST_F(WindowTest, RadioPairsAreExclusiveByHand) {
  Window window(&sleeper_);
  // The form opens with 1029 checked, so the first click has to move the mark and the second has
  // to bring it back.
  window.Click(1028);
  EXPECT_TRUE(window.Checked(1028));
  EXPECT_FALSE(window.Checked(1029));
  window.Click(1029);
  EXPECT_FALSE(window.Checked(1028));
  EXPECT_TRUE(window.Checked(1029));
}

TEST_F(WindowTest, IgnoreSessionUnderrunBeforeAnyReadOffersOnlyTheFirstOption) {
  Window window(&sleeper_);
  // The first click checks the box, which enables and checks 1065; the second unchecks it, which
  // clears and disables 1065 again. The other option stays disabled throughout, because it depends
  // on a firmware version that no read has reported.
  window.Click(1006);
  EXPECT_TRUE(window.Checked(1065));
  EXPECT_TRUE(window.Enabled(1065));
  EXPECT_FALSE(window.Checked(1066));
  EXPECT_FALSE(window.Enabled(1066));
  // By hand the pair is exclusive: checking the first again keeps it alone.
  window.Click(1006);
  EXPECT_FALSE(window.Checked(1065));
  EXPECT_FALSE(window.Enabled(1065));
  EXPECT_FALSE(window.Enabled(1066));
}

// A record the fake chip holds: the defaults with a vendor identifier of its own and session
// underrun not ignored.
ChipConfiguration ChipRecord() {
  // The vendor identifier 0x1234 differs from the form's default 0x3C5A, so a form showing it must
  // have been filled from the chip.
  ChipConfiguration record = DefaultConfiguration();
  record.VendorID = 0x1234;
  // The complement turns the 16-bit mask into an int, and the cast brings it back to the field's
  // width. The other feature bits keep their default values.
  record.OptionalFeatureSupport &= static_cast<std::uint16_t>(~kDisableCancelOnUnderrun);
  return record;
}

TEST_F(WindowTest, IgnoreSessionUnderrunAfterAReadFollowsTheFirmwareVersion) {
  // The two versions lie on either side of the boundary: 0x0103 offers the bus-width option,
  // 0x0102 does not.
  const struct {
    std::uint32_t firmware;
    bool busWidthOffered;
  } cases[] = {{0x0103, true}, {0x0102, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    port::FakeDevice device;
    device.firmwareVersion = c.firmware;
    device.stored = Serialize(ChipRecord());
    const std::string path = fake_.AddDevice(device);
    Window window(&sleeper_);
    window.RunCommand(ids::kReadButton);
    ASSERT_EQ(window.Text(1014), L"0x1234") << "the read filled the form";
    // The box must be clear before the click, because the click toggles it; a checked box would be
    // unchecked and both options would stay off.
    ASSERT_FALSE(window.Checked(1006));

    window.Click(1006);
    EXPECT_TRUE(window.Checked(1065));
    EXPECT_TRUE(window.Enabled(1065));
    EXPECT_FALSE(window.Checked(1066));
    EXPECT_EQ(window.Enabled(1066), c.busWidthOffered);
    // Without this the second case would find two bridges, the first of them with the other
    // firmware version.
    fake_.RemoveDevice(path);
  }
}

// ---------------------------------------------------------------------------------------------
// The commands, end to end on the fake port.

TEST_F(WindowTest, ReadWithNoBridgeSaysSoOnceAndGivesTheButtonsBack) {
  Window window(&sleeper_);
  window.RunCommand(ids::kReadButton);
  const auto lines = log_.FileLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), User("No device is connected to the machine!")),
            1);
  EXPECT_TRUE(InOrder(lines, {User("No device is connected to the machine!"),
                              User("Please connect a device!"), ""}));
  // The command ends at the search for a device: no read is sent, and the absence of waits shows
  // that it does not try again.
  EXPECT_EQ(RequestsOf(port::fn::ReadConfiguration), 0u);
  EXPECT_TRUE(sleeper_.Waits().empty());
  for (int id : {1024, 1026, 1031}) EXPECT_TRUE(window.Enabled(id)) << id;
  EXPECT_NE(window.Text(ids::kOutputPane).find(L"No device is connected to the machine!"),
            std::wstring::npos);
}

TEST_F(WindowTest, ReadFillsTheFormAndLogsVersionsDumpAndReport) {
  port::FakeDevice device;
  device.stored = Serialize(ChipRecord());
  fake_.AddDevice(device);
  Window window(&sleeper_);
  window.RunCommand(ids::kReadButton);

  EXPECT_EQ(window.Text(1014), L"0x1234");
  EXPECT_EQ(RequestsOf(port::fn::ReadConfiguration), 1u);
  EXPECT_TRUE(sleeper_.Waits().empty());
  const auto lines = log_.FileLines();
  // Lines given through User carry the time and thread prefix and are meant for the user; the
  // others, such as "RecvData" and the tab-indented result, are diagnostics written without it.
  // User("") is a line holding nothing but the prefix.
  EXPECT_TRUE(InOrder(
      lines, {"RecvData", User("Device Firmware Version: 0x0103"),
              User("ZEBL Driver Version: 0x00010005"), User("ZEBL Library Version: 0x01030008"),
              User(""), "\tReadConfigureSettings SUCCESSFUL!", User("READ CONFIGURATION")}));
  const std::wstring pane = window.Text(ids::kOutputPane);
  EXPECT_NE(pane.find(L"Device Firmware Version: 0x0103"), std::wstring::npos);
  EXPECT_NE(pane.find(L"READ CONFIGURATION"), std::wstring::npos);
  for (int id : {1024, 1026, 1031}) EXPECT_TRUE(window.Enabled(id)) << id;
}

TEST_F(WindowTest, WriteStoresTheFormAndWaitsForTheRestart) {
  const std::string path = fake_.AddDevice();
  Window window(&sleeper_);
  // Both texts differ from the defaults, so finding them in the stored record shows that the
  // command took them from the form.
  window.SetText(1021, L"ACME");
  window.SetText(1014, L"0x1111");
  window.RunCommand(ids::kWriteButton);

  ASSERT_EQ(RequestsOf(port::fn::WriteConfiguration), 1u);
  // Decodes what the fake chip holds after the command, which checks the record as the device
  // received it and not as the program meant to send it.
  const ChipConfiguration stored = Deserialize(fake_.Device(path).stored);
  EXPECT_EQ(stored.VendorID, 0x1111);
  EXPECT_EQ(ReadStringDescriptors(stored).manufacturer, u"ACME");
  // One wait of two seconds and no more: the restart is waited for once, on the fake sleeper, so
  // no real time passes.
  EXPECT_EQ(sleeper_.Waits(), (std::vector<std::chrono::milliseconds>{2000ms}));
  EXPECT_EQ(RequestsOf(port::fn::ReadConfiguration), 0u) << "no read-back after a write";
  EXPECT_TRUE(InOrder(log_.FileLines(), {"SendData", User("WRITE CONFIGURATION"),
                                         "\tWriteConfigureSettings SUCCESSFUL!"}));
}

TEST_F(WindowTest, WriteWithAnInvalidFieldLogsOnlyTheProblemAndLeavesTheDevice) {
  fake_.AddDevice();
  Window window(&sleeper_);
  window.SetText(1023, L"");
  // Opening the window has already logged the banner and the title. Their number is taken here, so
  // that the lines of the command can be looked at alone.
  const std::size_t before = log_.FileLines().size();
  window.RunCommand(ids::kWriteButton);
  auto lines = log_.FileLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  const auto userFacing = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    // User-facing lines are recognised by their prefix; diagnostics have none and do not count.
    return line.rfind(kPrefix, 0) == 0;
  });
  EXPECT_EQ(userFacing, 1) << "one validation message\n" << Listing(lines);
  EXPECT_EQ(lines.back().rfind(User("ERROR. Serial Number"), 0), 0u) << Listing(lines);
  // Checks requests of every kind, not just writes: validation comes before the first contact with
  // the port.
  EXPECT_TRUE(fake_.Requests().empty()) << "the device is not looked for";
}

TEST_F(WindowTest, EraseWaitsThenShowsWhatTheChipNowHolds) {
  port::FakeDevice device;
  device.stored = Serialize(ChipRecord());
  const std::string path = fake_.AddDevice(device);
  // While the worker waits, the chip restarts with its default configuration.
  sleeper_.onSleep = [&](std::size_t) {
    fake_.Modify(path, [](port::FakeDevice& d) { d.stored = Serialize(DefaultConfiguration()); });
  };
  // Declared after path and the sleeper's hook that refers to it, so the window's thread is joined
  // before path goes out of scope.
  Window window(&sleeper_);
  // Makes the form differ from both the chip's 0x1234 and the default 0x3C5A. The default seen at
  // the end can then have come from nothing but the read after the erase.
  window.SetText(1014, L"0x1111");
  window.RunCommand(ids::kEraseButton);

  EXPECT_EQ(RequestsOf(port::fn::EraseConfiguration), 1u);
  EXPECT_EQ(RequestsOf(port::fn::ReadConfiguration), 1u);
  EXPECT_EQ(sleeper_.Waits(), (std::vector<std::chrono::milliseconds>{2000ms}));
  EXPECT_EQ(window.Text(1014), L"0x3C5A");
  EXPECT_TRUE(InOrder(log_.FileLines(), {"SendData", "\tWriteConfigureSettings SUCCESSFUL!",
                                         "RecvData", "\tReadConfigureSettings SUCCESSFUL!"}));
}

TEST_F(WindowTest, CommandButtonsAreOffWhileACommandRunsAndHelpStaysOn) {
  ReadsFailAndWaitsHold();
  Window window(&sleeper_);
  window.Click(ids::kReadButton);
  // From here on the read has failed once and its worker is held, so the state checked below
  // cannot change under the test.
  ASSERT_TRUE(sleeper_.WaitUntilSleeping(1)) << "the read is in its first wait";
  for (int id : {1024, 1026, 1031}) EXPECT_FALSE(window.Enabled(id)) << id;
  for (int id : {1030, 1033, 1014}) EXPECT_TRUE(window.Enabled(id)) << id;
  // The click gave Read the focus; disabling it moved the focus on, so the keyboard still works.
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  ASSERT_TRUE(::GetGUIThreadInfo(::GetWindowThreadProcessId(window.Handle(), nullptr), &gui));
  EXPECT_NE(gui.hwndFocus, nullptr);
  // A focus left on a disabled button would receive no keys, and Tab and Escape would stop
  // working.
  EXPECT_NE(::IsWindowEnabled(gui.hwndFocus), FALSE);
  window.Click(ids::kWriteButton);  // disabled: no second command
  window.Click(ids::kHelpButton);
  EXPECT_NE(window.Text(ids::kOutputPane).find(L"Device Descriptor"), std::wstring::npos);
  sleeper_.OpenGate();
  window.WaitForCommands();
  // With every attempt failing, one click makes five reads in all: the first and four more after
  // the waits.
  EXPECT_EQ(RequestsOf(port::fn::ReadConfiguration), 5u);
  EXPECT_EQ(RequestsOf(port::fn::WriteConfiguration), 0u);
  for (int id : {1024, 1026, 1031}) EXPECT_TRUE(window.Enabled(id)) << id;
}

TEST_F(WindowTest, ClosingDuringACommandHidesAtOnceAndSkipsTheRest) {
  ReadsFailAndWaitsHold();
  Window window(&sleeper_);
  window.Click(ids::kReadButton);
  ASSERT_TRUE(sleeper_.WaitUntilSleeping(1)) << "the read is in its first wait";

  ::PostMessageW(window.Handle(), WM_CLOSE, 0, 0);
  // The window hides before the worker has come back from its wait.
  EXPECT_TRUE(Eventually([&] { return ::IsWindowVisible(window.Handle()) == FALSE; }));
  // The worker is still held at the gate, so hiding the window and ending it are shown to be two
  // separate steps.
  EXPECT_FALSE(window.Ended()) << "the window waits for the worker";

  sleeper_.OpenGate();
  EXPECT_TRUE(window.WaitEnded());
  // The same failing read makes five attempts when left alone; here the close arrived during the
  // first wait and the other four are skipped.
  EXPECT_EQ(RequestsOf(port::fn::ReadConfiguration), 1u) << "no attempt after the close";
}

TEST_F(WindowTest, EscapeAndEnterAwayFromAPushButtonEndTheWindow) {
  // The key is posted so that it passes through the dialog's message loop, which turns Escape and
  // Enter into commands. A sent message would go straight to the check box and skip that step.
  // Each key needs a window of its own, since it ends the one it is given to.
  for (const WPARAM key : {WPARAM{VK_ESCAPE}, WPARAM{VK_RETURN}}) {
    SCOPED_TRACE(key);
    Window window(&sleeper_);
    // The key as the message loop gets it, with the focus on the first check box.
    ::PostMessageW(window.Item(1004), WM_KEYDOWN, key, 0);
    EXPECT_TRUE(window.WaitEnded());
  }
}

TEST_F(WindowTest, EnterOnAFocusedPushButtonClicksItInsteadOfEndingTheWindow) {
  Window window(&sleeper_);
  ::SendMessageW(window.Handle(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(window.Item(1033)), TRUE);
  ::PostMessageW(window.Item(1033), WM_KEYDOWN, VK_RETURN, 0);
  // Randomize with the generator seeded with 1.
  EXPECT_TRUE(Eventually([&] { return window.Text(1023) != L"000000000001"; }));
  // This text depends on the seed 1 that Window passes by default and on how the generator turns
  // its numbers into characters; a change to either changes it.
  EXPECT_EQ(window.Text(1023), L"0ybOAtlTPKaRIvi");
  EXPECT_FALSE(window.Ended());
}

// The window's thread's own view: its active window and the control with the keyboard focus.
GUITHREADINFO GuiOf(HWND window) {
  // On failure the result is all zero, so its handles are null and a comparison with a real window
  // fails cleanly.
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  if (!::GetGUIThreadInfo(::GetWindowThreadProcessId(window, nullptr), &gui)) return {};
  return gui;
}

HWND FocusOf(HWND window) {
  return GuiOf(window).hwndFocus;
}

// Keys pressed go to the desktop's foreground window, and every process on the desktop shares
// it: empty while that is `window`, otherwise which window has the keyboard instead.
std::string KeyboardElsewhere(HWND window) {
  // The answer is a text and not a flag, so a test can compare it with "" and show in its failure
  // message which window was in the way.
  HWND foreground = ::GetForegroundWindow();
  if (foreground == window) return {};
  if (foreground == nullptr) return "no window is in the foreground";
  DWORD process = 0;
  ::GetWindowThreadProcessId(foreground, &process);
  return "the foreground is \"" + Narrow(WindowText(foreground)) + "\" of process " +
         std::to_string(process) + (process == ::GetCurrentProcessId() ? " (this one)" : "");
}

// One key pressed and let go as a keyboard would send it, with Shift held when asked: the
// window's message loop translates it, so a control that takes the key also gets its character.
void PressKey(WORD key, bool shift) {
  std::vector<INPUT> inputs;
  auto add = [&](WORD k, DWORD flags) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = k;
    input.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(k, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = flags;
    inputs.push_back(input);
  };
  // Shift goes down before the key and up after it, which gives four events; without Shift there
  // are two. They go to SendInput in one call, so other input cannot come between them and Shift
  // is not left held down.
  if (shift) add(VK_SHIFT, 0);
  add(key, 0);
  add(key, KEYEVENTF_KEYUP);
  if (shift) add(VK_SHIFT, KEYEVENTF_KEYUP);
  ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

TEST_F(WindowTest, TabAndShiftTabWalkTheWholeFormAndKeepEveryText) {
  Window window(&sleeper_);
  ::EnableWindow(window.Item(1064), TRUE);  // as after a read from newer firmware
  // The focus is on the first tab stop from the window's creation on, before it is shown; keys
  // reach it only once it is shown, active and the foreground window.
  ::SetForegroundWindow(window.Handle());
  // All four conditions must hold at the same moment. Keys sent earlier would go to whichever
  // window is in the foreground and put the walk out of step from the start.
  ASSERT_TRUE(Eventually([&] {
    const GUITHREADINFO gui = GuiOf(window.Handle());
    return ::IsWindowVisible(window.Handle()) && gui.hwndActive == window.Handle() &&
           gui.hwndFocus == window.Item(1004) && KeyboardElsewhere(window.Handle()).empty();
  })) << KeyboardElsewhere(window.Handle());

  const int fields[] = {1012, 1014, 1015, 1021, 1022, 1023, 1064};
  std::vector<std::wstring> before;
  for (int id : fields) before.push_back(window.Text(id));
  const std::wstring paneBefore = window.Text(ids::kOutputPane);

  // The tab stops a user reaches: enabled and visible ones, in the template's order.
  std::vector<HWND> stops;
  // Leaves out the controls that Tab skips: the hidden 1061 and 1062, the disabled charging lists
  // and the two disabled options. That leaves 27 of the 35, with 1064 among them because it was
  // enabled above.
  for (int id : kTabOrder) {
    HWND c = window.Item(id);
    if (::IsWindowEnabled(c) && ::IsWindowVisible(c)) stops.push_back(c);
  }
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
    std::size_t at = 0;
    // As many steps as there are stops bring the focus back to the first one, so the backward walk
    // begins where the forward walk began.
    for (std::size_t step = 0; step < stops.size(); ++step) {
      // Going back adds the size minus 1 in place of subtracting 1, because the index is unsigned
      // and would wrap below zero. With 27 stops, position 0 goes to (0 + 26) % 27 = 26, the last
      // stop.
      const std::size_t next =
          backwards ? (at + stops.size() - 1) % stops.size() : (at + 1) % stops.size();
      // A window of another program on the same desktop would take the key.
      ASSERT_EQ(KeyboardElsewhere(window.Handle()), "")
          << "at control " << ::GetDlgCtrlID(stops[at]);
      PressKey(VK_TAB, backwards);
      // The focus changes on the other thread, some time after the key is sent. Waiting for it
      // before the next key ties each failure to one step.
      ASSERT_TRUE(Eventually([&] { return FocusOf(window.Handle()) == stops[next]; }))
          << "from control " << ::GetDlgCtrlID(stops[at]) << " the focus went to "
          << ::GetDlgCtrlID(FocusOf(window.Handle())) << ", not " << ::GetDlgCtrlID(stops[next])
          << "; " << KeyboardElsewhere(window.Handle());
      at = next;
    }
  }
  // Tabbing into a field can select its whole text, so a single stray character would replace it;
  // an unchanged text shows that none arrived.
  for (std::size_t i = 0; i < std::size(fields); ++i)
    EXPECT_EQ(window.Text(fields[i]), before[i]) << fields[i];
  EXPECT_EQ(window.Text(ids::kOutputPane), paneBefore);
  EXPECT_FALSE(window.Ended());
}

TEST_F(WindowTest, TabCharacterNeverLandsInASingleLineField) {
  // Whatever the rich edit claims, a tab character that reaches a field is dropped.
  Window window(&sleeper_);
  for (int id : {1012, 1014, 1015, 1021, 1022, 1023, 1064}) {
    const std::wstring before = window.Text(id);
    ::SendMessageW(window.Item(id), WM_CHAR, L'\t', 0);
    EXPECT_EQ(window.Text(id), before) << id;
    // The dialog manager asks a control with WM_GETDLGCODE whether it wants a key and passes the
    // message along. The same question is put here by hand.
    MSG tab{window.Item(id), WM_KEYDOWN, VK_TAB, 0, 0, {}};
    const LRESULT code =
        ::SendMessageW(window.Item(id), WM_GETDLGCODE, VK_TAB, reinterpret_cast<LPARAM>(&tab));
    // Any one of these three answers would make the dialog manager hand Tab to the field and not
    // move the focus.
    EXPECT_EQ(code & (DLGC_WANTTAB | DLGC_WANTALLKEYS | DLGC_WANTMESSAGE), 0) << id;
  }
}

TEST_F(WindowTest, EnterInThePaneOrAFieldEndsTheWindow) {
  // The pane is multi-line and the field is not, yet Enter must reach the dialog from both. The
  // key ends the window, so each control gets a fresh one.
  for (int id : {ids::kOutputPane, 1021}) {
    SCOPED_TRACE(id);
    Window window(&sleeper_);
    ::SendMessageW(window.Handle(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(window.Item(id)), TRUE);
    ::PostMessageW(window.Item(id), WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_TRUE(window.WaitEnded());
  }
}

TEST_F(WindowTest, DisabledIntervalFieldShowsTheDialogFaceAndGreyText) {
  Window window(&sleeper_);
  ASSERT_FALSE(window.Enabled(1064));
  // The background each field paints: setting a colour answers with the one it had, which is
  // then put back (Wine's screen cannot be read back here; a screenshot shows the same).
  auto background = [&](int id) {
    HWND field = window.Item(id);
    // With FALSE the message sets the colour in its last parameter, black here, and returns the
    // former one. The next line restores it; where it was the system's window colour, the flag is
    // true and the field follows the system again.
    const auto had = static_cast<COLORREF>(::SendMessageW(field, EM_SETBKGNDCOLOR, FALSE, 0));
    ::SendMessageW(field, EM_SETBKGNDCOLOR, had == ::GetSysColor(COLOR_WINDOW), had);
    return had;
  };
  EXPECT_EQ(background(1012), ::GetSysColor(COLOR_WINDOW)) << "an enabled field";
  EXPECT_EQ(background(1064), ::GetSysColor(COLOR_3DFACE)) << "the disabled field";
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  ::SendMessageW(window.Item(1064), EM_GETCHARFORMAT, SCF_SELECTION,
                 reinterpret_cast<LPARAM>(&format));
  // While the automatic-colour effect is set, a rich edit ignores crTextColor, so the colour below
  // means something only with the effect off.
  EXPECT_EQ(format.dwEffects & CFE_AUTOCOLOR, 0u);
  EXPECT_EQ(format.crTextColor, ::GetSysColor(COLOR_GRAYTEXT));
}

TEST_F(WindowTest, MaxPowerTakesDigitsOnlyTypedOrPasted) {
  Window window(&sleeper_);
  window.SetText(1012, L"");
  // Eleven characters are typed, among them a tab, a space, CR, LF, Escape and Delete, and just
  // the 1, 2 and 3 may stay.
  for (wchar_t c : std::wstring(L"1a2-\t3 \r\n\x1B\x7F"))
    ::SendMessageW(window.Item(1012), WM_CHAR, c, 0);
  EXPECT_EQ(window.Text(1012), L"123");

  const std::wstring pasted = L"4x5";
  ASSERT_TRUE(::OpenClipboard(nullptr));
  ::EmptyClipboard();
  // The clipboard takes movable global memory, and CF_UNICODETEXT must end in a zero, hence the
  // extra character in the size.
  HGLOBAL data = ::GlobalAlloc(GMEM_MOVEABLE, (pasted.size() + 1) * sizeof(wchar_t));
  ASSERT_NE(data, nullptr);
  std::copy_n(pasted.c_str(), pasted.size() + 1, static_cast<wchar_t*>(::GlobalLock(data)));
  ::GlobalUnlock(data);
  if (::SetClipboardData(CF_UNICODETEXT, data) == nullptr) ::GlobalFree(data);  // else it owns it
  ::CloseClipboard();
  ::SendMessageW(window.Item(1012), EM_SETSEL, 3, 3);
  ::SendMessageW(window.Item(1012), WM_PASTE, 0, 0);
  // The caret stood behind "123" and the clipboard held "4x5"; the paste adds 4 and 5 and leaves
  // out the x, so it is filtered and not refused as a whole.
  EXPECT_EQ(window.Text(1012), L"12345");
}

// ---------------------------------------------------------------------------------------------
// The pane sink on its own.

TEST(PaneSinkTest, StepsAppendAtTheEndAndATimedOutStepKeepsItsOwnText) {
  // A pane on a thread of its own that can be made to stop answering for a while.
  std::mutex mutex;
  std::condition_variable cv;
  HWND pane = nullptr;
  // The second argument makes hold, holding and release reset themselves once a wait has been let
  // through, so each signal counts once. The quit event stays set after it is signalled.
  HANDLE hold = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE holding = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE release = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(hold && holding && release && quit);
  RichEditPaneSink sink;
  std::thread owner([&] {
    HWND window = ::CreateWindowExW(0, L"RichEdit20W", L"", WS_POPUP | ES_MULTILINE, 0, 0, 200, 200,
                                    nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    // The sink is attached before the handle is published under the mutex, so the test's thread,
    // which waits for that handle, cannot use a sink without a pane.
    sink.Attach(window);
    {
      std::lock_guard<std::mutex> lock(mutex);
      pane = window;
    }
    cv.notify_all();
    HANDLE events[] = {hold, quit};
    for (;;) {
      // Returns 0 for hold, 1 for quit and 2 for input. A message sent from another thread also
      // counts as input and is delivered inside the PeekMessageW call below, which is how the
      // sink's steps reach the pane.
      const DWORD woke = ::MsgWaitForMultipleObjects(2, events, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0 + 1) break;
      if (woke == WAIT_OBJECT_0) {
        ::SetEvent(holding);
        ::WaitForSingleObject(release, INFINITE);
      }
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    }
    ::DestroyWindow(window);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return pane != nullptr; });
  }
  ASSERT_NE(pane, nullptr);

  EXPECT_TRUE(sink.MoveCaretToEnd(5000ms));
  EXPECT_TRUE(sink.ReplaceSelection("first\r\n", 5000ms));
  EXPECT_TRUE(sink.ScrollOneLine(5000ms));
  EXPECT_EQ(sink.HeldTexts(), 0u) << "a text read in time is let go";

  // The pane's thread stops answering: the step times out, and its text stays held.
  ::SetEvent(hold);
  // Waits until the pane's thread has confirmed that it is blocked. Setting hold alone would not
  // be enough: the thread might still answer the next step first.
  ASSERT_EQ(::WaitForSingleObject(holding, 60000), WAIT_OBJECT_0);
  EXPECT_FALSE(sink.ReplaceSelection("second\r\n", 100ms));
  // The message may still be waiting for the pane's thread and points to this text. Letting the
  // text go at the timeout would leave the late step with freed memory.
  EXPECT_EQ(sink.HeldTexts(), 1u);
  ::SetEvent(release);
  // Once the thread answers again the late step is carried out with its own line, or dropped
  // (Wine drops a sent message whose sender gave up); never with another line's text.
  EXPECT_TRUE(sink.ReplaceSelection("third\r\n", 5000ms));
  std::wstring text = WindowText(pane);
  text.erase(std::remove(text.begin(), text.end(), L'\n'), text.end());
  // Both outcomes are allowed for the late step, but "third" must come last and "second" must not
  // appear in a changed form or twice.
  EXPECT_TRUE(text == L"first\rthird\r" || text == L"first\rsecond\rthird\r") << Narrow(text);
  EXPECT_LE(sink.HeldTexts(), 1u);

  sink.Detach();
  EXPECT_FALSE(sink.MoveCaretToEnd(5000ms)) << "detached: fails at once";

  ::SetEvent(quit);
  // The owner destroys the window before it ends, so after the join no message to it can be
  // outstanding. The events are closed after the join too, as the thread waits on them.
  owner.join();
  EXPECT_EQ(sink.HeldTexts(), 0u) << "with the pane gone no late step can read a text";
  for (HANDLE h : {hold, holding, release, quit}) ::CloseHandle(h);
}

// ---------------------------------------------------------------------------------------------
// The guard and the program itself.

TEST(SingleInstanceTest, TheNamedEventAdmitsOneHolderAtATime) {
  // The process id keeps this name apart from the program's own guard and from other test runs on
  // the same system.
  const std::wstring name = L"kl80x-test-guard-" + std::to_wstring(::GetCurrentProcessId());
  // Held in an optional so that the guard can be destroyed in the middle of the test, which is
  // what gives the name up.
  std::optional<NamedEventGuard> first(std::in_place);
  EXPECT_EQ(first->Acquire(name), NamedEventGuard::Result::Acquired);
  NamedEventGuard second;
  EXPECT_EQ(second.Acquire(name), NamedEventGuard::Result::HeldElsewhere);
  EXPECT_FALSE(second.Held());
  first.reset();
  NamedEventGuard third;
  // The refused second guard still exists at this point, so the success here also shows that a
  // failed Acquire does not keep the name occupied.
  EXPECT_EQ(third.Acquire(name), NamedEventGuard::Result::Acquired);
}

// The program, started as a process of its own in a fresh working folder: the build's, or the
// given copy, with its standard output into `output` when given.
class Program {
 public:
  explicit Program(const std::filesystem::path& folder, HANDLE output = nullptr,
                   std::filesystem::path program = {}) {
    if (program.empty()) {
      const char* path = std::getenv("KL80X_PROGRAMMER");
      // Without a program nothing is started and Started() stays false. The other members that use
      // the process must not be called before that has been checked.
      if (path == nullptr) return;
      program = HostPath(path);
    }
    // The quotation marks keep a path with spaces together as the program's name. The string is
    // not const, because CreateProcessW may write to the command line it is given.
    std::wstring command = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output != nullptr) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = output;
      startup.hStdError = output;
    }
    PROCESS_INFORMATION info{};
    // Handles are inherited only when an output is given, and that handle must itself have been
    // created as inheritable. The fresh folder becomes the working folder, where the tests look
    // for what the program writes.
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, output != nullptr, 0, nullptr,
                         folder.wstring().c_str(), &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
      id_ = info.dwProcessId;
    }
  }
  // Under Wine the build hands over paths of the host's; its root is drive Z.
  static std::filesystem::path HostPath(const char* path) {
    std::wstring file = std::filesystem::path(path).wstring();
    // A host path such as /build/app.exe becomes Z:/build/app.exe. A path that does not begin with
    // a slash, such as one with a drive letter, is left as it is.
    if (!file.empty() && file[0] == L'/') file = L"Z:" + file;
    return file;
  }
  ~Program() {
    if (process_ == nullptr) return;
    // A test that fails early may leave the program running; it is ended by force. The wait
    // afterwards matters because its files cannot be deleted, nor its folder removed, until it is
    // gone.
    if (!Exited(0)) ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
  }
  bool Started() const { return process_ != nullptr; }
  // A bound of 0 asks without waiting. False means that the process was still running when the
  // bound ran out.
  bool Exited(DWORD bound) const { return ::WaitForSingleObject(process_, bound) == WAIT_OBJECT_0; }
  DWORD ExitCode() const {
    // Meaningful once Exited has returned true; until then Windows reports the code for a process
    // that is still active.
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }
  // Its main window, once it is there.
  HWND WaitForWindow() const {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    // Gives up as soon as the process has exited, so a program that fails at its start does not
    // cost the whole bound.
    while (std::chrono::steady_clock::now() < deadline && !Exited(0)) {
      // The callback cannot capture anything, since EnumWindows takes a plain function; the
      // process id and the result travel through its last parameter.
      struct Search {
        DWORD id;
        HWND found;
      } search{id_, nullptr};
      ::EnumWindows(
          [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(w, &owner);
            // The title is needed as well as the process, because a process can own other
            // top-level windows. Visibility is asked for so that the caller gets the window after
            // it has been shown.
            if (owner == s->id && WindowText(w) == kTitle && ::IsWindowVisible(w)) {
              s->found = w;
              // FALSE stops the enumeration and makes EnumWindows itself return FALSE, so success
              // is read from the stored handle and not from that result.
              return FALSE;
            }
            return TRUE;
          },
          reinterpret_cast<LPARAM>(&search));
      if (search.found != nullptr) return search.found;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

TEST(ProgramTest, ASecondInstanceEndsAtOnceAndTouchesNothing) {
  if (std::getenv("KL80X_PROGRAMMER") == nullptr) GTEST_SKIP() << "KL80X_PROGRAMMER not set";
  NamedEventGuard running;
  // Taking the guard under its default name puts this test in the place of a running program, so
  // the copy started below finds itself to be the second.
  ASSERT_EQ(running.Acquire(), NamedEventGuard::Result::Acquired)
      << "another copy of the program runs in this prefix";
  const auto folder = FreshFolder("second");
  {
    Program second(folder);
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(second.Exited(60000));
    // The second copy ends with success and leaves its working folder empty, so not even a log
    // file was opened.
    EXPECT_EQ(second.ExitCode(), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no log file";
  std::filesystem::remove_all(folder);
}

TEST(ProgramTest, WithNoBridgeReadSaysNoDeviceIsConnected) {
  if (std::getenv("KL80X_PROGRAMMER") == nullptr) GTEST_SKIP() << "KL80X_PROGRAMMER not set";
  const auto folder = FreshFolder("program");
  const auto logFile = folder / "KL80XChipConfigurationProg.log";
  {
    Program program(folder);
    ASSERT_TRUE(program.Started());
    HWND window = program.WaitForWindow();
    ASSERT_NE(window, nullptr) << "the window opened";
    ::SendMessageW(::GetDlgItem(window, ids::kReadButton), BM_CLICK, 0, 0);
    // The program is another process with its own worker, so the log file is the one thing to
    // watch. The last line of the message is the one waited for, and the lines before it are then
    // there too.
    EXPECT_TRUE(Eventually(
        [&] { return ReadFile(logFile).find("Please connect a device!") != std::string::npos; }));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(program.Exited(60000));
  }
  // Read again after the program has ended, so the count below covers everything it wrote.
  const auto lines = SplitCrLf(ReadFile(logFile));
  ASSERT_GE(lines.size(), 9u) << Listing(lines);
  EXPECT_EQ(lines[1], "| KL80X Chip Configuration Programmer");
  // The real program logs the real time and thread id, so a line can be compared by its end alone.
  // The "] " in the texts searched for closes the prefix and marks the line as user-facing.
  const auto ends = [](const std::string& line, std::string_view tail) {
    return line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(ends(lines[6], "] KL80X Chip Configuration Programmer")) << Listing(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return ends(l, "] No device is connected to the machine!");
                          }),
            1);
  std::filesystem::remove_all(folder);
}

TEST(ProgramTest, StandardOutputLinesEndInOneCrLfAsOnLinux) {
  if (std::getenv("KL80X_PROGRAMMER") == nullptr) GTEST_SKIP() << "KL80X_PROGRAMMER not set";
  const auto folder = FreshFolder("stdout");
  const auto file = folder / "stdout.txt";
  // The last value makes the handle inheritable; without it the started program would be given a
  // handle that means nothing in its process.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = ::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  {
    Program program(folder, output);
    ASSERT_TRUE(program.Started());
    HWND window = program.WaitForWindow();
    ASSERT_NE(window, nullptr);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(program.Exited(60000));
  }
  ::CloseHandle(output);
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.rfind(" ------------------------------------------------------------\r\n"
                       "| KL80X Chip Configuration Programmer\r\n",
                       0),
            0u)
      << text;
  // Two CRs in a row would appear if a text-mode stream turned the LF of an existing CR LF into a
  // CR LF of its own.
  EXPECT_EQ(text.find("\r\r"), std::string::npos) << "a CR put before a line's own CR LF";
  std::filesystem::remove_all(folder);
}

TEST(ProgramTest, RichEditLibraryBesideTheProgramIsNeverLoaded) {
  const char* planted = std::getenv("KL80X_PLANTED_DLL");
  const char* programmer = std::getenv("KL80X_PROGRAMMER");
  if (planted == nullptr || programmer == nullptr) GTEST_SKIP() << "KL80X_PLANTED_DLL not set";
  // The program in a folder of its own, as in a downloads folder, beside a riched20.dll that
  // leaves a mark when it is loaded.
  const auto folder = FreshFolder("planted");
  // The name is unlike the real program's, so the registry setting below, which goes by file name,
  // touches this copy and no other program.
  const auto copy = folder / "kl80x-planted-test.exe";
  std::filesystem::copy_file(Program::HostPath(programmer), copy);
  std::filesystem::copy_file(Program::HostPath(planted), folder / "riched20.dll");
  // Wine takes its own build of a system DLL before a file of that name unless told otherwise;
  // told, for this copy's name only, to prefer files, it searches as Windows does. The key is
  // Wine's alone (Windows ignores it) and goes again at the end.
  const wchar_t* const key = L"Software\\Wine\\AppDefaults\\kl80x-planted-test.exe";
  HKEY overrides = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(key) + L"\\DllOverrides").c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &overrides, nullptr),
            ERROR_SUCCESS);
  // A registry string is stored with its terminating zero, which sizeof includes for an array; the
  // size is in bytes, not characters.
  const wchar_t order[] = L"native,builtin";
  ::RegSetValueExW(overrides, L"riched20", 0, REG_SZ, reinterpret_cast<const BYTE*>(order),
                   sizeof order);
  ::RegCloseKey(overrides);
  {
    Program program(folder, nullptr, copy);
    ASSERT_TRUE(program.Started());
    HWND window = program.WaitForWindow();
    // A missing window is checked with EXPECT further down and not with ASSERT here, so that the
    // test still goes on to delete the registry key.
    if (window != nullptr) ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(program.Exited(60000));
    EXPECT_NE(window, nullptr) << "the window opened with the system's rich edit";
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, key);
  // The planted library writes this file into its own folder, the one the copy was started from.
  // Its absence, together with a window that opened, shows that the rich edit came from elsewhere.
  EXPECT_FALSE(std::filesystem::exists(folder / "planted-dll-loaded"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kl80x::win32

// A crash on any thread fails the run at once: left to Wine, it would start its debugger, which
// can show a dialog on the test's display and end the process with status 0.
LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "unhandled exception 0x%08lx\n",
               static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
  // TerminateProcess ends the process without the C library's clean-up, so text still in a buffer
  // would be lost.
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

int main(int argc, char** argv) {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(EndOnUnhandledException);
  // As the program starts: the common controls, then the rich-edit library for the template.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);
  // The controls of class RichEdit20W exist only once this library has registered them, and the
  // dialog's template needs them. The flag limits the search to the system folder, so a file of
  // that name beside the test is not considered.
  HMODULE richEdit = ::LoadLibraryExW(L"riched20.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Ends with 2 before any test has run, which a caller can tell from failed tests and from the 3
  // of a crash.
  if (richEdit == nullptr) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  ::FreeLibrary(richEdit);
  // The result is kept while the library is freed, which must wait until the tests have closed
  // their last rich-edit window.
  return status;
}
