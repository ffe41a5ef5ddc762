#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/base/text/str_buf.h"
#include "shared/mail/blockstore/record_block_store.h"
#include "shared/mail/users/key_index.h"
#include "shared/mail/users/redo_journal.h"
#include "shared/mail/users/stored_user.h"
#include "shared/mail/users/user_database.h"

namespace vireloft {

class CLogTarget;

// The record-store user directory: users found through a string-key index
// ("<name>i") and kept as chunk chains in a data store ("<name>d").
// Durability: appends reach disk through the block stores' flushes (records
// synced, then the header replaced); everything rewritten in place (index
// nodes and header, chunks and key entries saved at their own block) waits
// in memory and goes through the redo journal "<folder>/<name>.jnl" at
// Flush and in the destructor, so a crash leaves the state of the last
// completed flush or a later one. Users it hands out belong to the caller.
// One thread at a time.
class CUserStore {
 public:
  // Longest user text kept (and read back through a chunk chain).
  static constexpr uint32_t kMaxUserText = 1 << 20;

  CUserStore();
  virtual ~CUserStore();
  CUserStore(const CUserStore&) = delete;
  CUserStore& operator=(const CUserStore&) = delete;

  // 0, or -7 when the journal, the key index or the data store cannot be
  // opened.
  int Open(const char* folder, const char* name);
  // Null when absent, unreadable, or inactive when activeOnly.
  virtual CStoredUser* LoadUser(const char* key, bool activeOnly);
  // 0, -2 when the first chunk does not read, -3 when absent (or inactive).
  int LoadUserInto(const char* key, CStoredUser* user, bool activeOnly);
  // Active users in the order their keys were added; an unreadable user is
  // logged by key and skipped.
  CStoredUser* First();
  CStoredUser* Next(CStoredUser* user);
  // Takes the user (the reference is cleared). False, with nothing
  // written, for a user without key text or with a key over 255 bytes.
  bool AddUser(CStoredUser*& user);
  bool SaveUser(CStoredUser* user);
  bool DeleteUser(CStoredUser* user);
  int Count();
  // False when a store, the index or the journal could not be written.
  bool Flush();
  // Copies the active users to "<folder>compact"; 0 or the copy's Open
  // failure, -1 when a user or the copy's flush failed, -7 when that
  // folder exists and is not empty. This store's files are left alone.
  int Compact(bool keyByEmail);

  void SetLog(CLogTarget* log) { log_ = log; }
  CStringKeyIndex* KeyIndex() { return keys_.get(); }
  CRecordBlockStore* DataStore() { return data_.get(); }
  const std::string& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }

  // Directory log-in of stored users (login.cpp), with the results of
  // CUserDatabase's. A first success replaces a bare "$activedir$" or
  // "$ldap$" in "p" by the marker and a log-in token; the token is the
  // store's format and is never accepted as a password. An inactive user
  // is refused (-4) before any directory call.
  int CheckPasswordActiveDirectory(CStoredUser* user, const char* password, CStrBuf& error, HRESULT* hr);
  int CheckPasswordLdap(CStoredUser* user, const char* password, CStrBuf& error);
  int TestDirectoryLogin(CStoredUser* user, const char* text, HRESULT* hr);

  // Directory log-in settings.
  std::string adHostConfigured;
  std::string adHost;
  int adPort = 0;
  std::string adDomain;
  std::string adAccount;
  std::string adPassword;
  std::string ldapHost;
  int ldapPort = 389;
  std::string ldapBase;
  std::string ldapAccount;
  std::string ldapPassword;
  // Null: a plain CAdsiClient.
  AdsiClientFactory adsiFactory;

 private:
  bool StoreLoginToken(CStoredUser* user, const char* marker);

  bool ReadText(uint64_t block, CStrBuf& out);
  CStoredUser* UserFromEntry(CStoreEntry* entry, bool* readable);
  CStoredUser* WalkFrom(CStoreEntry* entry);
  bool StageEntry(CRecordBlockStore& store, CStoreEntry* entry);
  uint64_t AppendChunk(const char* text, uint32_t length);
  void LogKey(const char* what, const char* key);

  int count_ = -1;
  std::unique_ptr<CStringKeyIndex> keys_;
  std::unique_ptr<CRecordBlockStore> data_;
  std::unique_ptr<CRedoJournal> journal_;
  std::string folder_;
  std::string name_;
  CLogTarget* log_ = nullptr;
};

}  // namespace vireloft
