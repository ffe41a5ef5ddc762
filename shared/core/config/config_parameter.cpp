/*
 * Turns a setting's reference into the descriptor nodes that describe it and reads names, types
 * and defaults from them. A parameter's own node comes before the shared entry under "types", and
 * a page node, when enabled, before both. An index built over a descriptor registers itself in a
 * global list under its root; a parameter made for that root takes its answers from the index, and
 * for other roots it searches the tree. The index keeps pointers to nodes, so the tree has to
 * outlive it.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/io/files.h"
#include "shared/base/xml/xml_document.h"
#include "shared/base/xml/xml_node.h"
#include "shared/core/cipher/cipher.h"
#include "shared/core/cipher/encrypted_file.h"
#include "shared/core/config/config_descriptor.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {
namespace {

// The starting node itself counts as a match, so a root that already is the "config" or "types"
// element works as well as one that contains it.
CXmlNode* FindBelow(CXmlNode* from, const char* element) {
  if (from == nullptr) return nullptr;
  if (std::strcmp(from->Name(), element) == 0) return from;
  return from->FindChild(element, nullptr, true);
}

// The attribute of the first of the nodes (null ones skipped) that has it.
const char* FirstAttribute(std::initializer_list<CXmlNode*> nodes, const char* attribute) {
  for (CXmlNode* node : nodes) {
    if (node == nullptr) continue;
    if (const char* value = node->GetAttribute(attribute)) return value;
  }
  return nullptr;
}

// The child's text in the first of the nodes (null ones skipped) that has it.
const char* FirstChildText(std::initializer_list<CXmlNode*> nodes, const char* child) {
  for (CXmlNode* node : nodes) {
    if (node == nullptr) continue;
    if (const char* text = node->GetChildText(child)) return text;
  }
  return nullptr;
}

// The match is exact: "True", "1" and a missing value all count as false.
bool IsTrueText(const char* text) { return text != nullptr && std::strcmp(text, "true") == 0; }

// The indexes of the descriptors their owners keep, by root.
CMutex g_indexMutex;
std::vector<const CConfigDescriptorIndex*> g_indexes GUARDED_BY(g_indexMutex);

// The lock covers only the search. The returned index is used after it is released, so an index
// must not be destroyed while parameters made from its root are in use.
const CConfigDescriptorIndex* IndexOf(CXmlNode* root) {
  CMutexLock lock(g_indexMutex);
  for (const CConfigDescriptorIndex* index : g_indexes)
    if (index->Root() == root) return index;
  return nullptr;
}

}  // namespace

CConfigDescriptorIndex::CConfigDescriptorIndex(CXmlNode* root) : root_(root) {
  if (root_ == nullptr) return;
  if (CXmlNode* config = FindBelow(root_, "config")) {
    NodesByUid sectionNodes;
    IndexBelow(config, "section", sectionNodes);
    for (auto& [uid, node] : sectionNodes) {
      SectionEntry& entry = sections_[uid];
      entry.node = node;
      IndexBelow(node, "parameter", entry.parameters);
      // The address of the map entry is stored, so entries of sections_ have to stay where they
      // are once added.
      sectionByNode_[node] = &entry;
    }
  }
  if (CXmlNode* types = FindBelow(root_, "types")) IndexBelow(types, "parameter", types_);
  // Registration comes last, so that another thread can find the index only when its maps are
  // complete.
  CMutexLock lock(g_indexMutex);
  g_indexes.push_back(this);
}

CConfigDescriptorIndex::~CConfigDescriptorIndex() {
  // An index without a root was never registered, so there is nothing to remove.
  if (root_ == nullptr) return;
  CMutexLock lock(g_indexMutex);
  g_indexes.erase(std::remove(g_indexes.begin(), g_indexes.end(), this), g_indexes.end());
}

void CConfigDescriptorIndex::IndexBelow(CXmlNode* from, const char* element, NodesByUid& into) {
  // Depth first, each node before its children: the order of the walk the
  // index stands for.
  for (CXmlNode* c = from->firstChild; c != nullptr; c = c->next) {
    if (std::strcmp(c->Name(), element) == 0) {
      // For a repeated uid the first node in document order is kept, since emplace does not
      // replace an entry. Elements without a uid are left out, but their children are still
      // visited.
      if (const char* uid = c->GetAttribute("uid")) into.emplace(uid, c);
    }
    IndexBelow(c, element, into);
  }
}

CXmlNode* CConfigDescriptorIndex::Section(std::string_view uid) const {
  auto found = sections_.find(uid);
  return found != sections_.end() ? found->second.node : nullptr;
}

// Looks up by the section's node, not its uid, so it answers only for nodes this index holds as
// sections; others, null included, give null.
CXmlNode* CConfigDescriptorIndex::Parameter(CXmlNode* section, std::string_view uid) const {
  auto entry = sectionByNode_.find(section);
  if (entry == sectionByNode_.end()) return nullptr;
  auto found = entry->second->parameters.find(uid);
  return found != entry->second->parameters.end() ? found->second : nullptr;
}

CXmlNode* CConfigDescriptorIndex::TypesEntry(std::string_view uid) const {
  auto found = types_.find(uid);
  return found != types_.end() ? found->second : nullptr;
}

// Works out the facts of a reference once and answers later calls from resolved_. Unknown
// references are stored too, with null fields, so the result itself is never null. Callers keep
// the pointer after the lock is released, which relies on entries neither moving nor being erased.
const ConfigReferenceFacts* CConfigDescriptorIndex::Resolve(std::string_view sectionUid,
                                                            std::string_view parameterUid) const {
  std::string key;
  key.reserve(sectionUid.size() + 1 + parameterUid.size());
  // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // share one key.
  key.append(sectionUid).push_back('\0');
  key.append(parameterUid);
  CMutexLock lock(resolvedLock_);
  auto found = resolved_.find(key);
  if (found != resolved_.end()) return &found->second;
  ConfigReferenceFacts facts;
  if (CXmlNode* section = Section(sectionUid)) {
    facts.iniSection = section->GetAttribute("name");
    facts.parameter = Parameter(section, parameterUid);
  }
  facts.types = TypesEntry(parameterUid);
  // The parameter's own, else the types entry's: as CConfigParameter reads them.
  const std::initializer_list<CXmlNode*> nodes = {facts.parameter, facts.types};
  facts.name = FirstAttribute(nodes, "name");
  facts.numbered = IsTrueText(FirstAttribute(nodes, "numbered"));
  facts.subnumbered = IsTrueText(FirstAttribute(nodes, "subnumbered"));
  facts.defaultText = FirstChildText(nodes, "default");
  facts.type = FirstChildText(nodes, "type");
  return &resolved_.emplace(std::move(key), facts).first->second;
}

// Splits the reference and finds its nodes. "service:port" gives section "service" and parameter
// "port"; "webui" without a colon serves as both parts. With sectionUid given, the whole reference
// is the parameter's uid and a colon in it has no special meaning. A null root or an empty
// reference leaves the nodes unsearched.
CConfigParameter::CConfigParameter(CXmlNode* root, const char* reference, const char* sectionUid,
                                   int flagValue)
    : flag(flagValue) {
  if (root == nullptr || reference == nullptr || *reference == '\0') return;
  std::string_view sectionPart;
  std::string_view parameterPart;
  if (sectionUid != nullptr) {
    sectionPart = sectionUid;
    parameterPart = reference;
  } else {
    const char* colon = std::strchr(reference, ':');
    if (colon == nullptr) {
      sectionPart = parameterPart = reference;
    } else {
      sectionPart = std::string_view(reference, size_t(colon - reference));
      parameterPart = colon + 1;
    }
  }
  // The index's answer is final: a reference it does not know is not searched for again in the
  // tree.
  if (const CConfigDescriptorIndex* index = IndexOf(root)) {
    known_ = index->Resolve(sectionPart, parameterPart);
    if (known_->iniSection != nullptr) iniSection = known_->iniSection;
    parameterNode = known_->parameter;
    typesNode = known_->types;
    return;
  }
  // The views may end in the middle of the reference, and the search below needs terminated
  // strings, hence the copies.
  const std::string sectionText(sectionPart);
  const std::string parameterText(parameterPart);
  if (CXmlNode* config = FindBelow(root, "config")) {
    if (CXmlNode* section =
            config->FindChildByAttribute("section", "uid", sectionText.c_str(), nullptr, true)) {
      if (const char* name = section->GetAttribute("name")) iniSection = name;
      parameterNode = section->FindChildByAttribute("parameter", "uid", parameterText.c_str(), nullptr, true);
    }
  }
  // Searched even when the section was not found, so a parameter can still get its type and
  // default from the shared entry.
  if (CXmlNode* types = FindBelow(root, "types")) {
    typesNode = types->FindChildByAttribute("parameter", "uid", parameterText.c_str(), nullptr, true);
  }
}

CConfigParameter::~CConfigParameter() = default;

// Gives the cached facts only while they still describe this object. They know nothing of a page
// node, and they no longer apply when parameterNode or typesNode differs from what was resolved;
// the readers below then go to the nodes.
const ConfigReferenceFacts* CConfigParameter::KnownFacts() const {
  if (known_ == nullptr || (flag != 0 && pageNode != nullptr)) return nullptr;
  return parameterNode == known_->parameter && typesNode == known_->types ? known_ : nullptr;
}

const char* CConfigParameter::GetAttribute(const char* attribute) const {
  // A null name in the cached facts is also an answer: none of the nodes had one.
  if (const ConfigReferenceFacts* known = KnownFacts();
      known != nullptr && std::strcmp(attribute, "name") == 0)
    return known->name;
  return FirstAttribute({flag != 0 ? pageNode : nullptr, parameterNode, typesNode}, attribute);
}

bool CConfigParameter::AttributeIsTrue(const char* attribute) const {
  if (const ConfigReferenceFacts* known = KnownFacts()) {
    if (std::strcmp(attribute, "numbered") == 0) return known->numbered;
    if (std::strcmp(attribute, "subnumbered") == 0) return known->subnumbered;
  }
  return IsTrueText(GetAttribute(attribute));
}

const char* CConfigParameter::GetValue(const char* child) const {
  if (const ConfigReferenceFacts* known = KnownFacts()) {
    if (std::strcmp(child, "default") == 0) return known->defaultText;
    if (std::strcmp(child, "type") == 0) return known->type;
  }
  return FirstChildText({flag != 0 ? pageNode : nullptr, parameterNode, typesNode}, child);
}

// The first node that has the child element decides, even when that element lacks the attribute.
// If the parameter has a "default" child without it, the result is null and the types entry is not
// asked, unlike in GetAttribute and GetValue.
const char* CConfigParameter::GetChildAttribute(const char* child, const char* attribute) const {
  for (CXmlNode* node : {flag != 0 ? pageNode : nullptr, parameterNode, typesNode}) {
    if (node == nullptr) continue;
    if (CXmlNode* element = node->FindChild(child)) return element->GetAttribute(attribute);
  }
  return nullptr;
}

// Writes the nodes in their order of precedence, the page node regardless of flag.
void CConfigParameter::Dump(CStrBuf& out) const {
  const struct {
    CXmlNode* node;
    const char* open;
    const char* close;
  } parts[] = {{pageNode, "<PAGE>\n", "\n</PAGE>\n"},
               {parameterNode, "<SECTION>\n", "\n</SECTION>\n"},
               {typesNode, "<TYPES>\n", "\n</TYPES>\n"}};
  for (const auto& part : parts) {
    if (part.node == nullptr) continue;
    out.Append(part.open);
    part.node->Write(out, 1);
    out.Append(part.close);
  }
}

// The parameter object serves only to find the nodes. With flag 0 no page node takes part.
const char* GetParameterChildText(CXmlNode* root, const char* reference, const char* child) {
  CConfigParameter parameter(root, reference, nullptr, 0);
  return parameter.GetValue(child);
}

const char* GetParameterChildAttribute(CXmlNode* root, const char* reference, const char* child,
                                       const char* attribute) {
  CConfigParameter parameter(root, reference, nullptr, 0);
  return parameter.GetChildAttribute(child, attribute);
}

int LoadConfigDescriptor(const char* path, CXmlDocument& document) {
  if (path == nullptr || *path == '\0' || !PathExists(path)) return -3;
  // The descriptor ships encrypted; a plain or otherwise typed file is
  // refused, so that an edited copy is never taken for the real one.
  if (DetectEncryptedFileType(path) != 3) return -2;
  CEncryptedFile file(path, std::make_unique<CXorCipher>());
  std::unique_ptr<CStrBuf> text = file.Read();
  if (text == nullptr || text->length == 0) return -3;
  // A trusted local file: its xmlinclude elements are expanded.
  std::string folder(path);
  // Both separators are accepted: "conf/app.xml" gives the folder "conf", and a bare "app.xml"
  // gives ".". The folder and the switch are set before Parse, which needs them to expand the
  // includes.
  size_t slash = folder.find_last_of("/\\");
  document.baseFolder.Set(slash == std::string::npos ? "." : folder.substr(0, slash).c_str());
  document.expandIncludes = true;
  // A parse that reports success but leaves no root still counts as a failure.
  return document.Parse(*text) == 0 && document.root != nullptr ? 0 : -3;
}

}  // namespace vireloft
