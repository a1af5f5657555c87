#pragma once

// Lists whose links live in their elements, so that linking never allocates. They own nothing and
// lock nothing.

#include <utility>

namespace vesk::fs {

template <typename T, typename Tag>
class IntrusiveList;

// The base class that lets an object be in an IntrusiveList. To be in several lists at once, derive
// once for each, with a tag type to tell them apart:
//
//   struct Page : ListEntry<ByAge>, ListEntry<ByFile> {};
//   IntrusiveList<Page, ByAge> lru;
template <typename Tag = void>
class ListEntry {
 public:
  constexpr ListEntry() = default;
  ListEntry(const ListEntry&) = delete;
  ListEntry& operator=(const ListEntry&) = delete;

 private:
  template <typename, typename>
  friend class IntrusiveList;

  // An entry that is in no list points to itself.
  ListEntry* next_ = this;
  ListEntry* prev_ = this;
};

// A circular doubly linked list of objects that derive publicly from ListEntry<Tag>. An element
// must be in no list of this tag when it is inserted, and be removed before it is destroyed.
template <typename T, typename Tag = void>
class IntrusiveList {
  using Entry = ListEntry<Tag>;

 public:
  // Yields T*. The element at hand may be removed or destroyed; its successor may not.
  class Iterator {
   public:
    explicit Iterator(Entry* at) : at_(at), next_(at->next_) {}
    T* operator*() const { return static_cast<T*>(at_); }
    Iterator& operator++() { return *this = Iterator(next_); }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    Entry* at_;
    Entry* next_;
  };

  Iterator begin() const { return Iterator(queueHead_.next_); }
  Iterator end() const { return Iterator(queueHead_.next_->prev_); }

  bool listIsEmpty() const { return queueHead_.next_ == &queueHead_; }

  // Each gives null past the end.
  T* GetFirst() const { return Element(queueHead_.next_); }
  T* GetLast() const { return Element(queueHead_.prev_); }
  T* GetNext(const Entry* element) const { return Element(element->next_); }
  T* GetPrev(const Entry* element) const { return Element(element->prev_); }

  void insertFirst(Entry* element) { insertAfter(&queueHead_, element); }
  void insertLast(Entry* element) { insertBefore(&queueHead_, element); }

  static void insertAfter(Entry* position, Entry* element) {
    element->prev_ = position;
    element->next_ = position->next_;
    position->next_->prev_ = element;
    position->next_ = element;
  }
  static void insertBefore(Entry* position, Entry* element) {
    insertAfter(position->prev_, element);
  }

  static bool IsLinked(const Entry* element) { return element->next_ != element; }

  // Does nothing to an element that is in no list.
  static void Remove(Entry* element) {
    element->prev_->next_ = element->next_;
    element->next_->prev_ = element->prev_;
    element->next_ = element->prev_ = element;
  }

  // Null when the list is empty.
  T* RemoveFirst() {
    T* first = GetFirst();
    if (first != nullptr) Remove(first);
    return first;
  }

  // Also inserts an element that is in no list.
  void MoveToLast(Entry* element) {
    Remove(element);
    insertLast(element);
  }

 private:
  T* Element(Entry* entry) const { return entry == &queueHead_ ? nullptr : static_cast<T*>(entry); }

  Entry queueHead_;
};

// A first-in, first-out chain through the elements' own `next` pointer.
template <typename T, T* T::*Next = &T::next>
class IntrusiveQueue {
 public:
  constexpr IntrusiveQueue() = default;
  // Adopts a chain that is already linked from `head` to `tail`.
  IntrusiveQueue(T* head, T* tail) : head_(head), tail_(tail) { tail->*Next = nullptr; }
  IntrusiveQueue(IntrusiveQueue&& other) noexcept { Append(other); }

  bool empty() const { return head_ == nullptr; }
  T* front() const { return head_; }
  T* back() const { return tail_; }

  void PushBack(T* element) {
    element->*Next = nullptr;
    (empty() ? head_ : tail_->*Next) = element;
    tail_ = element;
  }

  void PushFront(T* element) {
    if (empty()) tail_ = element;
    element->*Next = std::exchange(head_, element);
  }

  // Null when the queue is empty. The queue never looks at the element again.
  T* PopFront() {
    T* first = head_;
    if (first == nullptr) return nullptr;
    head_ = std::exchange(first->*Next, nullptr);
    if (empty()) tail_ = nullptr;
    return first;
  }

  // Moves all of `other` behind our last element.
  void Append(IntrusiveQueue& other) {
    if (other.empty()) return;
    (empty() ? head_ : tail_->*Next) = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
  }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace vesk::fs
