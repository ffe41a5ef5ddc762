/*
 * Exercises CXmlNode on nodes built by hand and on trees that ParseOk makes from text. The
 * hand-built nodes cover child ownership, sibling links, typed text and attributes; the parsed
 * trees cover searches by name, index, path, attribute and namespace prefix. One test compares
 * FindChild with a second, plain statement of its matching rule over many combinations. The
 * searches return raw pointers into the tree, so each test keeps the document or parent alive
 * while it uses them.
 */
#include "shared/base/xml/xml_node.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shared/base/xml/xml_document.h"
#include "tests/base/xml/xml_testutil.h"

namespace vireloft {
namespace {

using testing::ParseOk;

TEST(XmlNode, AppendDetachAndDeleteKeepTheChainInOrder) {
  CXmlNode root("root", 0, 0);
  // The parent takes ownership through the unique_ptr; the returned raw pointer stays usable only
  // while the node exists.
  CXmlNode* a = root.AppendChild(std::make_unique<CXmlNode>("a", 0, 0));
  CXmlNode* b = root.AppendChild(std::make_unique<CXmlNode>("b", 0, 0));
  CXmlNode* c = root.AppendChild(std::make_unique<CXmlNode>("c", 0, 0));
  EXPECT_EQ(root.firstChild, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->parent, &root);

  // Detaching passes ownership back to the caller, so b survives its removal. Its own next link is
  // cleared and a is joined to c, which keeps the chain whole.
  std::unique_ptr<CXmlNode> taken = root.DetachChild(b);
  ASSERT_EQ(taken.get(), b);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(a->next, c);

  // A node that is not a child must give null. It lives on the stack here, so a unique_ptr holding
  // it would delete memory that never came from new.
  CXmlNode stranger("x", 0, 0);
  EXPECT_EQ(root.DetachChild(&stranger), nullptr);

  // From here on a dangles. With b already detached, c is left as both first and last child.
  root.DeleteChild(a);
  EXPECT_EQ(root.firstChild, c);
  EXPECT_EQ(root.LastChild(), c);
}

TEST(XmlNode, SetTextVariants) {
  CXmlNode node("n", 0, 0);
  node.SetText(true);
  EXPECT_STREQ(node.c_str(), "On");
  node.SetText(false);
  EXPECT_STREQ(node.c_str(), "Off");
  node.SetText(int32_t(-42));
  EXPECT_STREQ(node.c_str(), "-42");
  // This value needs more than 32 bits, so it would be cut short on any path through a 32-bit
  // integer.
  node.SetText(1234567890123L);
  EXPECT_STREQ(node.c_str(), "1234567890123");
  // Doubles are written with six decimals, so 2.5 becomes "2.500000".
  node.SetText(2.5);
  EXPECT_STREQ(node.c_str(), "2.500000");
  char* heap = ::strdup("taken");
  // Passing the address of the pointer hands the heap string over: the caller's pointer is set to
  // null, so there is nothing left here to free.
  node.SetText(&heap);
  EXPECT_EQ(heap, nullptr);
  EXPECT_STREQ(node.c_str(), "taken");
}

TEST(XmlNode, Attributes) {
  CXmlNode node("n", 0, 0);
  EXPECT_FALSE(node.HasAttributes());
  EXPECT_EQ(node.GetAttributeNames(), nullptr);
  // Empty and null values add no attribute at all, so a node cannot tell "set to empty" from "not
  // set" this way.
  node.AddAttribute("empty", "");
  node.AddAttribute("null", nullptr);
  EXPECT_FALSE(node.HasAttributes());

  node.AddAttribute("Count", "12");
  node.SetAttribute("count", "13", ::strcasecmp);  // replaces, keeps the original name
  node.SetAttribute("count", "14", std::strcmp);   // no exact match: a second attribute
  ASSERT_EQ(node.AttributeCount(), 2);
  EXPECT_STREQ(node.GetAttributeNames()->GetAt(0), "Count");
  // The getters match names exactly, so "Count" and "count" are two separate entries. A missing
  // number reads as 0; only GetAttribute, which gives null, tells missing from a stored zero.
  EXPECT_EQ(node.GetAttributeInt("Count"), 13);
  EXPECT_EQ(node.GetAttributeInt("count"), 14);
  EXPECT_EQ(node.GetAttributeInt("missing"), 0);
  EXPECT_EQ(node.GetAttribute("missing"), nullptr);

  node.SetAttributeBool("flag", true);
  EXPECT_STREQ(node.GetAttribute("flag"), "On");
  EXPECT_TRUE(node.GetAttributeBool("flag"));
  node.SetAttributeBool("flag", false);
  EXPECT_FALSE(node.GetAttributeBool("flag"));
  // A missing flag reads the same as one stored as "Off".
  EXPECT_FALSE(node.GetAttributeBool("missing"));
  // Far below the 32-bit minimum of about -2.1 billion, so the setter has to work in 64 bits.
  node.SetAttributeInt("big", -9000000000L);
  EXPECT_STREQ(node.GetAttribute("big"), "-9000000000");
}

TEST(XmlNode, FindChildAndNth) {
  auto doc = ParseOk("<r><a>1</a><b><a>deep</a></b><a>2</a><c><a>3</a></c></r>");
  CXmlNode* r = doc->root.get();
  // Names compare exactly unless another comparison is passed, so "A" finds nothing until
  // strcasecmp is given.
  EXPECT_STREQ(r->GetChildText("a"), "1");
  EXPECT_EQ(r->GetChildText("A"), nullptr);
  EXPECT_STREQ(r->GetChildText("A", nullptr, false, ::strcasecmp), "1");
  EXPECT_EQ(r->FindChild("x"), nullptr);
  // The index counts from zero over matching direct children only: "1" is 0 and "2" is 1. Index 2
  // is null although more "a" elements lie deeper.
  EXPECT_STREQ(r->GetNthChild("a", 1)->c_str(), "2");
  EXPECT_EQ(r->GetNthChild("a", 2), nullptr);

  // Recursion only looks below when no direct child matches.
  EXPECT_STREQ(r->FindChild("b")->GetChildText("a", nullptr, true), "deep");
  CXmlNode* c = r->FindChild("c");
  // The second argument is the sibling to start at, so the earlier "1", "deep" and "2" are passed
  // over. The element c does not match itself, and the recursion then finds "3" below it.
  EXPECT_STREQ(r->FindChild("a", c, true)->c_str(), "3");

  // Each path step searches one level further down; a step without a match makes the whole result
  // null.
  EXPECT_STREQ(r->FindPath("c/a")->c_str(), "3");
  EXPECT_EQ(r->FindPath("c/x"), nullptr);
}

TEST(XmlNode, NthChildPastTheLastMatchIsNull) {
  // The last match has no sibling after it: the search must not start over
  // from the first child and hand back an earlier match.
  auto doc = ParseOk("<r><a>1</a><b/><a>2</a></r>");
  CXmlNode* r = doc->root.get();
  EXPECT_STREQ(r->GetNthChild("a", 1)->c_str(), "2");
  EXPECT_EQ(r->GetNthChild("a", 2), nullptr);
  EXPECT_EQ(r->GetNthChild("a", 5), nullptr);
}

TEST(XmlNode, RecursiveNthChildContinuesInLaterSubtrees) {
  auto doc = ParseOk(
      "<rss><channel><item>1</item><title/></channel><channel><item>2</item></channel>"
      "<channel><x><item>3</item></x></channel></rss>");
  CXmlNode* rss = doc->root.get();
  // The third item sits one level deeper than the others, so the count has to carry on across
  // subtrees of different depth.
  const char* expected[] = {"1", "2", "3"};
  for (int n = 0; n < 3; ++n) {
    CXmlNode* found = rss->GetNthChild("item", n, true);
    ASSERT_NE(found, nullptr) << n;
    EXPECT_STREQ(found->c_str(), expected[n]);
  }
  EXPECT_EQ(rss->GetNthChild("item", 3, true), nullptr);
  // Without recursion only direct children count.
  EXPECT_EQ(rss->GetNthChild("item", 0), nullptr);
}

// FindChild against its rule read letter by letter, for each way of naming:
// exact and ignoring case, with and without the parent's prefix, "*:"
// names, empty names and names that share their first letters, from the
// first child and from a later one.
TEST(XmlNode, FindChildFollowsItsRuleForEveryKindOfName) {
  const char* children[] = {"it", "items", "Item", "", "p:item", "q:item", "item", "p:title", "title", "i"};
  const char* wanted[] = {"item", "Item", "ITEM", "title", "*:item", "*:title", "", "i", "p:item", "x", "*:"};
  auto rule = [](const char* candidate, const char* name, const std::string& prefix, StringCompare compare) {
    // The wildcard is tested before the prefix and so ignores it: "*:item" accepts "p:item",
    // "q:item" and "item". A bare "*:" accepts only an empty local name.
    if (name[0] == '*' && name[1] == ':') {
      const char* colon = std::strchr(candidate, ':');
      return compare(colon != nullptr ? colon + 1 : candidate, name + 2) == 0;
    }
    // With prefix "p:", the wanted name "item" means "p:item", while "p:item" would need
    // "p:p:item" and finds nothing. The prefix itself is compared exactly even when the rest
    // ignores case.
    if (prefix.empty()) return compare(candidate, name) == 0;
    return std::strncmp(candidate, prefix.c_str(), prefix.size()) == 0 &&
           compare(candidate + prefix.size(), name) == 0;
  };
  for (const char* prefix : {"", "p:"}) {
    for (StringCompare compare : {StringCompare(std::strcmp), StringCompare(::strcasecmp)}) {
      // Index 3 is the child with the empty name, so the second round starts behind "it", "items"
      // and "Item".
      for (int from : {0, 3}) {
        for (const char* name : wanted) {
          // Each case gets a new tree because a lookup leaves the parent's prefix on the node it
          // finds, and that must not leak into the next case.
          CXmlNode parent("r", 1, 0);
          for (const char* child : children) parent.AppendChild(std::make_unique<CXmlNode>(child, 1, 0));
          parent.prefix.Set(prefix);
          CXmlNode* start = parent.firstChild;
          for (int i = 0; i < from; ++i) start = start->next;
          CXmlNode* expected = nullptr;
          for (CXmlNode* c = start; c != nullptr && expected == nullptr; c = c->next)
            if (rule(c->Name(), name, prefix, compare)) expected = c;
          CXmlNode* found = parent.FindChild(name, from > 0 ? start : nullptr, false, compare);
          EXPECT_EQ(found, expected) << "'" << name << "' prefix '" << prefix << "' from " << from
                                     << (compare == StringCompare(std::strcmp) ? " exact" : " any case");
          if (found != nullptr) {
            EXPECT_STREQ(found->prefix.c_str(), prefix) << name;
          }
        }
      }
    }
  }
}

TEST(XmlNode, FindChildByNamespacePrefix) {
  auto doc = ParseOk(
      "<p:rss xmlns:p=\"urn:x\"><p:channel><p:title>T</p:title></p:channel>"
      "<p:channel><p:item><p:title>I</p:title></p:item></p:channel></p:rss>");
  CXmlNode* r = doc->root.get();
  // The prefix is kept with its colon, so prefix and wanted name join directly into "p:channel".
  EXPECT_STREQ(r->GetPrefix().c_str(), "p:");
  CXmlNode* channel = r->FindChild("channel");
  ASSERT_NE(channel, nullptr);
  EXPECT_STREQ(channel->prefix.c_str(), "p:");
  EXPECT_STREQ(channel->GetChildText("title"), "T");
  // The item lies below the second channel: every candidate learns the prefix.
  CXmlNode* item = r->FindChild("item", nullptr, true);
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->GetChildText("title"), "I");
}

TEST(XmlNode, AnyPrefixWildcard) {
  auto doc = ParseOk("<r><dc:date>1</dc:date><date>2</date><x:y:date>3</x:y:date></r>");
  CXmlNode* r = doc->root.get();
  // The wildcard counts prefixed and plain names together, in document order: "dc:date" is 0 and
  // "date" is 1.
  EXPECT_STREQ(r->GetNthChild("*:date", 0)->c_str(), "1");
  EXPECT_STREQ(r->GetNthChild("*:date", 1)->c_str(), "2");
  EXPECT_EQ(r->GetNthChild("*:date", 2), nullptr);  // "y:date" after the first colon
  EXPECT_STREQ(r->FindChild("*:y:date")->c_str(), "3");
}

TEST(XmlNode, FindChildByAttributeSearchesEachSubtreeFirst) {
  auto doc = ParseOk("<r><g><p id=\"1\" v=\"A\"/></g><p id=\"2\" v=\"a\"/><p id=\"3\" v=\"a\"/></r>");
  CXmlNode* r = doc->root.get();
  // Without recursion the match inside g is not seen, and the first direct p with the value "a"
  // wins, id 2.
  EXPECT_EQ(r->FindChildByAttribute("p", "v", "a")->GetAttributeInt("id"), 2);
  // With recursion g is searched before its later siblings. Ignoring case, its "A" equals "a", so
  // id 1 comes ahead of id 2.
  EXPECT_EQ(r->FindChildByAttribute("p", "v", "a", nullptr, true, ::strcasecmp)->GetAttributeInt("id"), 1);
  EXPECT_EQ(r->FindChildByAttribute("p", "V", "a"), nullptr);  // attribute names are exact
}

// Callback for FindChildByNamePrefix. It receives what follows the prefix in a child's name, such
// as "2" for "field2", plus the caller's argument, and returns 0 for a match as strcmp does.
int StartsWithDigit(const char* rest, const void* argument) {
  return (rest[0] >= '0' && rest[0] <= '9' && rest[0] == *static_cast<const char*>(argument)) ? 0 : 1;
}

TEST(XmlNode, FindChildByNamePrefix) {
  auto doc = ParseOk("<r><Field1/><field2/><other3/></r>");
  CXmlNode* r = doc->root.get();
  char two = '2';
  // The prefix ignores case, so "Field1" and "field2" both reach the callback, which rejects "1"
  // and accepts "2".
  CXmlNode* found = r->FindChildByNamePrefix("FIELD", &two, nullptr, false, StartsWithDigit);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->name, "field2");
  char three = '3';
  // "other3" ends in the right digit but lacks the prefix, so both conditions must hold.
  EXPECT_EQ(r->FindChildByNamePrefix("field", &three, nullptr, false, StartsWithDigit), nullptr);
}

TEST(XmlNode, NamespacePrefixes) {
  auto doc = ParseOk(
      "<rss xmlns:Dc=\"http://purl.org/dc/elements/1.1/\"><channel xmlns:media=\"urn:media\"/></rss>");
  CXmlNode* r = doc->root.get();
  // The URI is compared ignoring case, while the stored prefix keeps the spelling of its
  // declaration, "Dc", with the colon added.
  EXPECT_TRUE(r->SetPrefixFromNamespace("HTTP://PURL.ORG/DC/ELEMENTS/1.1/"));
  EXPECT_STREQ(r->prefix.c_str(), "Dc:");
  EXPECT_FALSE(r->SetPrefixFromNamespace("urn:none"));

  CStrBuf out;
  // The declaration sits on the channel below, so this search also covers descendants.
  EXPECT_TRUE(r->FindNamespacePrefix("urn:media", out));
  EXPECT_STREQ(out.c_str(), "media:");
  EXPECT_FALSE(r->FindNamespacePrefix("URN:MEDIA", out));  // exact here
}

}  // namespace
}  // namespace vireloft
