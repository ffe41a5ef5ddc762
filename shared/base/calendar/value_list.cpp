/*
 * Keeps 32-bit values in a doubly linked list whose links change in just two places: Link, behind
 * the insertions, and Remove, behind RemoveAll and the destructor. Both keep head, tail and count
 * in step.
 */
#include "shared/base/calendar/value_list.h"

#include <new>

namespace vireloft {

namespace {

// Counters are incremented before use, so the first serial is 1.
std::atomic<uint32_t> listSerials{0};
std::atomic<uint32_t> elementSerials{0};

}  // namespace

CValueList::CValueList() : serial_(++listSerials) {}

CValueList::~CValueList() { RemoveAll(); }

// The neighbours must be adjacent, or null at an end. Allocation comes first, so a failure leaves
// the list unchanged.
CValueList::Element* CValueList::Link(Element* before, Element* after, int32_t value) {
  Element* element = new (std::nothrow) Element;
  if (element == nullptr) return nullptr;
  element->value = value;
  element->serial = ++elementSerials;
  element->previous = before;
  element->next = after;
  if (before != nullptr) {
    before->next = element;
  } else {
    head_ = element;
  }
  if (after != nullptr) {
    after->previous = element;
  } else {
    tail_ = element;
  }
  ++count_;
  return element;
}

CValueList::Element* CValueList::Append(int32_t value) { return Link(tail_, nullptr, value); }

CValueList::Element* CValueList::Prepend(int32_t value) { return Link(nullptr, head_, value); }

CValueList::Element* CValueList::InsertBefore(Element* position, int32_t value) {
  if (position == nullptr) return Append(value);
  return Link(position->previous, position, value);
}

CValueList::Element* CValueList::InsertAfter(Element* position, int32_t value) {
  if (position == nullptr) return Prepend(value);
  return Link(position, position->next, value);
}

// Expects a list already ordered by compare. Equal values are passed, so a new 3 in 1, 3, 5 lands
// just before 5.
CValueList::Element* CValueList::InsertSorted(int32_t value, Compare compare) {
  Element* at = head_;
  while (at != nullptr && compare(at->value, value) <= 0) at = at->next;
  return InsertBefore(at, value);
}

// The element must belong to this list, since its head, tail and count are updated. Null gives 0,
// just as a stored 0 does.
int32_t CValueList::Remove(Element* element) {
  if (element == nullptr) return 0;
  if (element->previous != nullptr) {
    element->previous->next = element->next;
  } else {
    head_ = element->next;
  }
  if (element->next != nullptr) {
    element->next->previous = element->previous;
  } else {
    tail_ = element->previous;
  }
  const int32_t value = element->value;
  delete element;
  --count_;
  return value;
}

void CValueList::RemoveAll() {
  while (head_ != nullptr) Remove(head_);
}

CValueList::Element* CValueList::Find(Match match, void* context) const {
  for (Element* e = head_; e != nullptr; e = e->next) {
    if (match(e->value, context)) return e;
  }
  return nullptr;
}

void CValueList::ForEach(Visit visit, void* context) const {
  // The next link is read after the visit, so a callback must not remove the element being
  // visited.
  for (Element* e = head_; e != nullptr; e = e->next) visit(e->value, context);
}

}  // namespace vireloft
