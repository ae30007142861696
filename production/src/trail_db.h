// SPDX-License-Identifier: MIT
// The read-only connection that the trail queries run on, one file per database. It stands beside
// the store's SqlConnection (sql.h) because that one is opened only inside the store's own files;
// it reads rows as text, like that one, and can move onto it once a read-only opener is shared.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kl80x::production::detail {

// The text of column `i` of the current row (empty for NULL).
using RowText = std::function<std::string(int)>;

class ReadOnlyDatabase {
 public:
  virtual ~ReadOnlyDatabase() = default;
  // The n-th bound parameter as the dialect spells it (n from 1).
  virtual std::string Param(int n) const = 0;
  // Runs one SELECT with `params` bound as text, calling `row` for each row.
  virtual bool Select(const std::string& sql, const std::vector<std::string>& params,
                      const std::function<void(const RowText&)>& row, std::string& error) = 0;
  // The column names of `table`; empty when there is no such table.
  virtual bool Columns(const std::string& table, std::vector<std::string>& out,
                       std::string& error) = 0;
  // False once the connection is known to be lost or the file replaced.
  virtual bool Healthy() const = 0;
};

std::unique_ptr<ReadOnlyDatabase> OpenReadOnlySqlite(const std::string& path, std::string& error);
std::unique_ptr<ReadOnlyDatabase> OpenReadOnlyPostgres(const std::string& url, std::string& error);

}  // namespace kl80x::production::detail
