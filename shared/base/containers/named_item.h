#pragma once

#include <cstdint>

namespace vireloft {

// A named value: the element type of the hash tables. The name is a heap
// copy owned by the object (null allowed); the value is pointer-sized and
// not owned (a caller's pointer or a 32-bit number).
class CNamedObject {
 public:
  char* name = nullptr;
  intptr_t value = 0;

  CNamedObject() = default;
  CNamedObject(const char* itemName, intptr_t itemValue);
  CNamedObject(const CNamedObject&) = delete;
  CNamedObject& operator=(const CNamedObject&) = delete;
  virtual ~CNamedObject();

  virtual intptr_t GetValue() const { return value; }
  // Replaces the name with a heap copy of text (null stays null).
  void SetName(const char* text);
};

// A name with a 32-bit number as its value.
class CNamedNumber : public CNamedObject {
 public:
  CNamedNumber(const char* itemName, int32_t number) : CNamedObject(itemName, number) {}
  int32_t Number() const { return int32_t(value); }
};

// A node of a doubly linked list; the list's owner keeps head and tail.
class CListLink {
 public:
  CListLink* next = nullptr;
  CListLink* previous = nullptr;

  virtual ~CListLink() = default;
  // Takes the node out of its neighbours' links and clears its own.
  void Unlink();
};

// A named object that can also sit on an item table's ordered list.
class CNamedItem : public CNamedObject, public CListLink {
 public:
  CNamedItem() = default;
  CNamedItem(const char* itemName, intptr_t itemValue) : CNamedObject(itemName, itemValue) {}

  CNamedItem* Next() const { return static_cast<CNamedItem*>(next); }
  CNamedItem* Previous() const { return static_cast<CNamedItem*>(previous); }
};

// A listed item whose value is a caller's pointer (not owned).
class CNamedValue : public CNamedItem {
 public:
  CNamedValue(const char* itemName, void* pointer)
      : CNamedItem(itemName, reinterpret_cast<intptr_t>(pointer)) {}
  void* Pointer() const { return reinterpret_cast<void*>(value); }
};

}  // namespace vireloft
