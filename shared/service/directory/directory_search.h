#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/platform/directory/ldap_connection.h"
#include "shared/service/directory/adsi_errors.h"

namespace vireloft {

class CAdsiClient;
class CDirectoryUser;
class CStrBuf;
class CStringList;

// One directory listing: Open binds the server and finds the search root,
// Execute runs a subtree search (paged, sorted on cn), the row calls step
// through the answer. Lives for one listing; one thread.
class CDirectorySearch {
 public:
  CDirectorySearch() = default;
  virtual ~CDirectorySearch() = default;
  CDirectorySearch(const CDirectorySearch&) = delete;
  CDirectorySearch& operator=(const CDirectorySearch&) = delete;

  // 0, -2, -4, -8, -9 or -11; message receives the failure.
  int Open(CAdsiClient* client, const char* domain, const char* host, const char* user, const char* password,
           const char* containerPrefix, CStrBuf& message, HRESULT* hr);
  // names stay owned by the caller and must outlive the search.
  void SetColumns(int count, const char* const* names);
  // 0 or -5; a null or empty filter lists users, contacts and groups.
  int Execute(const char* filter, HRESULT* hr);
  HRESULT FirstRow();
  HRESULT NextRow();
  // The first value of a column of the current row, as text.
  // E_ADS_COLUMN_NOT_SET when absent, E_ADS_CANT_CONVERT_DATATYPE when not text.
  HRESULT GetColumnText(int column, CStrBuf& out) const;
  HRESULT GetColumnText(const char* name, CStrBuf& out) const;
  // Every value of a column; the same results.
  HRESULT GetColumnValues(const char* name, std::vector<std::string>* values) const;

  const std::string& SearchRoot() const { return searchRoot_; }

 private:
  platform::CLdapConnection connection_;
  std::string searchRoot_;
  int columnCount_ = 0;
  const char* const* columns_ = nullptr;
  std::vector<platform::LdapEntry> rows_;
  int row_ = -1;
};

// Columns of the listings, in the order the listings number them.
extern const char* const kDirectoryColumns[15];

}  // namespace vireloft
