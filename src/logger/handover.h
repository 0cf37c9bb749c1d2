// Hands whole records from many threads to one sink without a lock they all wait on: a record
// goes onto a lock-free list, and the thread that finds nobody writing writes everything
// pending, in the order handed over. A thread that finds another writing returns at once; the
// writer sees its record before it stops. One thread's records, and records handed over one
// after the other (a device's runs), keep their order.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace logger::detail {

class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() { Free(head_.exchange(nullptr)); }

  // one(record) for each record written by this call, then done() once per batch.
  template <class One, class Done>
  void Write(std::string_view record, One&& one, Done&& done) {
    auto* n = new Node{head_.load(), std::string(record)};
    // Linked before it is visible: a writer taking the list follows `next` at once.
    while (!head_.compare_exchange_weak(n->next, n)) {
    }
    // Whoever sets `busy_` writes. After clearing it the writer looks again: a record pushed
    // while it wrote, by a thread that found it busy, is then seen here.
    while (!busy_.exchange(true)) {
      Node* fifo = Reverse(head_.exchange(nullptr));
      while (fifo != nullptr) {
        one(std::string_view(fifo->text));
        Node* next = fifo->next;
        delete fifo;
        fifo = next;
      }
      done();
      busy_.store(false);
      if (head_.load() == nullptr) break;
    }
  }

  // Returns once everything handed over so far is written.
  void WaitIdle() const {
    while (busy_.load() || head_.load() != nullptr) std::this_thread::yield();
  }

 private:
  struct Node {
    Node* next;
    std::string text;
  };

  static Node* Reverse(Node* n) {
    Node* out = nullptr;
    while (n != nullptr) {
      Node* next = n->next;
      n->next = out;
      out = n;
      n = next;
    }
    return out;
  }
  static void Free(Node* n) {
    while (n != nullptr) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }

  std::atomic<Node*> head_{nullptr};  // newest first
  std::atomic<bool> busy_{false};
};

}  // namespace logger::detail
