// SPDX-License-Identifier: MIT
#include "kl80x/app/win32/setwell_dlg_win32.h"

#include <commctrl.h>
#include <fcntl.h>
#include <io.h>
#include <richedit.h>

#include <cstdio>

#include <string>

#include "kl80x/app/control_ids.h"
#include "kl80x/app/control_rules.h"
#include "kl80x/app/win32/rich_edit_pane_sink.h"
#include "kl80x/app/win32/single_instance_win32.h"
#include "kl80x/log/logger.h"

namespace kl80x::win32 {
namespace {

// Far beyond the rich-edit default of 32767 characters, which a long session of reads would
// reach: the pane then silently stopped taking lines.
constexpr LPARAM kPaneTextLimit = 64 * 1024 * 1024;
constexpr UINT_PTR kFieldSubclassId = 0x4B4D;
// The single-line text fields.
constexpr int kTextFields[] = {ids::kMaxPower,     ids::kVendorId,    ids::kProductId,
                               ids::kManufacturer, ids::kDescription, ids::kSerialNumber,
                               ids::kInterval};

bool IsDigit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}

// Pastes only the clipboard's digits.
void PasteDigits(HWND field) {
  if (::OpenClipboard(field) == FALSE) return;
  std::wstring digits;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* text = static_cast<const wchar_t*>(::GlobalLock(data))) {
      // The clipboard's text ends in a NUL within its block; the block's size bounds the walk.
      const SIZE_T units = ::GlobalSize(data) / sizeof(wchar_t);
      for (SIZE_T i = 0; i < units && text[i] != L'\0'; ++i)
        if (IsDigit(text[i])) digits.push_back(text[i]);
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  ::SendMessageW(field, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(digits.c_str()));
}

// The editing commands that reach a field as control characters (backspace, and Ctrl with A, C,
// X, Y or Z); every other control character would only put itself into the text.
bool IsEditingCommand(WPARAM c) {
  return c == 0x08 || c == 0x01 || c == 0x03 || c == 0x18 || c == 0x19 || c == 0x1A;
}

// Whether a key message is one the dialog acts on: Tab moves the focus, Enter and Escape end the
// window.
bool IsDialogKey(const MSG* message) {
  if (message == nullptr) return false;
  if (message->message == WM_KEYDOWN)
    return message->wParam == VK_TAB || message->wParam == VK_RETURN ||
           message->wParam == VK_ESCAPE;
  if (message->message == WM_CHAR)
    return message->wParam == L'\t' || message->wParam == L'\r' || message->wParam == 0x1B;
  return false;
}

// Every rich-edit field and the pane: the dialog's keys stay the dialog's, whatever the rich
// edit of the system would claim (Wine's claims Tab in a single-line field and Enter in the pane),
// and the tab character never lands in the text. The digits field also drops every character
// that is neither a digit nor an editing command, and pastes only digits (the rich edit's own
// number style means something else).
LRESULT CALLBACK FieldProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                           DWORD_PTR digitsOnly) {
  switch (message) {
    case WM_GETDLGCODE: {
      LRESULT code = ::DefSubclassProc(field, message, wParam, lParam);
      code &= ~static_cast<LRESULT>(DLGC_WANTTAB);
      if (IsDialogKey(reinterpret_cast<const MSG*>(lParam)))
        code &= ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTMESSAGE);
      return code;
    }
    case WM_CHAR:
      if (wParam == L'\t') return 0;
      if (digitsOnly != 0 && !IsDigit(static_cast<wchar_t>(wParam)) && !IsEditingCommand(wParam))
        return 0;
      break;
    case WM_PASTE:
      if (digitsOnly == 0) break;
      PasteDigits(field);
      return 0;
    case WM_KEYDOWN: {
      if (digitsOnly == 0) break;
      const bool ctrl = ::GetKeyState(VK_CONTROL) < 0;
      const bool shift = ::GetKeyState(VK_SHIFT) < 0;
      if ((ctrl && wParam == 'V') || (shift && wParam == VK_INSERT)) {
        PasteDigits(field);
        return 0;
      }
      break;
    }
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(field, FieldProc, kFieldSubclassId);
      break;
    default:
      break;
  }
  return ::DefSubclassProc(field, message, wParam, lParam);
}

}  // namespace

RichEditPaneSink& WindowPaneSink() {
  // Never destroyed: the logger that writes through it lives until the process ends.
  static RichEditPaneSink* const sink = new RichEditPaneSink;
  return *sink;
}

CSetwellDlg::CSetwellDlg() : CSetwellDlg(Options{}) {}

CSetwellDlg::CSetwellDlg(Options options)
    : m_opened(std::move(options.opened)),
      m_createLogger(options.createLogger),
      m_commands(m_form, options.serialSeed, options.waits) {}

CSetwellDlg::~CSetwellDlg() {
  m_commands.Stop();
  m_commands.Wait();
}

bool CSetwellDlg::DoModal(HINSTANCE instance) {
  m_hIconMain = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                                IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                                                ::GetSystemMetrics(SM_CYICON), LR_SHARED));
  m_hIconSmall = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource),
                                                 IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                 ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  const INT_PTR result = ::DialogBoxParamW(instance, MAKEINTRESOURCEW(kDialogTemplate), nullptr,
                                           DialogProc, reinterpret_cast<LPARAM>(this));
  return result != -1 && result != 0;
}

INT_PTR CALLBACK CSetwellDlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<CSetwellDlg*>(lParam);
    ::SetWindowLongPtrW(window, DWLP_USER, lParam);
    self->OnInitDialog(window);
    return TRUE;  // the focus goes to the first tab stop
  }
  auto* self = reinterpret_cast<CSetwellDlg*>(::GetWindowLongPtrW(window, DWLP_USER));
  return self != nullptr ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CSetwellDlg::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case kRunHandedOverMessage:
      m_commands.RunPending();
      return TRUE;
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_PAINT:
      return OnPaintMinimised() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(m_hIconMain);
    case WM_DESTROY:
      m_hWnd.store(nullptr);
      m_form.Attach(nullptr);
      return FALSE;
    default:
      return FALSE;
  }
}

void CSetwellDlg::OnInitDialog(HWND window) {
  m_hWnd.store(window);
  m_form.Attach(window);
  m_commands.Open(std::make_unique<PostedMessageWake>(window));
  if (m_hIconMain != nullptr)
    ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIconMain));
  if (m_hIconSmall != nullptr)
    ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIconSmall));

  HWND pane = ::GetDlgItem(window, ids::kOutputPane);
  if (pane != nullptr) ::SendMessageW(pane, EM_EXLIMITTEXT, 0, kPaneTextLimit);
  for (int id : kTextFields) {
    if (HWND field = ::GetDlgItem(window, id))
      ::SetWindowSubclass(field, FieldProc, kFieldSubclassId, id == ids::kMaxPower ? 1 : 0);
  }
  // The pane sink subclasses the pane as well; the two subclasses stand side by side.
  if (pane != nullptr) ::SetWindowSubclass(pane, FieldProc, kFieldSubclassId, 0);

  const bool hasPane = pane != nullptr && WindowPaneSink().Attach(pane);
  if (g_pLogger == nullptr && m_createLogger)
    g_pLogger = new CLogger(hasPane ? &WindowPaneSink() : nullptr);

  LogWindowOpened();

  LoadDefaultsToUI(m_form);
  if (m_opened) m_opened(window);
}

void CSetwellDlg::OnCommand(int id, int code) {
  if (id == IDOK || id == IDCANCEL) {
    // Escape, Enter away from a push button, the close box and the system menu's Close.
    End(id);
    return;
  }
  for (const ControlHandler& h : kSelectionHandlers) {
    if (h.id != id) continue;
    if (code == CBN_SELCHANGE) (m_commands.*h.handler)();
    return;
  }
  if (code != BN_CLICKED) return;
  for (const ControlHandler& h : kClickHandlers) {
    if (h.id == id) {
      (m_commands.*h.handler)();
      return;
    }
  }
}

bool CSetwellDlg::OnPaintMinimised() {
  HWND window = m_hWnd.load();
  if (window == nullptr || ::IsIconic(window) == FALSE || m_hIconMain == nullptr) return false;
  PAINTSTRUCT paint{};
  HDC dc = ::BeginPaint(window, &paint);
  ::SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  ::GetClientRect(window, &client);
  const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
  const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
  ::DrawIcon(dc, x, y, m_hIconMain);
  ::EndPaint(window, &paint);
  return true;
}

void CSetwellDlg::End(int result) {
  HWND window = m_hWnd.load();
  if (m_ended || window == nullptr) return;
  m_ended = true;
  // The workers learn of the end before anyone can see the window go.
  m_commands.Stop();
  WindowPaneSink().Detach();
  ::ShowWindow(window, SW_HIDE);
  // The library call in flight completes; the worker skips the rest.
  m_commands.Wait();
  ::EndDialog(window, result);
}

int RunProgram(HINSTANCE instance) {
  // DLLs come from the system folder only, never from the program's folder (a downloads folder
  // may hold anything), for this process's own loads and those of the system's DLLs.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The log's lines carry their own CR LF; a text-mode stdout would put another CR before each LF.
  ::_setmode(::_fileno(stdout), _O_BINARY);

  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&controls);

  // The text fields and the pane are rich-edit controls; the library stays loaded until the
  // window has ended.
  struct Library {
    HMODULE module = ::LoadLibraryExW(L"riched20.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ~Library() {
      if (module != nullptr) ::FreeLibrary(module);
    }
  } richEdit;
  if (richEdit.module == nullptr) return 1;

  NamedEventGuard guard;
  if (guard.Acquire() != NamedEventGuard::Result::Acquired) return 0;
  // Restarted by the system after an update or a hang; no data to recover.
  ::RegisterApplicationRestart(nullptr, 0);

  CSetwellDlg window;
  window.DoModal(instance);  // its result does not matter
  return 0;
}

}  // namespace kl80x::win32
