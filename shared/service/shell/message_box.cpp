/*
 * Puts messages, questions and one-line inputs to the user on the terminal and turns the reply
 * into a button number. ShowMessage checks CanAsk first, so a service or a run without a terminal
 * gets the answer fixed by type; otherwise AskOnTerminal repeats its prompt until a known letter
 * arrives. For the types that take a value, ShowMessageWithInput uses CInputBox, which reads
 * single keys in raw mode. The askers of CServiceApp end in ShowMessage too, after checks of their
 * own.
 */
#include "shared/service/shell/message_box.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>

#include "shared/base/log/log_codes.h"
#include "shared/core/log/log_file.h"
#include "shared/platform/process/terminal.h"
#include "shared/service/app/application.h"

namespace vireloft {

namespace {

constexpr int kMaxAnswerLine = 256;

// Without an application object the process counts as a desktop run.
bool RunsAsService() { return CApplication::Instance != nullptr && CApplication::Instance->serviceFlag != 0; }

// Questions are asked only on a desktop run with a terminal.
bool CanAsk() { return !RunsAsService() && platform::TerminalAvailable(); }

std::string CaptionOf(const char* captionSuffix, const char* caption) {
  if (caption != nullptr) return caption;
  std::string text = CApplication::Instance != nullptr ? CApplication::Instance->productName : std::string();
  text += " ";
  if (captionSuffix != nullptr) text += captionSuffix;
  return text;
}

// The format must take exactly one string. Does nothing before the application and its log exist.
void LogToApplication(int type, int level, const char* format, const char* text) {
  CApplication* app = CApplication::Instance;
  if (app != nullptr && app->log != nullptr) app->log->LogF(type, level, format, text);
}

// One answer read from the terminal: the first letter of the line, lower
// case; 0 at the end of input.
int ReadAnswerLetter(platform::TerminalSession& terminal) {
  std::string line;
  if (!terminal.ReadLine(line, kMaxAnswerLine)) return 0;
  // Leading blanks are skipped, so "  Yes" gives 'y'. A blank line gives '\n', which keeps it
  // apart from the 0 for end of input.
  for (char c : line)
    if (std::isspace(static_cast<unsigned char>(c)) == 0) return std::tolower(static_cast<unsigned char>(c));
  return '\n';
}

int AskOnTerminal(int type, const std::string& caption, const char* message) {
  struct Choice {
    const char* prompt;
    char first;
    int firstAnswer;
    char second;
    int secondAnswer;
  };
  // The starting choice serves the OK-only types. Its second letter stays 0, which the loop below
  // reads as "any line will do".
  Choice choice{"[Enter] ", '\n', kAnswerOk, 0, 0};
  switch (type) {
    case kMessageQuestion:
      choice = {"[y/n] ", 'y', kAnswerYes, 'n', kAnswerNo};
      break;
    case kMessageWarningRetry:
    case kMessageErrorRetry:
      choice = {"[r/c] ", 'r', kAnswerRetry, 'c', kAnswerCancel};
      break;
    case kMessageQuestionOkCancel:
      choice = {"[o/c] ", 'o', kAnswerOk, 'c', kAnswerCancel};
      break;
    default:
      break;
  }
  std::unique_ptr<platform::TerminalSession> terminal = platform::OpenTerminal();
  // CanAsk saw a terminal, but opening it can still fail; the caller then gets the same answer as
  // without one.
  if (terminal == nullptr) return FixedMessageAnswer(type);
  terminal->Write("\n" + caption + "\n" + (message != nullptr ? message : "") + "\n");
  for (;;) {
    terminal->Write(choice.prompt);
    const int letter = ReadAnswerLetter(*terminal);
    // Asking again after the end of input could loop forever, so the fixed answer ends it.
    if (letter == 0) return FixedMessageAnswer(type);
    if (choice.second == 0) return choice.firstAnswer;  // OK only: any line
    // A blank line or another letter falls through to a new prompt: for y/n, "x" asks again and
    // "Yes" answers 6.
    if (letter == choice.first) return choice.firstAnswer;
    if (letter == choice.second) return choice.secondAnswer;
  }
}

constexpr size_t kMaxInputLine = 4096;
constexpr int kEscape = 0x1B;
constexpr int kEndOfInput = 0x04;  // Ctrl-D
// How long the bytes after an Escape may take to count as one key's sequence.
constexpr int kEscapeSequenceWaitMs = 50;

// Relies on the MessageType values running from 0 to 6 without a gap.
bool KnownType(int type) { return type >= kMessageInformation && type <= kMessageQuestionOkCancel; }

}  // namespace

int FixedMessageAnswer(int type) {
  switch (type) {
    case kMessageQuestion:
      return kAnswerYes;
    case kMessageWarningRetry:
    case kMessageErrorRetry:
      return kAnswerRetry;
    default:
      return kAnswerOk;
  }
}

// With an input box, type 6 answers Yes or No and not OK or Cancel, so its fixed answer is 6 here
// and 1 in FixedMessageAnswer.
int FixedInputAnswer(int type) {
  return type == kMessageQuestionOkCancel ? int(kAnswerYes) : FixedMessageAnswer(type);
}

int ShowMessage(void* /*window*/, int type, const char* captionSuffix, const char* message,
                const char* caption) {
  if (!CanAsk()) return FixedMessageAnswer(type);
  // AskOnTerminal would show an unknown type as an OK-only message, so it is stopped here.
  if (!KnownType(type)) return kAnswerOk;
  return AskOnTerminal(type, CaptionOf(captionSuffix, caption), message);
}

int ShowMessageBuf(void* window, int type, const char* captionSuffix, const CStrBuf& message,
                   const char* caption) {
  return ShowMessage(window, type, captionSuffix, message.c_str(), caption);
}

int ShowMessageWithInput(void* window, int type, const char* captionSuffix, const char* message,
                         const char* caption, CStrBuf& value) {
  if (!CanAsk()) return FixedInputAnswer(type);
  if (type != kMessageInformation && type != kMessageQuestion && type != kMessageQuestionOkCancel) {
    return ShowMessage(window, type, captionSuffix, message, caption);
  }
  CInputBox box(window);
  if (value.length > 0) box.inputText.Set(value.c_str());
  if (type == kMessageQuestion) {
    box.okText.Set("Yes");
    box.cancelText.Set("No");
  }
  const bool confirmed = box.Show(CaptionOf(captionSuffix, caption).c_str(), message);
  // On cancel the box still holds the text it was given, so value ends up as it began. Only a
  // confirmed empty line, or an empty start, empties it.
  if (box.inputText.length > 0) {
    value.Set(box.inputText.c_str());
  } else {
    value.Empty();
  }
  if (type == kMessageInformation) return confirmed ? 1 : 0;
  return confirmed ? kAnswerYes : kAnswerNo;
}

CInputBox::CInputBox(void* parent) : okText("OK"), cancelText("Cancel"), parent_(parent) {}

bool CInputBox::Show(const char* title, const char* prompt) {
  (void)parent_;
  if (RunsAsService()) return false;
  std::unique_ptr<platform::TerminalSession> session = platform::OpenTerminal();
  // Raw mode is needed because keys must arrive one by one, unechoed, for Escape and Backspace to
  // be handled below.
  if (session == nullptr || !session->EnterRawMode()) {
    LogToApplication(kLogError, kLogCritical, "%s", "Can't create CInputBox!");
    return false;
  }
  platform::TerminalSession& terminal = *session;
  // The edits go to a copy, and inputText is set only on Enter, so every other way out leaves it
  // unchanged.
  std::string line = inputText.c_str();
  terminal.Write(std::string("\r\n") + (title != nullptr ? title : "") + "\r\n" +
                 (prompt != nullptr ? prompt : "") + " [Enter: " + okText.c_str() +
                 ", Esc: " + cancelText.c_str() + "] " + line);
  for (;;) {
    const int c = terminal.Read(-1);
    if (c < 0 || c == kEndOfInput) break;
    if (c == '\r' || c == '\n') {
      terminal.Write("\r\n");
      inputText.Set(line.c_str());
      return true;
    }
    if (c == kEscape) {
      // A key that sends a sequence (arrows, function keys) is ignored; a
      // lone Escape cancels.
      const int next = terminal.Read(kEscapeSequenceWaitMs);
      if (next == '[') {
        int end = 0;
        // Reads to the sequence's final byte so that the rest is not typed into the line. For
        // Delete, ESC [ 3 ~, the '3' (0x33) continues the loop and '~' (0x7E) ends it.
        do end = terminal.Read(kEscapeSequenceWaitMs);
        while (end >= 0x20 && end < 0x40);
        continue;
      }
      if (next == 'O') {
        // These sequences carry one more byte, such as the P that F1 sends after ESC O.
        terminal.Read(kEscapeSequenceWaitMs);
        continue;
      }
      break;
    }
    if (c == 0x7F || c == '\b') {
      if (line.empty()) continue;
      // One UTF-8 character goes.
      size_t keep = line.size() - 1;
      while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
      // Continuation bytes have the form 10xxxxxx and were stepped over: "aé" is 61 C3 A9, keep
      // goes from 2 to 1, and "a" remains.
      line.erase(keep);
      // A backspace alone only moves the cursor, so a blank overwrites the character before
      // stepping back again.
      terminal.Write("\b \b");
      continue;
    }
    // The limit counts bytes, not characters. On a full line further characters are dropped, while
    // Enter and Backspace still work.
    if (c < 0x20 || line.size() >= kMaxInputLine) continue;  // Tab and other controls
    line += char(c);
    terminal.Write(std::string(1, char(c)));
  }
  terminal.Write("\r\n");
  return false;
}

void CApplication::ShowError(const char* text) {
  if (!CanAsk()) {
    // Passed through "%s" so that a percent sign in the text is not read as a format.
    LogToApplication(kLogError, kLogCritical, "%s", text != nullptr ? text : "");
    return;
  }
  std::unique_ptr<platform::TerminalSession> terminal = platform::OpenTerminal();
  if (terminal == nullptr) {
    LogToApplication(kLogError, kLogCritical, "%s", text != nullptr ? text : "");
    return;
  }
  terminal->Write("\n" + productName + "\n" + (text != nullptr ? text : "") + "\n");
}

// While this is null, AskUserIfInteractive answers 0 without asking.
bool (*CServiceApp::InstalledServiceInteractive)(const char* programName) = nullptr;

// As a service the answer is Yes whatever the type, even for a retry question.
int CServiceApp::AskUser(int type, const char* text) {
  if (serviceFlag != 0) return kAnswerYes;
  return AskUserIfInteractive(type, text);
}

int CServiceApp::AskUserIfInteractive(int type, const char* text) {
  if (InstalledServiceInteractive == nullptr || !InstalledServiceInteractive(programName.c_str())) return 0;
  // ShowMessage would give a fixed answer without a terminal; checking here returns 0 instead, so
  // the caller can tell that nobody was asked.
  if (!platform::TerminalAvailable()) return 0;
  return ShowMessage(nullptr, type, nullptr, text, nullptr);
}

}  // namespace vireloft
