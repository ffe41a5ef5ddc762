/*
 * Manages the heap copy of an object's name and detaches nodes from a doubly linked list.
 */
#include "shared/base/containers/named_item.h"

#include <cstdlib>
#include <cstring>

namespace vireloft {

CNamedObject::CNamedObject(const char* itemName, intptr_t itemValue) : value(itemValue) { SetName(itemName); }

CNamedObject::~CNamedObject() { std::free(name); }

void CNamedObject::SetName(const char* text) {
  // Copied before the old name is freed, so text may be the current name.
  char* copy = text != nullptr ? strdup(text) : nullptr;
  std::free(name);
  name = copy;
}

void CListLink::Unlink() {
  if (previous != nullptr) previous->next = next;
  if (next != nullptr) next->previous = previous;
  next = nullptr;
  previous = nullptr;
}

}  // namespace vireloft
