/*
 * Lists the entries below a search root and steps through them row by row. Open binds to the
 * server and builds searchRoot_ from its naming context. Execute fills rows_ with the sorted
 * answer, and the row and column calls read that copy without asking the server again. SetColumns
 * belongs before Execute, which requests just those attributes. Execute leaves row_ before the
 * first row, so FirstRow or NextRow must come before a column is read.
 */
#include "shared/service/directory/directory_search.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "shared/base/text/str_buf.h"
#include "shared/service/directory/adsi_client.h"

namespace vireloft {

namespace {

constexpr const char* kDefaultFilter =
    "(|(objectCategory=user)(objectCategory=contact)(objectCategory=group))";

// Directory strings are UTF-8; anything else is a binary value.
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    // A NUL byte is valid UTF-8 but marks the value as binary here.
    if (c == 0) return false;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // i is below n, so the subtraction cannot wrap; a sequence cut off by the end of the value is
    // refused before its bytes are read.
    if (n - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

const char* const kDirectoryColumns[15] = {
    "samAccountName",
    "cn",
    "description",
    "mail",
    "otherMailbox",
    "rfc822Mailbox",
    "proxyAddresses",
    "userAccountControl",
    "distinguishedName",
    "telephoneNumber",
    "physicalDeliveryOfficeName",
    "mobile",
    "title",
    "department",
    "company",
};

int CDirectorySearch::Open(CAdsiClient* /*client*/, const char* domain, const char* host, const char* user,
                           const char* password, const char* containerPrefix, CStrBuf& message, HRESULT* hr) {
  CStrBuf path;
  LdapPath(domain, host, 0, path);
  path.Append("RootDSE");
  LdapPathParts parts;
  *hr = ParseLdapPath(path.c_str(), &parts);
  if (*hr == S_OK) {
    int rc = connection_.Open(parts.url);
    *hr = rc == LDAP_SUCCESS ? S_OK : HresultFromLdap(rc, connection_.LastText().c_str());
  }
  if (*hr == S_OK) {
    *hr = BindDirectoryName(connection_, parts.url, user != nullptr ? user : "",
                            password != nullptr ? password : "", "", nullptr);
  }
  // Parsing, connecting and binding share this exit: each step runs only if *hr is still S_OK, so
  // *hr holds the first failure.
  if (*hr != S_OK) {
    message.AppendFormat("Open RootDSE %s failure", path.c_str());
    if (*hr == kHrLogonFailure) return kAdsiAdminLogonFailure;
    if (*hr == kHrServerDown) return kAdsiServerDown;
    if (*hr == kHrMissingDomainPart) {
      message.Append(", missing domain part of user");
      return kAdsiMissingDomainPart;
    }
    return kAdsiObjectBindFailure;
  }
  std::string namingContext;
  *hr = ReadNamingContext(connection_, &namingContext);
  if (*hr != S_OK) {
    message.Append("Get default naming context failure");
    return kAdsiDataMissing;
  }
  // The two parts are joined as they are, so a prefix must bring its own comma: "CN=Users," and
  // "DC=a,DC=b" give "CN=Users,DC=a,DC=b".
  searchRoot_ = (containerPrefix != nullptr ? containerPrefix : "") + namingContext;
  std::vector<platform::LdapEntry> root;
  // Reading the root entry without attributes makes a wrong container fail here instead of in
  // Execute.
  int rc = connection_.Search(searchRoot_, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &root, 1);
  if (rc != LDAP_SUCCESS) {
    *hr = HresultFromLdap(rc, connection_.LastText().c_str());
    message.Append("Open directory search failure");
    return kAdsiObjectBindFailure;
  }
  return kAdsiOk;
}

void CDirectorySearch::SetColumns(int count, const char* const* names) {
  columnCount_ = count;
  columns_ = names;
}

int CDirectorySearch::Execute(const char* filter, HRESULT* hr) {
  CStrBuf cleaned;
  CleanLdapFilter(filter == nullptr || *filter == '\0' ? kDefaultFilter : filter, cleaned);
  std::vector<std::string> attributes;
  for (int i = 0; i < columnCount_; ++i) {
    // The entry's own DN answers this column; slapd has no such attribute.
    if (strcasecmp(columns_[i], "distinguishedName") != 0) attributes.emplace_back(columns_[i]);
  }
  // An empty list would ask for all user attributes, so "1.1" is sent when distinguishedName is
  // the only column.
  if (attributes.empty()) attributes.emplace_back("1.1");
  rows_.clear();
  row_ = -1;
  int rc = connection_.Search(searchRoot_, LDAP_SCOPE_SUBTREE, cleaned.c_str(), attributes, &rows_);
  // Rows received before a size limit was hit are kept and count as success.
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    *hr = HresultFromLdap(rc, connection_.LastText().c_str());
    return kAdsiSearchFailure;
  }
  *hr = S_OK;
  // Sorted on cn here: servers without a sort control answer in their own order.
  auto cnOf = [](const platform::LdapEntry& e) {
    const std::vector<std::string>* cn = e.Find("cn");
    return cn != nullptr && !cn->empty() ? (*cn)[0] : std::string();
  };
  // Entries without a cn compare as empty and come first. The order depends on cn being among the
  // requested columns; with no cn at all, the stable sort keeps the server's order.
  std::stable_sort(rows_.begin(), rows_.end(), [&](const auto& a, const auto& b) {
    return strcasecmp(cnOf(a).c_str(), cnOf(b).c_str()) < 0;
  });
  return kAdsiOk;
}

HRESULT CDirectorySearch::FirstRow() {
  // row_ becomes 0 even for an empty answer; the range check in GetColumnValues covers that case.
  row_ = 0;
  return rows_.empty() ? S_ADS_NOMORE_ROWS : S_OK;
}

HRESULT CDirectorySearch::NextRow() {
  // row_ stops at the row count, so calls past the end keep giving S_ADS_NOMORE_ROWS. After
  // Execute it is -1, and the first call moves to row 0.
  if (row_ < static_cast<int>(rows_.size())) ++row_;
  return row_ >= static_cast<int>(rows_.size()) ? S_ADS_NOMORE_ROWS : S_OK;
}

HRESULT CDirectorySearch::GetColumnValues(const char* name, std::vector<std::string>* values) const {
  values->clear();
  if (row_ < 0 || row_ >= static_cast<int>(rows_.size())) return E_ADS_COLUMN_NOT_SET;
  const platform::LdapEntry& entry = rows_[static_cast<size_t>(row_)];
  if (strcasecmp(name, "distinguishedName") == 0) {
    values->push_back(entry.dn);
    return S_OK;
  }
  const std::vector<std::string>* found = entry.Find(name);
  if (found == nullptr || found->empty()) return E_ADS_COLUMN_NOT_SET;
  for (const std::string& v : *found) {
    // One value that is not text fails the whole column, and the values gathered so far are
    // dropped so that no partial list is returned.
    if (!IsUtf8(v)) {
      values->clear();
      return E_ADS_CANT_CONVERT_DATATYPE;
    }
    values->push_back(v);
  }
  return S_OK;
}

HRESULT CDirectorySearch::GetColumnText(const char* name, CStrBuf& out) const {
  out.Empty();
  std::vector<std::string> values;
  HRESULT hr = GetColumnValues(name, &values);
  // S_OK guarantees at least one value, so values[0] exists.
  if (hr == S_OK) out.Assign(static_cast<int>(values[0].size()), values[0].data());
  return hr;
}

HRESULT CDirectorySearch::GetColumnText(int column, CStrBuf& out) const {
  if (column < 0 || column >= columnCount_) {
    out.Empty();
    return E_ADS_COLUMN_NOT_SET;
  }
  // The index counts in the order given to SetColumns.
  return GetColumnText(columns_[column], out);
}

}  // namespace vireloft
