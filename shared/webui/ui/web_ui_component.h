#pragma once

#include "shared/base/containers/named_item.h"
#include "shared/base/text/str_buf.h"
#include "shared/net/http/web_session.h"

namespace vireloft {

class CHttpRequest;
class CSendBuffer;
class CTemplate;
class CUserRecord;
class CWebUiNode;
class CWebUiTemplate;

// Size bar buttons (WriteSizeBar flags).
inline constexpr int kSizeBarMinimise = 1;
inline constexpr int kSizeBarMedium = 2;
inline constexpr int kSizeBarMaximise = 4;
inline constexpr int kSizeBarClose = 8;

// A part of a page kept per session: it acts on requests aimed at it and
// renders itself into the page, optionally from a cached output. The
// session's attached-object table owns it; it is told when the session ends.
// Main-loop thread only.
class CWebUiComponent : public CNamedItem, public CSessionObject {
 public:
  explicit CWebUiComponent(bool cacheOutput);
  ~CWebUiComponent() override;

  // Writes the whole reply of a direct request; 1.
  virtual int DirectOutput(CWebSession* session, CHttpRequest* request, CSendBuffer* reply);
  void OnSessionEnd(CWebSession* session) override;
  // True when the output changed.
  virtual bool DoAction(CWebSession* session, CHttpRequest* request) = 0;
  // 0 on failure.
  virtual int RenderBody(CWebSession* session, CHttpRequest* request, CStrBuf* out) = 0;

  // The form field "acomp" names this component (any case).
  bool IsTarget(CHttpRequest* request);
  bool Process(CWebSession* session, CHttpRequest* request);
  int Render(CWebSession* session, const char* requestPath, CHttpRequest* request, CStrBuf* out);
  void SetTemplate(CWebUiTemplate* newTemplate);
  void ReloadTemplate();
  // True for a POST whose form field "formtoken" equals the session's: the
  // check a component makes before applying changes of its own.
  bool HasValidFormToken(CWebSession* session, CHttpRequest* request) const;

  void WriteSizeBar(CStrBuf* out, int flags);
  void WriteImageButton(const char* image, const char* title, const char* action, const char* parameter,
                        CStrBuf* out, int tabIndex);
  bool WriteButtonTag(int tokenIndex, CTemplate* tmpl, CStrBuf* out);
  void WriteTextLink(const char* text, const char* action, const char* parameter, CStrBuf* out,
                     const char* title, const char* className, bool blanksAsNbsp);
  void WriteBatchNavigation(int firstIndex, int batchSize, int total, bool next, const CStringList* options,
                            CStrBuf* out);
  void WriteUrl(CWebSession* session, const char* pagePath, const char* action, const char* parameter,
                CStrBuf* out);
  void WriteLink(CWebSession* session, const char* pagePath, const char* text, const char* title,
                 const char* action, const char* parameter, CStrBuf* out, const char* target);
  void WriteImageLink(CWebSession* session, const char* pagePath, const char* text, const char* action,
                      const char* linkName, const char* parameter, CStrBuf* out, bool maxSize, bool link);

  int FillTag(CTemplate* tmpl, int tokenIndex, CWebSession* session, CUserRecord* user,
              const char* requestPath, const char* token, CHttpRequest* request, CStrBuf* out);
  const char* GetCharsetName() const;
  const char* Name() const { return name != nullptr ? name : ""; }

  // Fields in their documented order.
  int dirty = 0;
  int cacheOutput;
  CStrBuf cachedOutput;
  int sizeState = 2;
  int minStart = 0;
  int medStart = 0;
  int maxStart = 0;
  int minEnd = 0;
  int medEnd = 0;
  int maxEnd = 0;
  CWebUiTemplate* componentTemplate = nullptr;
  CWebUiNode* page = nullptr;

 private:
  void ScanSizeSections();
  // The component's script call: name('action','parameter').
  void WriteClickCall(const char* action, const char* parameter, CStrBuf* out);
  // The link's opening tag, up to and including its '>'.
  void WriteTextLinkStart(const char* action, const char* parameter, CStrBuf* out, const char* title,
                          const char* className);
  void WriteScriptBlock(CWebSession* session, CStrBuf* out);
};

}  // namespace vireloft
