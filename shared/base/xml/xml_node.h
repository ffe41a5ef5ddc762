#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "shared/base/containers/string_list.h"
#include "shared/base/text/str_buf.h"

namespace vireloft {

// Tests a name (or the rest of it behind a prefix) against a caller's
// argument: 0 when it matches.
using XmlNameTest = int (*)(const char* name, const void* argument);

// One element of an XML tree. The node itself is a CStrBuf holding the
// element's text: all character data directly inside the element, in arrival
// order, the whitespace between children included. A node owns its name, its
// text, its attribute lists and every child; destroying a node destroys its
// subtree. Children form a singly linked chain in document order.
//
// A node a document built in its arena (CXmlDocument::useArena) lives, with
// its name, text and attributes, in that arena: it dies with the document,
// and its text may be changed in place but never grown or replaced
// (attributes may be changed: they move to the heap first); Clone makes a
// heap copy that outlives the document.
//
// Lookups may write prefixes into the nodes they pass (a prefixed lookup
// teaches the children which prefix to expect), so they are not const.
// No locks: the owner of the tree serialises access.
class CXmlNode : public CStrBuf {
 public:
  char* name = nullptr;                          // as written, prefix included ("p:item"); malloc'ed
  CStrBuf prefix;                                // prefix in effect for lookups, with its colon
  CXmlNode* next = nullptr;                      // next sibling
  CXmlNode* firstChild = nullptr;                // owned chain
  std::unique_ptr<CStringList> attributeNames;   // null until the first attribute
  std::unique_ptr<CStringList> attributeValues;  // parallel to the names
  CXmlNode* parent = nullptr;                    // null for a root
  int32_t rawTextMode = 0;  // 1: texts and values kept as the parser delivers them (UTF-8)
  int32_t cdata = 0;        // 1: the text came from a CDATA section the document keeps
  // Length of the parent's text when the parser opened this element: where
  // the element stood among the parent's character data (mixed content).
  int32_t textOffset = 0;

  CXmlNode(int rawMode, int cdataFlag);
  CXmlNode(const char* nodeName, int rawMode, int cdataFlag);
  CXmlNode(const char* nodeName, const char* text, int rawMode, int cdataFlag);
  CXmlNode(const CXmlNode&) = delete;
  CXmlNode& operator=(const CXmlNode&) = delete;
  ~CXmlNode() override;
  // delete of an arena node runs its destructor only; the arena keeps the memory.
  void operator delete(CXmlNode* node, std::destroying_delete_t);

  // A deep copy of the node and its subtree on the heap.
  std::unique_ptr<CXmlNode> Clone() const;
  bool InArena() const { return inArena_; }

  const char* Name() const { return name != nullptr ? name : ""; }
  void SetName(const char* nodeName);

  // --- Structure ---
  // Takes the child, sets its parent and links it after the last child;
  // returns it.
  CXmlNode* AppendChild(std::unique_ptr<CXmlNode> child);
  // Unlinks a child of this node (its next link cleared) and hands it back;
  // null when it is not a child.
  std::unique_ptr<CXmlNode> DetachChild(CXmlNode* child);
  void DeleteChild(CXmlNode* child);
  // The last node of the child chain, or null.
  CXmlNode* LastChild() const;

  // --- Text ---
  void SetText(const char* text);
  void SetText(int32_t value);  // "%d"
  void SetText(long value);     // "%ld"
  void SetText(double value);   // "%f"
  void SetText(bool value);     // "On" / "Off"
  // Takes over a malloc'ed text; *heapText is set to null.
  void SetText(char** heapText);

  // --- Attributes; compare is chosen by the caller (strcmp, strcasecmp) ---
  // Appends a copy of the pair; a null or empty value adds nothing.
  void AddAttribute(const char* attrName, const char* value);
  // Replaces the value of the first attribute whose name matches, else adds.
  void SetAttribute(const char* attrName, const char* value, StringCompare compare = std::strcmp);
  void SetAttributeInt(const char* attrName, long value, StringCompare compare = std::strcmp);
  void SetAttributeBool(const char* attrName, bool value, StringCompare compare = std::strcmp);
  // The value, or null.
  const char* GetAttribute(const char* attrName, StringCompare compare = std::strcmp) const;
  // The value's decimal number; 0 when absent.
  long GetAttributeInt(const char* attrName, StringCompare compare = std::strcmp) const;
  // ParseBool of the value; false when absent.
  bool GetAttributeBool(const char* attrName, StringCompare compare = std::strcmp) const;
  bool HasAttributes() const { return attributeNames != nullptr && attributeNames->count > 0; }
  CStringList* GetAttributeNames() const { return attributeNames.get(); }
  CStringList* GetAttributeValues() const { return attributeValues.get(); }
  int AttributeCount() const { return attributeNames != nullptr ? attributeNames->count : 0; }

  // --- Lookups ---
  // The first child from start (the first child when null) whose name
  // matches: "*:local" matches any prefix or none; otherwise the name behind
  // this node's prefix. With recurse, each candidate's subtree is searched
  // in turn once no direct child matched.
  CXmlNode* FindChild(const char* childName, CXmlNode* start = nullptr, bool recurse = false,
                      StringCompare compare = std::strcmp);
  // The found child's text, or null.
  const char* GetChildText(const char* childName, CXmlNode* start = nullptr, bool recurse = false,
                           StringCompare compare = std::strcmp);
  // The n-th (0-based) match of FindChild.
  CXmlNode* GetNthChild(const char* childName, int n, bool recurse = false,
                        StringCompare compare = std::strcmp);
  // The first element named elementName whose attribute attrName (exact)
  // has the value (by compare), each candidate's subtree searched before
  // the next candidate.
  CXmlNode* FindChildByAttribute(const char* elementName, const char* attrName, const char* value,
                                 CXmlNode* start = nullptr, bool recurse = false,
                                 StringCompare compare = std::strcmp);
  // The first child whose name starts with namePrefix (ASCII case ignored)
  // and for which test(rest of the name, argument) is 0; without a prefix
  // test sees the whole name.
  CXmlNode* FindChildByNamePrefix(const char* namePrefix, const void* argument, CXmlNode* start, bool recurse,
                                  XmlNameTest test);
  // Follows "a/b/c", each step a recursive exact FindChild below the last match.
  CXmlNode* FindPath(const char* path, CXmlNode* start = nullptr);

  // The prefix, first taken from the name ("p:" of "p:item") when empty.
  const CStrBuf& GetPrefix();
  // Sets the prefix from an "xmlns:p" attribute of this node whose value is
  // the URI (both ignoring case); true when found.
  bool SetPrefixFromNamespace(const char* uri);
  // Searches this node, then its descendants depth first, for an attribute
  // whose value is the URI; out gets the attribute name's part after its last
  // colon and a colon. True when found.
  bool FindNamespacePrefix(const char* uri, CStrBuf& out) const;

  // --- Writing ---
  // Appends the element and its subtree; mode is an AppendEncoded mode (1
  // for XML). Returns 0.
  int Write(CStrBuf& out, int mode) const;
  // Writes the parts selected by each path of a '|'-separated list; 0.
  int Query(const char* pathList, CStrBuf& out, int mode) const;
  // Writes the parts selected by one path ("rss/channel/@version"); 0.
  int QueryPath(const char* path, CStrBuf& out, int mode) const;

 private:
  friend struct XmlParseState;
  friend class CXmlDocument;
  struct ArenaTag {};
  // A node in arena memory whose name (and later text) are arena bytes.
  CXmlNode(ArenaTag, char* arenaName, int rawMode)
      : name(arenaName), rawTextMode(rawMode), inArena_(true), nameInArena_(true) {}

  bool inArena_ = false;      // the node's own memory
  bool nameInArena_ = false;  // name points into the arena
  bool textInArena_ = false;  // data points into the arena
  // The attribute lists, their arrays and texts are arena memory: read only,
  // moved to the heap before a change.
  bool attributesInArena_ = false;

  void MoveAttributesToHeap();
  // Whether destroying the node frees anything: a heap node, or one whose
  // name, prefix, attributes or text left the arena.
  bool HoldsHeapMemory() const {
    return !inArena_ || (name != nullptr && !nameInArena_) || prefix.data != nullptr ||
           (attributeNames != nullptr && !attributesInArena_) || (data != nullptr && !textInArena_);
  }
  // Destroys a tree built in an arena: the nodes that hold nothing outside
  // the arena are left to it, the others destroyed one by one.
  static void DestroyArenaTree(CXmlNode* root);

  bool NameMatches(const char* candidate, const char* wanted, StringCompare compare) const;
  void AppendAttributeText(CStrBuf& out, int index, int mode) const;
  void AppendElementText(CStrBuf& out, int count, const char* text, int mode) const;
  int QueryPathN(const char* path, int pathLength, CStrBuf& out, int mode) const;
};

// Appends raw-mode text (UTF-8 as the parser delivered it) escaped for
// element content: '&', '<' and '>' as entities, UTF-8 sequences as
// character references, control bytes XML cannot hold as blanks.
void AppendRawXmlText(CStrBuf& out, int count, const char* text);

}  // namespace vireloft
