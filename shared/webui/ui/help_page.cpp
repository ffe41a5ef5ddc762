/*
 * Renders one help topic as a page. HandleRequest reads and parses the help XML anew for each
 * request, finds the client element inside the matching protocol element, then walks the template
 * and writes each literal followed by the value of its token. FillWebUiTag gets the first try at a
 * token, and what it leaves is matched against the QVT_HELP_ names. A failed lookup does not stop
 * the page: topic stays null, error holds a message the template can show, and the status is still
 * 200.
 */
#include "shared/webui/ui/help_page.h"

#include <cstdlib>
#include <cstring>

#include "shared/base/html/html_text.h"
#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/mail/users/user_record.h"
#include "shared/net/http/http_request.h"
#include "shared/net/http/web_session.h"
#include "shared/webui/ui/tag_filling.h"
#include "shared/webui/ui/web_ui_server.h"
#include "shared/webui/ui/web_ui_template.h"

namespace vireloft {

namespace {

constexpr char kHelpFile[] = "webui/help.xml";
constexpr char kHelpTemplate[] = "webui/webhelp.tmpl";
constexpr char kTopicNotFound[] = "Topic not found";
// The length shared by the four QVT_HELP_ names tested below. What follows it is the child or
// attribute name: "QVT_HELP_NODE_title" asks for "title". A new token of another length needs its
// own constant.
constexpr int kHelpPrefixLength = 14;

// A query variable, decoded; false when absent.
bool QueryVariable(CHttpRequest* request, const char* name, std::string& out) {
  out.clear();
  if (request == nullptr) return false;
  char* value = request->GetQueryParam(int(strlen(name)), name, true);
  if (value == nullptr) return false;
  out = value;  // owned by the request
  return true;
}

}  // namespace

CWebUiHelpPage::CWebUiHelpPage(CWebUiServer* owner) : CWebUiPage(owner, "help"), webServer_(owner) {
  // With an empty path GetTemplate makes a new template that the caller owns. One fetched by path
  // belongs to the server and must not be put in this pointer.
  helpTemplate_.reset(owner->GetTemplate("", nullptr));
  if (helpTemplate_ != nullptr) helpTemplate_->LoadFile(kHelpTemplate, nullptr);
}

CWebUiHelpPage::~CWebUiHelpPage() = default;

int CWebUiHelpPage::HandleRequest(CWebSession* session, CStringList*, const char*, CHttpRequest* request,
                                  CStrBuf* body, CStrBuf*) {
  std::string protocol;
  std::string client;
  // A variable that is present but empty counts as absent.
  const bool hasProtocol = QueryVariable(request, "protocol", protocol) && !protocol.empty();
  const bool hasClient = QueryVariable(request, "client", client) && !client.empty();
  // Stays null without a session, without a user, or when the user is of another type.
  CUserRecord* user = session != nullptr ? dynamic_cast<CUserRecord*>(session->user.get()) : nullptr;

  CStrBuf error;
  CXmlDocument document;
  CXmlNode* topic = nullptr;
  long major = 0;
  long minor = 0;
  std::unique_ptr<CStrBuf> text =
      IsRegularFile(kHelpFile) ? ReadWholeFile(kHelpFile, &major, &minor, "rb") : nullptr;
  if (text == nullptr) {
    error.Set("Missing webui/help.xml");
  } else if (const int parsed = document.Parse(*text, &error); parsed == 0) {
    if (document.root == nullptr || !hasProtocol) {
      error.Set("webui/help.xml missing root node");
    } else {
      CXmlNode* protocolNode =
          document.root->FindChildByAttribute("protocol", "uid", protocol.c_str(), nullptr, true);
      // The client is searched for inside the chosen protocol, so the same client uid may appear
      // under several protocols. Without a client variable no topic is found.
      if (protocolNode != nullptr && hasClient)
        topic = protocolNode->FindChildByAttribute("client", "uid", client.c_str(), nullptr, false);
      if (topic == nullptr) error.Set(kTopicNotFound);
    }
  } else if (parsed != kXmlParseError || error.IsEmpty()) {
    // A parse error that came with a message keeps it; other failures get this fixed text.
    error.Set("webui/help.xml missing root node");
  }

  if (helpTemplate_ == nullptr || body == nullptr) return 200;
  // Has to come before the count is taken, since a reload can change the number of pieces.
  helpTemplate_->ReloadIfChanged();
  const char* requestPath = request != nullptr ? request->GetPath() : "";
  const int count = helpTemplate_->GetLiteralCount();
  for (int i = 0; i < count; ++i) {
    helpTemplate_->WriteLiteral(i, body);
    const char* token = helpTemplate_->GetTokenText(i);
    // A piece may have no token, and then adds its literal alone.
    if (token == nullptr) continue;
    if (FillWebUiTag(this, session, user, requestPath, token, helpTemplate_.get(), i, request, body) != 0)
      continue;
    if (strncmp(token, "QVT_HELP_ERROR", kHelpPrefixLength) == 0) {
      // The parser's message may quote bytes of the file.
      EscapeHtmlStrict(*body, error.c_str());
    } else if (strncmp(token, "QVT_HELP_NODE_", kHelpPrefixLength) == 0) {
      if (topic == nullptr) {
        body->Append(kTopicNotFound);
      } else if (const char* value = topic->GetChildText(token + kHelpPrefixLength)) {
        body->Append(value);
      }
    } else if (strncmp(token, "QVT_HELP_TMPL_", kHelpPrefixLength) == 0) {
      if (topic == nullptr) {
        body->Append(kTopicNotFound);
      } else if (const char* value = topic->GetChildText(token + kHelpPrefixLength)) {
        // The topic's text is itself a template, so it is split and filled like the page. In this
        // inner pass only FillWebUiTag is asked; QVT_HELP_ names are not looked up, so a topic
        // cannot pull itself in again.
        CWebUiTemplate nested(webServer_, false);
        CStrBuf source(value);
        if (nested.LoadBuffer(&source, nullptr, nullptr) != 0) {
          const int pieces = nested.GetLiteralCount();
          for (int j = 0; j < pieces; ++j) {
            nested.WriteLiteral(j, body);
            const char* inner = nested.GetTokenText(j);
            if (inner != nullptr)
              FillWebUiTag(this, session, user, requestPath, inner, &nested, j, request, body);
          }
        }
      }
    } else if (strncmp(token, "QVT_HELP_ATTR_", kHelpPrefixLength) == 0) {
      if (topic == nullptr) {
        body->Append(kTopicNotFound);
      } else if (const char* value = topic->GetAttribute(token + kHelpPrefixLength)) {
        body->Append(value);
      }
    } else {
      // An unknown token is left as an HTML comment, which shows in the page source but not on the
      // page.
      body->Append("<!-- Unknown token: ");
      body->Append(token);
      body->Append(" -->");
    }
  }
  return 200;
}

}  // namespace vireloft
