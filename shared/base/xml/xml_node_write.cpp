// Writing a tree back as XML text, and path queries over it.
#include <cstring>

#include "shared/base/xml/xml_node.h"

namespace vireloft {

namespace {

bool IsLeadingBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

}  // namespace

// Not EscapeMarkup: non-ASCII runs become references and controls blanks,
// which XML text cannot hold otherwise.
void AppendRawXmlText(CStrBuf& out, int count, const char* text) {
  // The count bounds the read, so the text needs no terminating NUL; a null text or a zero count
  // appends nothing.
  if (count <= 0 || text == nullptr) return;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  // Bytes from run up to i are plain and not yet copied; they go out in one AppendRaw when
  // something needs replacing. For "a<b", the '<' at 1 flushes "a", appends "&lt;" and sets run to
  // 2, and the line after the loop appends "b".
  int run = 0;
  int i = 0;
  while (i < count) {
    unsigned char c = in[i];
    if (c >= 127) {
      // A run of non-ASCII bytes: UTF-8 sequences become single references.
      int end = i;
      while (end < count && in[end] >= 127) ++end;
      if (i > run) out.AppendRaw(i - run, text + run);
      // The run is handed over whole so that a multi-byte sequence is never cut between two calls.
      out.AppendEncoded(end - i, text + i, 3);
      i = run = end;
      continue;
    }
    const char* rep = nullptr;
    if (c == '&') {
      rep = "&amp;";
    } else if (c == '<') {
      rep = "&lt;";
    } else if (c == '>') {
      rep = "&gt;";
    } else if (c < 32 && c != '\t' && c != '\n' && c != '\r') {
      rep = " ";  // XML 1.0 has no form for these, not even a reference
    }
    if (rep != nullptr) {
      if (i > run) out.AppendRaw(i - run, text + run);
      out.Append(rep);
      run = i + 1;
    }
    ++i;
  }
  if (count > run) out.AppendRaw(count - run, text + run);
}

// Leaves the value's closing quote to the caller, because Write follows it with a bare quote while
// an attribute query closes the whole tag with it.
void CXmlNode::AppendAttributeText(CStrBuf& out, int index, int mode) const {
  const char* n = attributeNames->GetAt(index);
  const char* v = attributeValues->GetAt(index);
  out.AppendChar(' ');
  out.Append(n != nullptr ? n : "");
  out.Append("=\"");
  // In raw mode the value is still UTF-8, so mode 3 is used whatever mode the caller asked for.
  if (v != nullptr) out.AppendEncoded(int(std::strlen(v)), v, rawTextMode == 1 ? 3 : mode);
}

void CXmlNode::AppendElementText(CStrBuf& out, int count, const char* text, int mode) const {
  if (rawTextMode == 1) {
    AppendRawXmlText(out, count, text);
  } else {
    out.AppendEncoded(count, text, mode);
  }
}

// The node's text goes out as one piece ahead of its children. An element with neither text nor
// children takes the short form, "<name/>".
int CXmlNode::Write(CStrBuf& out, int mode) const {
  // A parsed name already holds its prefix ("p:item"): a qualified name is
  // written as it is, so the text parses back to the same names.
  const char* name = Name();
  // Lookups may have filled in the prefix of a node whose name already carries it; without the
  // colon test, "p:item" with prefix "p:" would come out as "p:p:item".
  bool prefixed = !prefix.IsEmpty() && std::strchr(name, ':') == nullptr;
  out.AppendChar('<');
  if (prefixed) out.Append(prefix);
  out.Append(name);
  for (int i = 0; i < AttributeCount(); ++i) {
    AppendAttributeText(out, i, mode);
    out.AppendChar('"');
  }
  bool wrote = false;
  if (length > 0) {
    out.Append(cdata == 1 ? "><![CDATA[" : ">\n");
    int skip = 0;
    // The tag was just followed by a line break, so the text's own leading blanks are dropped: "\n
    // hi" is written as ">\nhi". CDATA and raw-mode text keep theirs.
    if (cdata != 1 && rawTextMode != 1) {
      while (skip < length && IsLeadingBlank(data[skip])) ++skip;
    }
    AppendElementText(out, length - skip, data + skip, mode);
    if (cdata == 1) out.Append("]]>");
    wrote = true;
  }
  if (firstChild != nullptr) {
    if (!wrote) out.AppendChar('>');
    for (const CXmlNode* c = firstChild; c != nullptr; c = c->next) c->Write(out, mode);
    wrote = true;
  }
  if (wrote) {
    out.Append("</");
    if (prefixed) out.Append(prefix);
    out.Append(name);
    out.Append(">\n");
  } else {
    out.Append("/>\n");
  }
  return 0;
}

// Each path starts again at this node and output follows the order of the list, so an element
// selected by two paths is written twice.
int CXmlNode::Query(const char* pathList, CStrBuf& out, int mode) const {
  if (pathList == nullptr) return 0;
  const char* p = pathList;
  for (;;) {
    const char* bar = std::strchr(p, '|');
    int n = bar != nullptr ? int(bar - p) : int(std::strlen(p));
    QueryPathN(p, n, out, mode);
    if (bar == nullptr) break;
    p = bar + 1;
  }
  return 0;
}

int CXmlNode::QueryPath(const char* path, CStrBuf& out, int mode) const {
  if (path == nullptr) return 0;
  return QueryPathN(path, int(std::strlen(path)), out, mode);
}

// The first step must name this node itself, not a child. For "rss/channel/@version", the rss node
// passes "/channel/@version" to its children, and each channel child writes its version attribute.
// The length travels along because a path from Query ends at a '|', not at a NUL.
int CXmlNode::QueryPathN(const char* path, int pathLength, CStrBuf& out, int mode) const {
  const char* p = path;
  const char* end = path + pathLength;
  while (p < end && *p == '/') ++p;
  const char* stepEnd = static_cast<const char*>(std::memchr(p, '/', size_t(end - p)));
  if (stepEnd == nullptr) stepEnd = end;
  size_t stepLength = size_t(stepEnd - p);
  const char* nodeName = Name();
  bool any = stepLength == 1 && *p == '*';
  // Names are compared as stored, prefix and case included; a node that does not match writes
  // nothing and its subtree is not searched.
  if (!any && (stepLength != std::strlen(nodeName) || std::memcmp(p, nodeName, stepLength) != 0)) return 0;

  const char* rest = stepEnd;  // at the '/' or the end
  // A single trailing slash counts as the end of the path, so "rss/" selects the same as "rss".
  if (rest < end && rest + 1 < end) {
    const char* next = rest + 1;
    if (*next == '@') {
      const char* attr = next + 1;
      const char* attrEnd = static_cast<const char*>(std::memchr(attr, '/', size_t(end - attr)));
      if (attrEnd == nullptr) attrEnd = end;
      size_t attrLength = size_t(attrEnd - attr);
      bool all = attrLength == 1 && *attr == '*';
      for (int i = 0; i < AttributeCount(); ++i) {
        const char* n = attributeNames->GetAt(i);
        if (n == nullptr) continue;
        if (!all && (std::strlen(n) != attrLength || std::memcmp(n, attr, attrLength) != 0)) continue;
        // Each matching attribute becomes a small element of its own, such as <channel
        // version="2.0" />.
        out.AppendChar('<');
        out.Append(nodeName);
        AppendAttributeText(out, i, mode);
        out.Append("\" />");
      }
      return 0;
    }
    // The rest still begins with its slash; the child skips leading slashes, which also makes
    // "a//b" work like "a/b".
    for (const CXmlNode* c = firstChild; c != nullptr; c = c->next)
      c->QueryPathN(rest, int(end - rest), out, mode);
    return 0;
  }

  // The path ends at this node: the whole element with all its attributes.
  out.AppendChar('<');
  out.Append(nodeName);
  for (int i = 0; i < AttributeCount(); ++i) {
    AppendAttributeText(out, i, mode);
    out.AppendChar('"');
  }
  out.AppendChar('>');
  AppendElementText(out, length, data, mode);
  for (const CXmlNode* c = firstChild; c != nullptr; c = c->next) c->Write(out, 1);
  out.Append("</");
  out.Append(nodeName);
  out.AppendChar('>');
  return 0;
}

}  // namespace vireloft
