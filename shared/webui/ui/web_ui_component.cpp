/*
 * Applies requests to one page component and writes its HTML, links and buttons. The script that
 * Render puts out first sends a click back as the fields acomp, act and prm; Process reads them,
 * changes the size, calls DoAction and marks the component dirty. Render then calls RenderBody or,
 * with caching on, repeats the stored text while nothing is dirty, so Process has to run first for
 * a request to show its effect. Script links are built on WriteClickCall, plain addresses on
 * WriteUrl.
 */
#include "shared/webui/ui/web_ui_component.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "shared/base/html/html_text.h"
#include "shared/base/template/template.h"
#include "shared/net/http/http_request.h"
#include "shared/webui/ui/http_interface.h"
#include "shared/webui/ui/tag_filling.h"
#include "shared/webui/ui/web_ui_node.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// A value placed inside a single-quoted script string within a double-quoted
// attribute: escaped for the script first, then for HTML.
void AppendScriptValue(CStrBuf& out, const char* text) {
  CStrBuf script;
  for (const char* p = OrEmpty(text); *p != '\0'; ++p) {
    // Without the cast, bytes from 0x80 up could be negative, count as control characters and
    // break UTF-8 text.
    const unsigned char c = static_cast<unsigned char>(*p);
    // These characters could end the string, the attribute or the script block. The text it's
    // becomes it\x27s, and a line break, which may not stand raw in a script string, becomes \x0a.
    if (c == '\\' || c == '\'' || c == '"' || c < 0x20 || c == '<' || c == '>' || c == '&')
      script.AppendFormat("\\x%02x", c);
    else
      script.AppendChar(char(c));
  }
  EscapeHtmlStrict(out, script.c_str());
}

}  // namespace

CWebUiComponent::CWebUiComponent(bool cacheOutputFlag) : cacheOutput(cacheOutputFlag ? 1 : 0) {}

CWebUiComponent::~CWebUiComponent() = default;

int CWebUiComponent::DirectOutput(CWebSession*, CHttpRequest*, CSendBuffer*) { return 1; }

void CWebUiComponent::OnSessionEnd(CWebSession*) {}

// Compares the acomp field, which WriteScriptBlock and WriteUrl fill with Name(), ignoring case; a
// missing or empty field is no match.
bool CWebUiComponent::IsTarget(CHttpRequest* request) {
  if (request == nullptr) return false;
  const char* target = request->GetFormField(5, "acomp", true);
  return target != nullptr && *target != '\0' && strcasecmp(target, Name()) == 0;
}

// Returns whether the component needs drawing again. Once set, dirty lasts over further requests
// until Render clears it; a null request reports it without calling DoAction.
bool CWebUiComponent::Process(CWebSession* session, CHttpRequest* request) {
  if (request == nullptr) return dirty != 0;
  const char* dirtyField = request->GetFormField(5, "dirty", true);
  if (dirtyField != nullptr && *dirtyField != '\0') dirty = 1;
  if (IsTarget(request)) {
    const char* act = request->GetFormField(3, "act", true);
    const char* prm = request->GetFormField(3, "prm", true);
    if (act != nullptr && strcasecmp(act, "SZE") == 0 && prm != nullptr) {
      // -1 stands for a prm that names no size and leaves sizeState alone; 0 is minimised, 1
      // medium, 2 maximised.
      int wanted = -1;
      if (strcasecmp(prm, "max") == 0) wanted = 2;
      if (strcasecmp(prm, "min") == 0) wanted = 0;
      if (strcasecmp(prm, "med") == 0) wanted = 1;
      // Asking for the present size does not set dirty, so cached output stays in use.
      if (wanted >= 0 && wanted != sizeState) {
        sizeState = wanted;
        dirty = 1;
      }
    }
  }
  // Runs for requests aimed at other components too, so a DoAction that serves only its own has to
  // check IsTarget itself.
  if (DoAction(session, request)) dirty = 1;
  return dirty != 0;
}

// Without a page or a server there is nothing to check the token against, and the answer is false.
bool CWebUiComponent::HasValidFormToken(CWebSession* session, CHttpRequest* request) const {
  return page != nullptr && page->server != nullptr && page->server->CheckFormToken(session, request);
}

// Opens the div that Render closes, so the two must stay paired. Name() also becomes the name of
// the script function and must therefore be a valid script identifier. That function relies on the
// page having a form frmcomps with the fields act, prm and acomp.
void CWebUiComponent::WriteScriptBlock(CWebSession* session, CStrBuf* out) {
  const char* name = Name();
  const char* prefix = page != nullptr && page->server != nullptr ? page->server->urlPrefix.c_str() : "";
  const char* id = session != nullptr ? session->identifier.c_str() : "";
  const char* token = "";
  if (session != nullptr && page != nullptr && page->server != nullptr)
    token = page->server->GetFormToken(session);
  out->Append("<div id=\"cmp");
  out->Append(name);
  out->Append("\"><script type=\"text/javascript\">\r\n<!--\r\nfunction ");
  out->Append(name);
  out->Append(
      "(sAct,sPrm)\r\n{\r\nd=document;\r\nd.frmcomps.act.value=sAct;\r\nd.frmcomps.prm.value=sPrm;\r\n");
  out->Append("d.frmcomps.acomp.value=\"");
  out->Append(name);
  out->Append("\";\r\nd.frmcomps.submit();\r\n return false; }\r\n\r\n");
  out->Append("var fnAJAXCallback = {success: function(o) {},failure: function(o) {}};\r\nfunction ");
  out->Append(name);
  out->Append("ajax(sAct,sPrm)\r\n{\r\nsURL='");
  out->Append(prefix);
  out->Append("/?secureid=");
  out->Append(id);
  out->Append("&ajax=true';\r\nsPost='acomp=wmel&formtoken=");
  out->Append(token);
  out->Append("&act='+sAct+'&prm='+sPrm;\r\n");
  out->Append("YAHOO.util.Connect.initHeader(\"Content-length\",sPost.length);");
  out->Append("YAHOO.util.Connect.initHeader(\"Content-Type\",\"application/x-www-form-urlencoded\");");
  out->Append("var transaction = YAHOO.util.Connect.asyncRequest('POST', sURL, fnAJAXCallback, sPost);\r\n");
  out->Append(" return false; }\r\n-->\r\n</script>\r\n");
}

// Returns RenderBody's result, or 1 when the stored text is reused.
int CWebUiComponent::Render(CWebSession* session, const char*, CHttpRequest* request, CStrBuf* out) {
  WriteScriptBlock(session, out);
  int result = 0;
  if (cacheOutput != 0) {
    // Empty stored text counts as no cache, so a body that wrote nothing is rendered again each
    // time.
    if (dirty != 0 || cachedOutput.length == 0) {
      cachedOutput.Empty();
      result = RenderBody(session, request, &cachedOutput);
      // A zero result keeps the body out of this output and leaves dirty as it was, but the div is
      // already open and still has to be closed.
      if (result == 0) {
        out->Append("</div>");
        return 0;
      }
      dirty = 0;
    } else {
      result = 1;
    }
    out->Append(cachedOutput);
  } else {
    result = RenderBody(session, request, out);
    if (result != 0) dirty = 0;
  }
  out->Append("</div>");
  return result;
}

// Token positions hold for one template only, so a new one is scanned at once, as ReloadTemplate
// does after a change.
void CWebUiComponent::SetTemplate(CWebUiTemplate* newTemplate) {
  componentTemplate = newTemplate;
  ScanSizeSections();
}

void CWebUiComponent::ReloadTemplate() {
  if (componentTemplate == nullptr) return;
  if (componentTemplate->ReloadIfChanged() != 0) ScanSizeSections();
}

// Records the token index of each size marker. The minimum and medium sections first span 0 to the
// last literal, which stands when their markers are absent: with nine literals and
// QVT_COMP_SIZE_MEDEND as token 7, medEnd goes from 8 to 7.
void CWebUiComponent::ScanSizeSections() {
  if (componentTemplate == nullptr) return;
  const int last = componentTemplate->GetLiteralCount() > 0 ? componentTemplate->GetLiteralCount() - 1 : 0;
  minStart = 0;
  medStart = 0;
  minEnd = last;
  medEnd = last;
  for (int i = 0; i < componentTemplate->GetTokenCount(); ++i) {
    const char* token = componentTemplate->GetTokenText(i);
    // 14 is the length of the prefix. The rest is compared by its beginning only, so text may
    // follow a marker's name; of two equal markers the later one wins.
    if (token == nullptr || std::strncmp(token, "QVT_COMP_SIZE_", 14) != 0) continue;
    const char* which = token + 14;
    if (std::strncmp(which, "MINSTART", 8) == 0)
      minStart = i;
    else if (std::strncmp(which, "MINEND", 6) == 0)
      minEnd = i;
    else if (std::strncmp(which, "MEDSTART", 8) == 0)
      medStart = i;
    else if (std::strncmp(which, "MEDEND", 6) == 0)
      medEnd = i;
    else if (std::strncmp(which, "MAXSTART", 8) == 0)
      maxStart = i;
    else if (std::strncmp(which, "MAXEND", 6) == 0)
      maxEnd = i;
  }
}

// Writes one button for each known bit in flags, in the table's order. They send SZE, which
// Process handles; Close sends min, the same request as Minimize.
void CWebUiComponent::WriteSizeBar(CStrBuf* out, int flags) {
  struct Button {
    int bit;
    const char* image;
    const char* title;
    const char* parameter;
  };
  static const Button kButtons[] = {{kSizeBarMinimise, "img/min.gif", "Minimize", "min"},
                                    {kSizeBarMedium, "img/med.gif", "Medium", "med"},
                                    {kSizeBarMaximise, "img/max.gif", "Maximize", "max"},
                                    {kSizeBarClose, "img/close.gif", "Close", "min"}};
  out->Append("<div class=\"sizebar\">");
  for (const Button& button : kButtons) {
    if ((flags & button.bit) == 0) continue;
    out->Append("<div class=\"sizebutt\">");
    WriteImageButton(button.image, button.title, "SZE", button.parameter, out, 0);
    out->Append("</div>");
  }
  out->Append("</div>");
}

// Calls the function that WriteScriptBlock defines, in a form for a double-quoted attribute: in a
// component named inbox, SZE and min give inbox('SZE','min').
void CWebUiComponent::WriteClickCall(const char* action, const char* parameter, CStrBuf* out) {
  out->Append(Name());
  out->Append("('");
  AppendScriptValue(*out, action);
  out->Append("','");
  AppendScriptValue(*out, parameter);
  out->Append("')");
}

void CWebUiComponent::WriteImageButton(const char* image, const char* title, const char* action,
                                       const char* parameter, CStrBuf* out, int tabIndex) {
  out->Append("<a href=\"#\" onclick=\"");
  WriteClickCall(action, parameter, out);
  out->AppendFormat("\" tabindex=\"%d\" ><img align=middle alt=\"", tabIndex);
  EscapeHtmlStrict(*out, OrEmpty(title));
  out->Append("\" title=\"");
  EscapeHtmlStrict(*out, OrEmpty(title));
  out->Append("\" border=\"0\" src=\"");
  EscapeHtmlStrict(*out, OrEmpty(image));
  out->Append("\"></a>\r\n");
}

// True only when a button was written, so a button hidden by its condition also gives false. The
// options are image, title, action and parameter, none of them empty, then an optional condition.
bool CWebUiComponent::WriteButtonTag(int tokenIndex, CTemplate* tmpl, CStrBuf* out) {
  if (tmpl == nullptr) return false;
  const char* token = tmpl->GetTokenText(tokenIndex);
  if (token == nullptr || strncasecmp(token, "QVT_BUTTON", 10) != 0) return false;
  std::unique_ptr<CStringList> options = SplitTokenOptions(token);
  if (options == nullptr || options->count < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (options->GetAt(i) == nullptr || *options->GetAt(i) == '\0') return false;
  const char* condition = options->GetAt(4);
  // Hides a button that would lead to the current size: min with sizeState 0 writes nothing. Other
  // conditions have no effect.
  if (condition != nullptr) {
    if (strcasecmp(condition, "min") == 0 && sizeState == 0) return false;
    if (strcasecmp(condition, "med") == 0 && sizeState == 1) return false;
  }
  WriteImageButton(options->GetAt(0), options->GetAt(1), options->GetAt(2), options->GetAt(3), out, 0);
  return true;
}

// Leaves the anchor open; the caller writes its content and the closing tag.
void CWebUiComponent::WriteTextLinkStart(const char* action, const char* parameter, CStrBuf* out,
                                         const char* title, const char* className) {
  out->Append("<a href=\"#\" onclick=\"");
  WriteClickCall(action, parameter, out);
  out->Append("\"");
  if (className != nullptr && *className != '\0') {
    out->Append(" class=\"");
    EscapeHtmlStrict(*out, className);
    out->Append("\"");
  }
  if (title != nullptr && *title != '\0') {
    out->Append(" title=\"");
    EscapeHtmlStrict(*out, title);
    out->Append("\">");
  } else {
    out->Append(">");
  }
}

void CWebUiComponent::WriteTextLink(const char* text, const char* action, const char* parameter, CStrBuf* out,
                                    const char* title, const char* className, bool blanksAsNbsp) {
  WriteTextLinkStart(action, parameter, out, title, className);
  CStrBuf escaped;
  EscapeHtmlStrict(escaped, OrEmpty(text));
  // Blanks are replaced after escaping, because the escape would turn the ampersand of the entity
  // into visible text.
  if (blanksAsNbsp) {
    for (int i = 0; i < escaped.length; ++i) {
      if (escaped.data[i] == ' ')
        out->Append("&nbsp;");
      else
        out->AppendChar(escaped.data[i]);
    }
  } else {
    out->Append(escaped);
  }
  out->Append("</a>\r\n");
}

// Places the links and the shown range between template texts 0 to 11, a missing one counting as
// empty. A negative total means the number is unknown: a next link may appear, an end link does
// not.
void CWebUiComponent::WriteBatchNavigation(int firstIndex, int batchSize, int total, bool next,
                                           const CStringList* options, CStrBuf* out) {
  auto option = [options](int i) -> const char* {
    const char* text = options != nullptr ? options->GetAt(i) : nullptr;
    return text != nullptr ? text : "";
  };
  static const char kSpacer[] = "<IMG BORDER=0 SRC=img/spcr.gif alt=\"Spacer\" WIDTH=16>";
  // With firstIndex 20 and batchSize 10, a total of 45 shows 21 to 30 and offers the end link; a
  // total of 25 cuts end to 25 and puts spacers there instead.
  int end = firstIndex + batchSize;
  if (total >= 1 && total <= end) end = total;
  int firstShown = firstIndex + 1;
  // Keeps the range from running backwards when the batch starts past the total: firstIndex 30
  // with total 25 shows 25 to 25.
  if (firstShown > end) firstShown = end;
  // The options are template text: their format holes take numbers only.
  CStrBuf range;
  auto appendFormatted = [&range](const char* format, int a, int b) {
    for (const char* p = format; *p != '\0'; ++p) {
      // The first %d takes a and later ones take b, so %d-%d gives 21-30. Sequences other than %d
      // and %% are copied as plain text.
      if (*p == '%' && p[1] == 'd') {
        range.AppendFormat("%d", a);
        a = b;
        ++p;
      } else if (*p == '%' && p[1] == '%') {
        range.AppendChar('%');
        ++p;
      } else {
        range.AppendChar(*p);
      }
    }
  };
  appendFormatted(option(5), firstShown, end);
  if (total > 0) appendFormatted(option(6), total, total);
  range.Append(option(7));
  // Link texts are template text too, written as they stand.
  auto link = [this, out](const char* text, const char* parameter) {
    WriteTextLinkStart("batch", parameter, out, nullptr, nullptr);
    out->Append(text);
    out->Append("</a>\r\n");
  };
  out->Append(option(0));
  if (firstIndex != 0) {
    link(option(1), "start");
    out->Append(option(2));
    link(option(3), "prev");
  } else {
    out->Append(kSpacer);
    out->Append(option(2));
    out->Append(kSpacer);
  }
  out->Append(option(4));
  out->Append(range);
  if (total < 0 || total > end) {
    // A false next drops only this link; the end link depends on the total alone.
    if (next) link(option(8), "next");
    out->Append(option(9));
    if (total > 0) link(option(10), "end");
  } else {
    out->Append(kSpacer);
    out->Append(option(9));
    out->Append(kSpacer);
  }
  out->Append(option(11));
}

// Carries the same act, acomp and prm fields as the script, but in an address. It is already
// escaped for an HTML attribute, so escaping it again would spoil the ampersands. Without a
// session secureid stays empty.
void CWebUiComponent::WriteUrl(CWebSession* session, const char* pagePath, const char* action,
                               const char* parameter, CStrBuf* out) {
  if (page != nullptr && page->server != nullptr) out->Append(page->server->urlPrefix);
  EscapeHtmlStrict(*out, OrEmpty(pagePath));
  out->Append("?type=direct&amp;act=");
  EscapeHtmlStrict(*out, OrEmpty(action));
  out->Append("&amp;acomp=");
  EscapeHtmlStrict(*out, Name());
  out->Append("&amp;secureid=");
  EscapeHtmlStrict(*out, session != nullptr ? session->identifier.c_str() : "");
  out->Append("&amp;prm=");
  EscapeHtmlStrict(*out, OrEmpty(parameter));
}

void CWebUiComponent::WriteLink(CWebSession* session, const char* pagePath, const char* text,
                                const char* title, const char* action, const char* parameter, CStrBuf* out,
                                const char* target) {
  CStrBuf url;
  WriteUrl(session, pagePath, action, parameter, &url);
  WriteTextAnchor(url, text, title, target, out);
}

void CWebUiComponent::WriteImageLink(CWebSession* session, const char* pagePath, const char* text,
                                     const char* action, const char* linkName, const char* parameter,
                                     CStrBuf* out, bool maxSize, bool link) {
  out->Append("<a id=\"");
  EscapeHtmlStrict(*out, OrEmpty(linkName));
  out->Append("\" name=\"");
  EscapeHtmlStrict(*out, OrEmpty(linkName));
  out->Append("\" title=\"");
  EscapeHtmlStrict(*out, OrEmpty(text));
  // Each piece begins by closing the quote of the attribute before it, so title, or target when
  // there is a link, stays open until the img tag. Without a link the image still loads from the
  // same address.
  if (link) {
    out->Append("\" href=\"");
    WriteUrl(session, pagePath, action, parameter, out);
    out->Append("\" target=\"imageWindow");
  }
  out->Append("\"><img alt=\"");
  EscapeHtmlStrict(*out, OrEmpty(text));
  out->Append("\"");
  if (maxSize) out->Append(" class=\"maxsize\"");
  out->Append(" src=\"");
  WriteUrl(session, pagePath, action, parameter, out);
  out->Append("\" border=0></a>\r\n");
}

// A result of 0, which a missing page also gives, leaves the tag to the caller.
int CWebUiComponent::FillTag(CTemplate* tmpl, int tokenIndex, CWebSession* session, CUserRecord* user,
                             const char* requestPath, const char* token, CHttpRequest* request,
                             CStrBuf* out) {
  if (page == nullptr) return 0;
  return FillWebUiTag(page, session, user, requestPath, token, tmpl, tokenIndex, request, out);
}

const char* CWebUiComponent::GetCharsetName() const {
  return page != nullptr ? page->charsetName.c_str() : "";
}

}  // namespace vireloft
