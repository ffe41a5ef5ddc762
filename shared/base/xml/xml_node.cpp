/*
 * Nodes of an XML tree, linked by first child, next sibling and parent, together with the editing
 * and lookup code over them. A node owns its name, its text, its children and two parallel
 * attribute lists, in which one index gives both name and value. Each of these may lie on the heap
 * or in a document's arena; flags per part decide what is freed, and an edit that replaces an
 * arena name or attribute list moves it to the heap first. Lookups by child name can work under a
 * namespace prefix, which a search hands down to the nodes it passes, so finding a child may write
 * to the tree.
 */
#include "shared/base/xml/xml_node.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shared/base/text/cleanup.h"

namespace vireloft {

namespace {

// Null becomes an empty string, so the name functions below need no null check. The copy comes
// from strdup and is therefore released with std::free, not delete.
char* CopyName(const char* text) { return ::strdup(text != nullptr ? text : ""); }

// compare(a, b) == 0, with the exact byte compare decided on the first
// byte inline: most names and attributes differ there.
inline bool Same(StringCompare compare, const char* a, const char* b) {
  if (compare == std::strcmp) return a[0] == b[0] && std::strcmp(a, b) == 0;
  return compare(a, b) == 0;
}

// Cuts at the first colon: "media:title" gives "title", and a name without a colon is returned
// whole.
const char* NameAfterColon(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

}  // namespace

CXmlNode::CXmlNode(int rawMode, int cdataFlag) : rawTextMode(rawMode), cdata(cdataFlag) {
  name = CopyName("");
}

CXmlNode::CXmlNode(const char* nodeName, int rawMode, int cdataFlag)
    : rawTextMode(rawMode), cdata(cdataFlag) {
  name = CopyName(nodeName);
}

CXmlNode::CXmlNode(const char* nodeName, const char* text, int rawMode, int cdataFlag)
    : rawTextMode(rawMode), cdata(cdataFlag) {
  name = CopyName(nodeName);
  if (text != nullptr) Set(text);
}

// Deletes the subtree recursively, one call level per tree level. The next pointer is read before
// each delete because the child's memory may be gone afterwards.
CXmlNode::~CXmlNode() {
  CXmlNode* child = firstChild;
  while (child != nullptr) {
    CXmlNode* following = child->next;
    delete child;
    child = following;
  }
  if (!nameInArena_) std::free(name);
  if (attributesInArena_) {
    // Arena lists: nothing of theirs is freed.
    (void)attributeNames.release();
    (void)attributeValues.release();
  }
  if (textInArena_) {
    // The arena owns the bytes; CStrBuf's destructor must not free them.
    data = nullptr;
    length = capacity = 0;
  }
}

// With a destroying delete the language leaves the destructor call to this function. The arena
// flag has to be read first, since the node may not be read once destroyed. An arena node is still
// destructed, which frees its heap parts, but its own block stays with the arena.
void CXmlNode::operator delete(CXmlNode* node, std::destroying_delete_t) {
  bool arena = node->inArena_;
  node->~CXmlNode();
  if (!arena) ::operator delete(node);
}

// Works in two passes without recursion: a walk along the child, next and parent links collects
// the nodes that report heap memory, then these alone are destroyed. Deleting during the walk
// would destroy links it still needs.
void CXmlNode::DestroyArenaTree(CXmlNode* root) {
  std::vector<CXmlNode*> held;
  for (CXmlNode* node = root; node != nullptr;) {
    if (node->HoldsHeapMemory()) held.push_back(node);
    if (node->firstChild != nullptr) {
      node = node->firstChild;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    // The climb above stops at root or at a node with a next sibling. Reaching root ends the walk,
    // so siblings of root itself are not visited.
    node = node == root ? nullptr : node->next;
  }
  // Each alone: its children are destroyed (or left) in their own turn.
  for (CXmlNode* node : held) {
    node->firstChild = nullptr;
    delete node;
  }
}

// Deep copy with its own allocations, so it can outlive the arena of the source. The copy has no
// parent and no siblings, even when the source had them.
std::unique_ptr<CXmlNode> CXmlNode::Clone() const {
  auto copy = std::make_unique<CXmlNode>(Name(), rawTextMode, cdata);
  if (length > 0) copy->Assign(length, data);
  copy->prefix.Assign(prefix.length, prefix.data);
  copy->textOffset = textOffset;
  for (int i = 0; i < AttributeCount(); ++i)
    copy->AddAttribute(attributeNames->GetAt(i), attributeValues->GetAt(i));
  // Keeping the tail links each child in one step; AppendChild would walk all earlier siblings
  // each time.
  CXmlNode* tail = nullptr;
  for (const CXmlNode* child = firstChild; child != nullptr; child = child->next) {
    std::unique_ptr<CXmlNode> childCopy = child->Clone();
    CXmlNode* linked = childCopy.release();
    linked->parent = copy.get();
    if (tail == nullptr) {
      copy->firstChild = linked;
    } else {
      tail->next = linked;
    }
    tail = linked;
  }
  return copy;
}

// The copy is made before the old name is freed, so nodeName may point into the current name. An
// arena name is simply abandoned, and the cleared flag makes the destructor free the new one.
void CXmlNode::SetName(const char* nodeName) {
  char* copy = CopyName(nodeName);
  if (!nameInArena_) std::free(name);
  name = copy;
  nameInArena_ = false;
}

// --- Structure ---

CXmlNode* CXmlNode::LastChild() const {
  CXmlNode* child = firstChild;
  while (child != nullptr && child->next != nullptr) child = child->next;
  return child;
}

// Takes ownership; the returned pointer is only borrowed. The last child is found by walking the
// list, so 1000 appends to one node pass about 500,000 siblings.
CXmlNode* CXmlNode::AppendChild(std::unique_ptr<CXmlNode> child) {
  if (child == nullptr) return nullptr;
  CXmlNode* node = child.release();
  node->parent = this;
  node->next = nullptr;
  CXmlNode* last = LastChild();
  if (last == nullptr) {
    firstChild = node;
  } else {
    last->next = node;
  }
  return node;
}

// Walks the links rather than the nodes, so removing the first child needs no special case. A node
// that is not a direct child gives null and changes nothing; otherwise the caller owns the whole
// subtree.
std::unique_ptr<CXmlNode> CXmlNode::DetachChild(CXmlNode* child) {
  if (child == nullptr) return nullptr;
  CXmlNode** link = &firstChild;
  while (*link != nullptr && *link != child) link = &(*link)->next;
  if (*link == nullptr) return nullptr;
  *link = child->next;
  child->next = nullptr;
  child->parent = nullptr;
  return std::unique_ptr<CXmlNode>(child);
}

// The returned unique_ptr is dropped at once, which deletes the child and everything below it.
void CXmlNode::DeleteChild(CXmlNode* child) { DetachChild(child); }

// --- Text ---

void CXmlNode::SetText(const char* text) { Set(text != nullptr ? text : ""); }

void CXmlNode::SetText(int32_t value) { Format("%d", value); }

void CXmlNode::SetText(long value) { Format("%ld", value); }

// Writes six decimals, so 1.5 becomes "1.500000".
void CXmlNode::SetText(double value) {
  char buf[384];  // "%f" of the largest double has 309 digits before the point
  int n = std::snprintf(buf, sizeof(buf), "%f", value);
  Assign(n > 0 ? n : 0, buf);
}

void CXmlNode::SetText(bool value) { Set(value ? "On" : "Off"); }

void CXmlNode::SetText(char** heapText) {
  if (heapText == nullptr || *heapText == nullptr) {
    Empty();
    return;
  }
  Attach(heapText);
}

// --- Attributes ---

void CXmlNode::MoveAttributesToHeap() {
  if (!attributesInArena_) return;
  // Both lists share one flag and so move together. The copies are complete before the arena lists
  // are let go, and those are released rather than deleted, because assigning over them would run
  // delete on arena memory.
  auto names = std::make_unique<CStringList>(4);
  auto values = std::make_unique<CStringList>(4);
  for (int i = 0; i < AttributeCount(); ++i) {
    names->AddCopy(attributeNames->GetAt(i));
    values->AddCopy(attributeValues->GetAt(i));
  }
  (void)attributeNames.release();
  (void)attributeValues.release();
  attributeNames = std::move(names);
  attributeValues = std::move(values);
  attributesInArena_ = false;
}

// A null or empty value adds nothing. Duplicates are not checked for: a second attribute of the
// same name is stored, but GetAttribute returns the first.
void CXmlNode::AddAttribute(const char* attrName, const char* value) {
  if (value == nullptr || *value == '\0' || attrName == nullptr) return;
  MoveAttributesToHeap();
  if (attributeNames == nullptr) {
    attributeNames = std::make_unique<CStringList>(4);
    attributeValues = std::make_unique<CStringList>(4);
  }
  attributeNames->AddCopy(attrName);
  attributeValues->AddCopy(value);
}

// Changes the first match in place. An empty or null value empties an existing attribute but does
// not remove it, while for a missing one AddAttribute then adds nothing.
void CXmlNode::SetAttribute(const char* attrName, const char* value, StringCompare compare) {
  if (attrName == nullptr) return;
  MoveAttributesToHeap();
  for (int i = 0; i < AttributeCount(); ++i) {
    const char* item = attributeNames->GetAt(i);
    if (item != nullptr && compare(attrName, item) == 0) {
      attributeValues->SetAtCopy(i, value != nullptr ? value : "");
      return;
    }
  }
  AddAttribute(attrName, value);
}

void CXmlNode::SetAttributeInt(const char* attrName, long value, StringCompare compare) {
  // The longest 64-bit value, "-9223372036854775808", takes 20 characters and the terminator.
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%ld", value);
  SetAttribute(attrName, buf, compare);
}

void CXmlNode::SetAttributeBool(const char* attrName, bool value, StringCompare compare) {
  SetAttribute(attrName, value ? "On" : "Off", compare);
}

const char* CXmlNode::GetAttribute(const char* attrName, StringCompare compare) const {
  if (attrName == nullptr || attributeNames == nullptr) return nullptr;
  char* const* items = attributeNames->items;
  for (int i = 0, count = attributeNames->count; i < count; ++i) {
    const char* item = items[i];
    if (item != nullptr && Same(compare, attrName, item)) return attributeValues->GetAt(i);
  }
  return nullptr;
}

long CXmlNode::GetAttributeInt(const char* attrName, StringCompare compare) const {
  const char* value = GetAttribute(attrName, compare);
  // Reads leading digits only: "12px" gives 12. A missing attribute and one without a number both
  // give 0, so callers who must tell them apart need GetAttribute.
  return value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

bool CXmlNode::GetAttributeBool(const char* attrName, StringCompare compare) const {
  const char* value = GetAttribute(attrName, compare);
  return value != nullptr && ParseBool(value) != 0;
}

// --- Lookups ---

bool CXmlNode::NameMatches(const char* candidate, const char* wanted, StringCompare compare) const {
  // "*:item" matches "item" as well as "media:item", whatever prefix this node holds.
  if (wanted[0] == '*' && wanted[1] == ':') return Same(compare, NameAfterColon(candidate), wanted + 2);
  if (prefix.IsEmpty()) return Same(compare, candidate, wanted);
  // The stored prefix includes its colon: with "atom:", wanted "entry" matches "atom:entry" but
  // not a plain "entry". The prefix part is compared byte for byte even when compare ignores case.
  if (std::strncmp(candidate, prefix.data, size_t(prefix.length)) != 0) return false;
  return Same(compare, candidate + prefix.length, wanted);
}

// Checks the whole level from start onwards before going deeper, so a direct child wins over an
// earlier sibling's descendant. The start node limits this level only; deeper levels begin at
// their first child.
CXmlNode* CXmlNode::FindChild(const char* childName, CXmlNode* start, bool recurse, StringCompare compare) {
  if (childName == nullptr) return nullptr;
  CXmlNode* first = start != nullptr ? start : firstChild;
  if (compare == std::strcmp && prefix.IsEmpty() && !(childName[0] == '*' && childName[1] == ':')) {
    // The common lookup, a whole name byte for byte: NameMatches without
    // its choices, which do not change from child to child.
    for (CXmlNode* c = first; c != nullptr; c = c->next) {
      const char* n = c->Name();
      if (n[0] == childName[0] && std::strcmp(n, childName) == 0) return c;
    }
  } else {
    for (CXmlNode* c = first; c != nullptr; c = c->next) {
      if (NameMatches(c->Name(), childName, compare)) {
        // The match inherits the prefix, so the caller can go on searching below it with
        // unprefixed names.
        if (!prefix.IsEmpty()) c->prefix.Assign(prefix.length, prefix.data);
        return c;
      }
    }
  }
  if (!recurse) return nullptr;
  for (CXmlNode* c = first; c != nullptr; c = c->next) {
    // Every candidate learns the prefix, not only the first: a prefixed
    // document keeps its prefix on all levels.
    if (!prefix.IsEmpty()) c->prefix.Assign(prefix.length, prefix.data);
    if (CXmlNode* found = c->FindChild(childName, nullptr, true, compare)) return found;
  }
  return nullptr;
}

const char* CXmlNode::GetChildText(const char* childName, CXmlNode* start, bool recurse,
                                   StringCompare compare) {
  CXmlNode* found = FindChild(childName, start, recurse, compare);
  return found != nullptr ? found->c_str() : nullptr;
}

// Counts from 0, so n = 2 takes the first match and then steps on twice. Matches nested inside
// another match are not counted, because each step continues after the last one.
CXmlNode* CXmlNode::GetNthChild(const char* childName, int n, bool recurse, StringCompare compare) {
  if (n < 0) return nullptr;
  CXmlNode* found = FindChild(childName, nullptr, recurse, compare);
  while (found != nullptr && n > 0) {
    // The next match lies among the siblings after the last one; a match
    // found deeper down continues after its ancestors in turn, up to this
    // node, so that later subtrees are searched too. Nothing after the last
    // match ends the search: it never starts over at the first child.
    CXmlNode* after = found;
    CXmlNode* next = nullptr;
    while (after != this && after != nullptr) {
      CXmlNode* owner = after->parent != nullptr ? after->parent : this;
      // The check on next is essential: FindChild takes a null start as the first child and would
      // find earlier matches again. Searching through owner applies the prefix that owner was
      // given on the way down.
      if (after->next != nullptr) next = owner->FindChild(childName, after->next, recurse, compare);
      if (next != nullptr || !recurse) break;
      after = owner;
    }
    found = next;
    --n;
  }
  return found;
}

// Unlike FindChild, this searches each child's subtree before its next sibling, so matches come in
// document order. It ignores the node's prefix: elementName is compared with the full name.
CXmlNode* CXmlNode::FindChildByAttribute(const char* elementName, const char* attrName, const char* value,
                                         CXmlNode* start, bool recurse, StringCompare compare) {
  if (elementName == nullptr || attrName == nullptr || value == nullptr) return nullptr;
  for (CXmlNode* c = start != nullptr ? start : firstChild; c != nullptr; c = c->next) {
    if (compare(c->Name(), elementName) == 0) {
      // The attribute's name must match exactly; compare governs only the element name and the
      // value.
      const char* v = c->GetAttribute(attrName, std::strcmp);
      if (v != nullptr && compare(v, value) == 0) return c;
    }
    if (recurse) {
      if (CXmlNode* found = c->FindChildByAttribute(elementName, attrName, value, nullptr, true, compare))
        return found;
    }
  }
  return nullptr;
}

CXmlNode* CXmlNode::FindChildByNamePrefix(const char* namePrefix, const void* argument, CXmlNode* start,
                                          bool recurse, XmlNameTest test) {
  if (test == nullptr) return nullptr;
  size_t prefixLength = namePrefix != nullptr ? std::strlen(namePrefix) : 0;
  CXmlNode* first = start != nullptr ? start : firstChild;
  for (CXmlNode* c = first; c != nullptr; c = c->next) {
    const char* n = c->Name();
    // The prefix is compared without case and the test sees only the rest: with "img", a child
    // "IMG12" passes "12" to it. A test result of 0 means a match. Without a prefix the test gets
    // the whole name.
    if (prefixLength > 0 && ::strncasecmp(n, namePrefix, prefixLength) != 0) continue;
    if (test(n + prefixLength, argument) == 0) return c;
  }
  if (!recurse) return nullptr;
  for (CXmlNode* c = first; c != nullptr; c = c->next) {
    if (CXmlNode* found = c->FindChildByNamePrefix(namePrefix, argument, nullptr, true, test)) return found;
  }
  return nullptr;
}

// Each step searches all depths below the last match, so "a/b" also finds a b several levels under
// a. Only the first match of a step is followed: if the first a holds no b, a later a is not
// tried.
CXmlNode* CXmlNode::FindPath(const char* path, CXmlNode* start) {
  if (path == nullptr) return nullptr;
  CXmlNode* node = this;
  CXmlNode* from = start;
  CStrBuf step;
  const char* p = path;
  bool any = false;
  while (*p != '\0') {
    const char* slash = std::strchr(p, '/');
    int n = slash != nullptr ? int(slash - p) : int(std::strlen(p));
    // Empty steps are skipped, so "/a//b" equals "a/b". A path with no step at all, such as "" or
    // "/", gives null rather than this node.
    if (n > 0) {
      step.Assign(n, p);
      node = node->FindChild(step.c_str(), from, true, std::strcmp);
      if (node == nullptr) return nullptr;
      // The start node applies to the first step only; it is no child of the node just found.
      from = nullptr;
      any = true;
    }
    p += n;
    if (*p == '/') ++p;
  }
  return any ? node : nullptr;
}

const CStrBuf& CXmlNode::GetPrefix() {
  if (prefix.IsEmpty()) {
    const char* colon = std::strchr(Name(), ':');
    // The colon is kept: "media:title" has it at offset 5, so 6 bytes, "media:", are stored. Once
    // set, the prefix is not derived again, even after SetName.
    if (colon != nullptr) prefix.Assign(int(colon - name) + 1, name);
  }
  return prefix;
}

bool CXmlNode::SetPrefixFromNamespace(const char* uri) {
  if (uri == nullptr) return false;
  for (int i = 0; i < AttributeCount(); ++i) {
    const char* n = attributeNames->GetAt(i);
    const char* v = attributeValues->GetAt(i);
    if (n == nullptr || v == nullptr) continue;
    // Only declarations that name a prefix count: xmlns:media with this uri sets "media:", while a
    // plain xmlns does not match. Without a match the old prefix stays.
    if (::strncasecmp(n, "xmlns:", 6) == 0 && ::strcasecmp(v, uri) == 0) {
      prefix.Set(n + 6);
      prefix.AppendChar(':');
      return true;
    }
  }
  return false;
}

// Searches this node first and then its descendants in document order, so a declaration further
// down is found too. The uri must match byte for byte, unlike in SetPrefixFromNamespace, and out
// is left unchanged when nothing matches.
bool CXmlNode::FindNamespacePrefix(const char* uri, CStrBuf& out) const {
  if (uri == nullptr) return false;
  for (int i = 0; i < AttributeCount(); ++i) {
    const char* n = attributeNames->GetAt(i);
    const char* v = attributeValues->GetAt(i);
    if (n == nullptr || v == nullptr || std::strcmp(v, uri) != 0) continue;
    const char* colon = std::strrchr(n, ':');
    out.Set(colon != nullptr ? colon + 1 : n);
    out.AppendChar(':');
    return true;
  }
  for (const CXmlNode* c = firstChild; c != nullptr; c = c->next) {
    if (c->FindNamespacePrefix(uri, out)) return true;
  }
  return false;
}

}  // namespace vireloft
