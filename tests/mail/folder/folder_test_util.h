/*
 * Builds repeatable messages for the folder tests and turns them into text for comparison.
 * MessageText makes the raw input, LoadMessage parses it, Generated gives the form to expect from
 * the folder, and ReadBack fetches what was stored.
 */
#pragma once

#include <memory>
#include <string>

#include "shared/base/io/streams.h"
#include "shared/mail/folder/mail_folder.h"
#include "shared/mail/message/email_message.h"

namespace vireloft::testing {

// A raw RFC 822 text of about size bytes; lines of 76 characters whose
// bytes depend on seed.
inline std::string MessageText(size_t size, int seed, const std::string& subject = "test") {
  std::string text = "From: a@example.com\r\nTo: b@example.com\r\nSubject: " + subject + " " +
                     std::to_string(seed) + "\r\nMessage-ID: <m" + std::to_string(seed) +
                     "@example.com>\r\n\r\n";
  size_t line = 0;
  // Whole lines are added, so the text can exceed size by up to 76 bytes; a size below that of the
  // headers gives the headers alone.
  while (text.size() < size) {
    char c = char('A' + (seed + int(line)) % 26);
    text += std::string(74, c) + std::to_string(line % 10) + "\r\n";
    ++line;
  }
  return text;
}

inline std::unique_ptr<CEmailMessage> LoadMessage(const std::string& raw,
                                                  const char* sender = "s@example.com") {
  auto message = std::make_unique<CEmailMessage>();
  CStream* stream = new CMemoryStream(CStrBuf(int(raw.size()), raw.data()));
  message->LoadStream(&stream, -1);
  if (sender != nullptr) message->SetSender(sender);
  return message;
}

// What the folder stores for the message: its generated text.
inline std::string Generated(CEmailMessage& message) {
  CStrBuf out;
  message.GenerateAll(out);
  return std::string(out.c_str(), size_t(out.length));
}

// A failed read gives a fixed text instead of stopping, so a comparison fails visibly and a test
// can check for it.
inline std::string ReadBack(CMailFolder& folder, uint32_t uid, bool scan = false) {
  CStrBuf out;
  if (!folder.ReadMessage(uid, out, scan)) return "<unreadable>";
  return std::string(out.c_str(), size_t(out.length));
}

}  // namespace vireloft::testing
