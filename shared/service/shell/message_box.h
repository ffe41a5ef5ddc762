#pragma once

#include "shared/base/text/str_buf.h"

namespace vireloft {

// Message types and the buttons they offer.
enum MessageType : int {
  kMessageInformation = 0,       // OK
  kMessageQuestion = 1,          // Yes, No
  kMessageWarning = 2,           // OK
  kMessageWarningRetry = 3,      // Retry, Cancel
  kMessageError = 4,             // OK
  kMessageErrorRetry = 5,        // Retry, Cancel
  kMessageQuestionOkCancel = 6,  // OK, Cancel
};

// The button answered.
enum MessageAnswer : int {
  kAnswerNone = 0,
  kAnswerOk = 1,
  kAnswerCancel = 2,
  kAnswerRetry = 4,
  kAnswerYes = 6,
  kAnswerNo = 7,
};

// Messages are shown on the terminal: on a desktop run whose standard input
// is a terminal the message goes to standard error and the answer is read
// from standard input (y/n, o/c, r/c; OK-only messages wait for Enter).
// While the process runs as a service, or without a terminal, nothing is
// shown and the answer is fixed by the type. The window arguments are kept
// for the callers' sake and not used. Run on the caller's thread.

// The caption is the given one, else the product name, a blank and the
// suffix. An unknown type shows nothing and answers 1.
int ShowMessage(void* window, int type, const char* captionSuffix, const char* message, const char* caption);
int ShowMessageBuf(void* window, int type, const char* captionSuffix, const CStrBuf& message,
                   const char* caption);
// Types 0, 1 and 6 ask for a value in an input box (value holds its text
// before and after; emptied when the box's text is empty): type 0 answers 1
// or 0, types 1 and 6 answer 6 when confirmed, else 7. Types 2 to 5 are
// ShowMessage.
int ShowMessageWithInput(void* window, int type, const char* captionSuffix, const char* message,
                         const char* caption, CStrBuf& value);

// The answer given without asking (a service, or no terminal).
int FixedMessageAnswer(int type);
int FixedInputAnswer(int type);

// The modal input box, on the controlling terminal (there is no window
// system): Show writes the title and prompt with the input text, which the
// user edits; Enter confirms, Escape or the end of input cancels. Without a
// controlling terminal (or as a service) it answers false at once, leaving
// the input text as it was. One box at a time, on the caller's thread.
class CInputBox {
 public:
  explicit CInputBox(void* parent);
  // True when confirmed; the input text then holds the line.
  bool Show(const char* title, const char* prompt);

  CStrBuf inputText;
  CStrBuf okText;
  CStrBuf cancelText;

 private:
  void* parent_;
};

}  // namespace vireloft
