#pragma once

#include <atomic>
#include <cstdint>

namespace vireloft {

// A doubly linked list of 32-bit values. Each list and each element carries
// a serial number drawn from two process-wide counters (atomic, so lists may
// live on any thread); a list itself belongs to one caller. Owns its elements.
class CValueList {
 public:
  struct Element {
    int32_t value = 0;
    uint32_t serial = 0;
    Element* next = nullptr;
    Element* previous = nullptr;
  };
  using Compare = int (*)(int32_t a, int32_t b);
  using Match = bool (*)(int32_t value, void* context);
  using Visit = void (*)(int32_t value, void* context);

  CValueList();
  CValueList(const CValueList&) = delete;
  CValueList& operator=(const CValueList&) = delete;
  ~CValueList();

  // Each insertion returns the new element, or null when memory is short.
  Element* Append(int32_t value);
  Element* Prepend(int32_t value);
  Element* InsertBefore(Element* position, int32_t value);
  Element* InsertAfter(Element* position, int32_t value);
  // Before the first element that compares greater than the value.
  Element* InsertSorted(int32_t value, Compare compare);
  // Unlinks and frees the element; its value.
  int32_t Remove(Element* element);
  void RemoveAll();
  Element* Find(Match match, void* context) const;
  void ForEach(Visit visit, void* context) const;

  Element* Head() const { return head_; }
  Element* Tail() const { return tail_; }
  static Element* NextOf(const Element* element) { return element != nullptr ? element->next : nullptr; }
  static int32_t ValueOf(const Element* element) { return element != nullptr ? element->value : 0; }
  int Count() const { return count_; }
  uint32_t Serial() const { return serial_; }

 private:
  Element* Link(Element* before, Element* after, int32_t value);

  Element* head_ = nullptr;
  Element* tail_ = nullptr;
  int count_ = 0;
  uint32_t serial_ = 0;
};

}  // namespace vireloft
