// Small containers of the service: a thread-safe list of object pointers kept
// sorted by priority, an owned byte buffer and an owned, growable text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vutil/vthreads.h"
#include "vutil/vtrace.h"

namespace vutil {

// Items are held by pointer and not owned unless a removal says so. Changes
// take the outer lock, then the link lock; an iterator holds the outer lock
// for its whole life, so the walking thread (and no other) may change the list.
template <typename T>
class VList {
 public:
  struct Node {
    T* item;
    uint32_t priority;
    Node* m_pPrev;
    Node* m_pNext;
    // Which node this is: a node made later at a freed node's address is another.
    uint64_t serial;
  };

  VList() = default;
  virtual ~VList() {
    VLocker outer(&outer_);
    outer.lock(plat::kInfinite);
    VLocker inner(&m_lock);
    inner.lock(plat::kInfinite);
    while (m_first) unlink(m_first, false);
  }
  VList(const VList&) = delete;
  VList& operator=(const VList&) = delete;

  // Among equal priorities the item added last comes first.
  virtual void Add(T* item, uint32_t priority) {
    VLocker outer(&outer_);
    if (!outer.lock(plat::kInfinite)) return;
    VLocker inner(&m_lock);
    if (!inner.lock(plat::kInfinite)) return;
    Node* node = new Node{item, priority, nullptr, nullptr, ++m_serial};
    Node* at = m_first;
    while (at && at->priority < priority) at = at->m_pNext;
    if (!at) {
      node->m_pPrev = m_last;
      if (m_last) m_last->m_pNext = node;
      m_last = node;
      if (!m_first) m_first = node;
    } else {
      node->m_pNext = at;
      node->m_pPrev = at->m_pPrev;
      if (at->m_pPrev) at->m_pPrev->m_pNext = node; else m_first = node;
      at->m_pPrev = node;
    }
    ++m_count;
  }
  virtual void Add(T* item) {
    VLocker outer(&outer_);
    if (!outer.lock(plat::kInfinite)) return;
    VLocker inner(&m_lock);
    if (!inner.lock(plat::kInfinite)) return;
    Node* node = new Node{item, 0xFFFFFFFFu, m_last, nullptr, ++m_serial};
    if (m_last) m_last->m_pNext = node; else m_first = node;
    m_last = node;
    ++m_count;
  }
  virtual void move(T* item, uint32_t priority) {
    VLocker outer(&outer_);
    if (!outer.lock(plat::kInfinite)) return;
    if (remove(item, false)) Add(item, priority);
  }
  // Removes the first node of `item`; true when there was one.
  bool remove(T* item, bool destroy) {
    VLocker outer(&outer_);
    if (!outer.lock(plat::kInfinite)) return false;
    VLocker inner(&m_lock);
    if (!inner.lock(plat::kInfinite)) return false;
    for (Node* n = m_first; n; n = n->m_pNext)
      if (n->item == item) {
        unlink(n, destroy);
        return true;
      }
    return false;
  }
  void removeAll(bool destroy) {
    for (;;) {
      T* item = nullptr;
      {
        VLocker inner(&m_lock);
        if (!inner.lock(plat::kInfinite) || !m_first) return;
        item = m_first->item;
      }
      remove(item, destroy);
    }
  }
  int32_t count() {
    VLocker inner(&m_lock);
    inner.lock(plat::kInfinite);
    return m_count;
  }

  class Iterator {
   public:
    explicit Iterator(VList& list) : list_(list) { list_.outer_.acquire(); }
    virtual ~Iterator() { list_.outer_.release(); }
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    void begin() { current_ = list_.m_first; }
    bool valid() const {
      traceAssert(list_.m_first == nullptr ? list_.m_count == 0 : list_.m_count > 0,
                  "empty ? m_count == 0 : m_count > 0", __FILE__, __LINE__);
      return list_.m_first != nullptr;
    }
    T* item() const { return current_ ? current_->item : nullptr; }
    uint32_t priority() const { return current_ ? current_->priority : 0; }
    void next() { current_ = current_ ? current_->m_pNext : list_.m_first; }
    bool atEnd() const { return current_ == nullptr; }
    // The node the iterator stands on, to come back to it after the list changed.
    struct Position {
      const Node* node;
      uint64_t serial;
    };
    Position position() const { return {current_, current_ ? current_->serial : 0}; }
    // Stands on the node of `at` when the list still holds it; at the end otherwise.
    bool seek(const Position& at) {
      for (current_ = list_.m_first; current_ && current_ != at.node;) current_ = current_->m_pNext;
      if (current_ && current_->serial != at.serial) current_ = nullptr;
      return current_ != nullptr;
    }

   private:
    VList& list_;
    Node* current_ = nullptr;
  };

 private:
  void unlink(Node* node, bool destroy) {
    if (node->m_pPrev) node->m_pPrev->m_pNext = node->m_pNext; else m_first = node->m_pNext;
    if (node->m_pNext) {
      node->m_pNext->m_pPrev = node->m_pPrev;
    } else {
      m_last = node->m_pPrev;
      traceAssert(m_last == nullptr ? m_count == 1 : m_count > 1,
                  "((Node *) 0) == m_last ? (1 == m_count) : (m_count > 1)", __FILE__, __LINE__);
    }
    if (destroy) delete node->item;
    delete node;
    if (--m_count == 0) m_last = nullptr;
  }

  VMutex m_lock;
  VMutex outer_;
  Node* m_first = nullptr;
  Node* m_last = nullptr;
  int32_t m_count = 0;
  uint64_t m_serial = 0;  // the last node's serial
};

class rawBuffer {
 public:
  rawBuffer() = default;
  ~rawBuffer() { remove(); }
  rawBuffer(const rawBuffer&) = delete;
  rawBuffer& operator=(const rawBuffer&) = delete;

  void replace(uint32_t length);
  void remove();
  void clean();
  uint8_t* get(bool check = false);
  bool isOK() const { return m_ptr != nullptr && !removed_; }
  bool isNull() const { return m_ptr == nullptr; }
  uint32_t length() const { return length_; }

 private:
  std::unique_ptr<uint8_t[]> m_ptr;
  uint32_t length_ = 0;
  bool removed_ = false;
};

// An owned text that is never NULL to its readers.
class VString {
 public:
  explicit VString(const char* text = nullptr) { append(text); }
  const char* text() const { return held_ ? buffer_.data() : ""; }
  void clear() { if (held_) buffer_[0] = '\0'; }
  bool isEmpty() const { return !held_; }
  bool equals(const char* other) const;
  void reserve(uint32_t n);
  void append(const char* text);
  void assign(const char* text) { reserve(0); append(text); }
  // A value of a configuration line: between double quotes when it starts with
  // one, else up to the first line feed. The cut writes a zero into `text`.
  void assignFromLine(char* text);
  uint32_t capacity() const { return held_ ? static_cast<uint32_t>(buffer_.size()) : 0; }

 private:
  std::vector<char> buffer_;
  bool held_ = false;
};

}  // namespace vutil
