// SPDX-License-Identifier: MIT
#include "kl80x/log/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log_file.h"

namespace kl80x {

CLogger* g_pLogger = nullptr;

LoggerEnvironment LoggerEnvironment::System() {
  LoggerEnvironment env;
  env.now = SystemLocalTime;
  env.threadId = SystemThreadId;
  env.writeStdout = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return env;
}

namespace {

// Collects a formatted message into a fixed buffer, keeping at most `maxUnits` UTF-16 code
// units. The first character that does not fit ends the message: it and everything after it are
// dropped, so a UTF-8 sequence is never split and the buffer never overrun.
class BoundedMessageSink final : public FormatSink {
 public:
  BoundedMessageSink(char* buf, std::size_t capacity, std::size_t maxUnits)
      : buf_(buf), capacity_(capacity), maxUnits_(maxUnits) {}

  void Append(std::string_view text) override {
    std::size_t i = 0;
    while (i < text.size() && !full_) {
      if (pending_ == 0) {
        // The common case: a run of ASCII, one unit per byte; looked at eight bytes at a time.
        const std::size_t limit =
            std::min({maxUnits_ - units_, capacity_ - bytes_, text.size() - i});
        std::size_t run = 0;
        for (std::uint64_t word; run + 8 <= limit; run += 8) {
          std::memcpy(&word, text.data() + i + run, 8);
          if ((word & 0x8080808080808080u) != 0) break;
        }
        while (run < limit && static_cast<unsigned char>(text[i + run]) < 0x80) ++run;
        if (run > 0) {
          std::memcpy(buf_ + bytes_, text.data() + i, run);
          bytes_ += run;
          units_ += run;
          i += run;
          continue;
        }
      }
      AppendByte(static_cast<unsigned char>(text[i++]));
    }
  }

  std::size_t bytes() const { return bytes_; }

 private:
  void AppendByte(unsigned char c) {
    if ((c & 0xC0) == 0x80 && pending_ > 0) {
      --pending_;  // room for it was reserved with its lead byte
    } else {
      // A lead byte, or a stray byte that a reader shows as one replacement character.
      std::size_t len = 1;
      if (c >= 0xC0 && c < 0xE0)
        len = 2;
      else if (c >= 0xE0 && c < 0xF0)
        len = 3;
      else if (c >= 0xF0 && c < 0xF8)
        len = 4;
      const std::size_t units = len == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
      if (units_ + units > maxUnits_ || bytes_ + len > capacity_) {
        full_ = true;
        return;
      }
      units_ += units;
      pending_ = len - 1;
    }
    buf_[bytes_++] = static_cast<char>(c);
  }

  char* buf_;
  std::size_t capacity_;
  std::size_t maxUnits_;
  std::size_t bytes_ = 0;
  std::size_t units_ = 0;
  std::size_t pending_ = 0;
  bool full_ = false;
};

// Writes v in decimal with at least `width` characters, zero-filled after the sign: what "%0*d"
// writes. Returns the byte count: at most 11 for any int, 10 for any 32-bit unsigned.
std::size_t PutDecimal(char* out, std::int64_t v, std::size_t width) {
  char digits[20];
  std::size_t n = 0;
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  std::size_t k = 0;
  if (v < 0) out[k++] = '-';
  for (std::size_t z = n + k; z < width; ++z) out[k++] = '0';
  while (n > 0) out[k++] = digits[--n];
  return k;
}

// The file-line prefix "[%d-%02d-%02d %02d:%02d:%02d:%03d][%06u] ", written by hand: it is on
// every user-facing line, and the general formatter costs more than the line's write.
struct Prefix {
  char buf[128];  // seven ints of at most 11 characters, an id of 10 and punctuation: 98 at most
  std::size_t size = 0;

  Prefix(const LocalTime& t, std::uint32_t threadId) {
    const struct {
      char before;
      std::int64_t value;
      std::size_t width;
    } fields[] = {{'[', t.year, 1},   {'-', t.month, 2},  {'-', t.day, 2},        {' ', t.hour, 2},
                  {':', t.minute, 2}, {':', t.second, 2}, {':', t.millisecond, 3}};
    for (const auto& f : fields) {
      buf[size++] = f.before;
      size += PutDecimal(buf + size, f.value, f.width);
    }
    buf[size++] = ']';
    buf[size++] = '[';
    size += PutDecimal(buf + size, threadId, 6);
    buf[size++] = ']';
    buf[size++] = ' ';
  }
  std::string_view view() const { return {buf, size}; }
};

// Writes `text` to `file` with every line feed as CR LF, as a text-mode stream would, but
// leaves a CR LF that is already there alone (text mode would make it CR CR LF).
void WriteCrLf(std::FILE* file, std::string_view text) {
  std::size_t begin = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    if (lf > 0 && text[lf - 1] == '\r') continue;
    std::fwrite(text.data() + begin, 1, lf - begin, file);
    std::fwrite("\r\n", 1, 2, file);
    begin = lf + 1;
  }
  std::fwrite(text.data() + begin, 1, text.size() - begin, file);
}

}  // namespace

CLogger::CLogger(PaneSink* pane, LoggerEnvironment env) : m_env(std::move(env)) {
  if (!m_env.now) m_env.now = SystemLocalTime;
  if (!m_env.threadId) m_env.threadId = SystemThreadId;
  if (!m_env.writeStdout) m_env.writeStdout = LoggerEnvironment::System().writeStdout;

  if (pane != nullptr) {
    m_hPane = pane;
    m_paneAttached = 1;
  }
  OpenFile();
  if (m_file != nullptr) {
    const std::int64_t size = logfile::SizeAtEnd(m_file);
    if (size >= 0 && static_cast<std::uint64_t>(size) >= kRotateSize)
      InternalHandleMaxFileSizeReached();
  }
  m_fileName = m_env.fileName;
}

CLogger::~CLogger() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool CLogger::HasFile() const {
  return m_file != nullptr;
}

void CLogger::OpenFile() {
  // An empty name asks for no file (the command line without --log): nothing to look up.
  m_file = m_env.fileName.empty() ? nullptr : logfile::OpenShared(m_env.fileName);
}

void CLogger::InternalHandleMaxFileSizeReached() {
  std::fclose(m_file);
  m_file = nullptr;

  const LocalTime t = m_env.now();
  const std::string& name = m_env.fileName;
  const std::string rotated = Format("%s-%04d%02d%02d-%02d%02d%02d%03d.txt", name, t.year, t.month,
                                     t.day, t.hour, t.minute, t.second, t.millisecond);
  int error = 0;
  if (ToUtf16(rotated).size() >= kFileNameUnits)
    error = ENAMETOOLONG;  // the name does not fit its buffer: refuse rather than cut it
  else
    error = logfile::RenameNoReplace(name, rotated);
  if (error != 0)
    m_env.writeStdout(
        Format("CLogger::InternalHandleMaxFileSizeReached _trename failed! %d\n", error));
  m_env.writeStdout("CLogger::InternalHandleMaxFileSizeReached _trename\n");

  OpenFile();
}

void CLogger::LogFormatted(int noPrefix, int toStdout, int toPane, std::string_view fmt,
                           const FormatArg* args, std::size_t count) {
  const std::lock_guard<std::mutex> hold(m_lock);

  BoundedMessageSink sink(m_message, sizeof m_message - 3, kMaxMessageUnits);
  VFormat(sink, fmt, args, count);
  std::size_t n = sink.bytes();
  m_message[n++] = '\r';
  m_message[n++] = '\n';
  m_message[n] = '\0';
  m_messageBytes = n;
  const std::string_view line(m_message, m_messageBytes);

  if (toStdout != 0) m_env.writeStdout(line);

  if (toPane != 0 && m_paneAttached == 1) {
    // Outcomes of the last two steps do not matter: the line is in the file either way.
    if (m_hPane->MoveCaretToEnd(kPaneStepBound)) {
      m_hPane->ReplaceSelection(line, kPaneStepBound);
      m_hPane->ScrollOneLine(kPaneStepBound);
    }
  }

  if (m_file != nullptr) {
    if (noPrefix == 0) {
      // Read inside the lock, so that the file's lines stand in time order.
      const Prefix prefix(m_env.now(), m_env.threadId());
      std::fwrite(prefix.view().data(), 1, prefix.view().size(), m_file);
    }
    WriteCrLf(m_file, line);
    std::fflush(m_file);
  }
}

}  // namespace kl80x
