// SPDX-License-Identifier: MIT
#include "journal.h"

#include <charconv>
#include <cstdio>

#include "kl80x/platform/atomic_file.h"
#include "kl80x/platform/durable_file.h"
#include "kl80x/platform/private_directory.h"
#include "kl80x/platform/user_folders.h"

namespace kl80x::production::detail {
namespace {

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied, wrapping modulo 2^64. PathFor
// builds the file name from it, so a changed constant or step would make a station look for its
// journal under another name and miss the entries already saved.
std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Fields are tab-separated; a tab, a line break or a backslash inside one is escaped.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// Undoes Escape in one pass, so an escaped backslash followed by a plain t gives back a backslash
// and a t, not a tab. A backslash before any other character yields that character, which is also
// how a doubled backslash becomes one. A lone backslash at the end is kept.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

// The order of the six fields is the file format: Read takes them by position and drops a line
// with any other count. Escape leaves no raw tab or line break in a field, so those bytes can
// serve as separators. The id is a plain number and needs no escaping.
std::string Line(const JournalEntry& e) {
  return std::to_string(e.attemptId) + "\t" + Escape(e.result) + "\t" + Escape(e.finishedUtc) +
         "\t" + Escape(e.afterHex) + "\t" + Escape(e.error) + "\t" + Escape(e.serial) + "\n";
}

}  // namespace

Result<std::string> Journal::PathFor(const std::string& database, const std::string& station) {
  std::string why;
  const std::string state = platform::StateDirectory(why);
  if (state.empty()) return Failed("no folder for the station's journal: " + why);
  const std::string folder = state + "/kl80x";
  if (std::string problem = platform::MakePrivateDirectory(folder); !problem.empty())
    return Failed("no folder for the station's journal: " + problem);
  // Sixteen hex digits and the closing NUL.
  char digits[17];
  // The line break keeps the two names apart in the hash: without it, database "ab" with station
  // "c" would give the same text as "a" with "bc".
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(Fnv1a(database + "\n" + station)));
  return folder + "/production-journal-" + digits + ".txt";
}

Status Journal::Append(const JournalEntry& entry) {
  std::string error;
  if (!platform::AppendDurably(path_, Line(entry), error))
    return Failed("cannot write the journal: " + error);
  return {};
}

Result<std::vector<JournalEntry>> Journal::Read() const {
  std::string text;
  bool missing = false;
  std::string error;
  if (!platform::ReadWholeFile(path_, text, missing, error))
    return Failed("cannot read the journal: " + error);
  std::vector<JournalEntry> entries;
  std::size_t start = 0;
  // Text after the last line break is never parsed, so an unfinished final line yields no entry.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string_view::npos; from = tab + 1)
      fields.push_back(line.substr(from, tab - from));
    // The last field has no tab after it, so the loop leaves it over. Empty fields are kept, so an
    // entry without an error or a serial still counts six.
    fields.push_back(line.substr(from));
    if (fields.size() != 6) continue;  // a line torn by a crash during its append
    JournalEntry e;
    const auto [p, ec] =
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), e.attemptId);
    // The id must be a number through to its last character: "12x" stops early and "" fails to
    // parse, and either way the line is skipped.
    if (ec != std::errc() || p != fields[0].data() + fields[0].size()) continue;
    e.result = Unescape(fields[1]);
    e.finishedUtc = Unescape(fields[2]);
    e.afterHex = Unescape(fields[3]);
    e.error = Unescape(fields[4]);
    e.serial = Unescape(fields[5]);
    entries.push_back(std::move(e));
  }
  return entries;
}

Status Journal::Replace(const std::vector<JournalEntry>& entries) {
  std::string error;
  // No entries means no file, rather than an empty one.
  if (entries.empty()) {
    if (!platform::RemoveDurably(path_, error))
      return Failed("cannot remove the journal: " + error);
    return {};
  }
  std::string text;
  for (const JournalEntry& e : entries) text += Line(e);
  if (!platform::AtomicReplace(path_, text, platform::FileAccess::Private, error))
    return Failed("cannot rewrite the journal " + path_ + ": " + error);
  return {};
}

}  // namespace kl80x::production::detail
