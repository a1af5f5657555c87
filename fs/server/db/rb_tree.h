#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/server/db/gtree.h"

namespace vesk::fs {

struct RBNode;

// A GTree kept as a red-black tree: every operation is logarithmic, and lookups allocate nothing.
class RBTree final : public GTree {
 public:
  class RBTreeIterator;

  struct RBType {
    RBNode* rbh_root = nullptr;
  };

  // Nodes and keys come from `arena`, which must outlive the tree, or else from the heap.
  explicit RBTree(Arena* arena = nullptr) : arena_(arena) {}
  RBTree(const RBTree&) = delete;
  RBTree& operator=(const RBTree&) = delete;
  ~RBTree() override;

  const void* Head() const override { return &head_; }
  void* Get(StringRef key) const override;
  void* NGet(StringRef* key) const override;
  void* PGet(StringRef* key) const override;
  void** GetOrInsert(StringRef key) override;
  StringRef Min() const override;
  void Put(StringRef key, void* value) override;
  void Remove(StringRef key) override;

  static size_t Nodesize();

  // The bytes of nodes and keys. An arena gets none back, so with one this only grows.
  uint64_t GetMemUsage() const { return memUsage; }

 private:
  RBNode* FindOrInsert(StringRef key, void* valueIfNew);
  RBNode* AllocateRBNode(StringRef key, void* value);
  void FreeRBNode(RBNode* node);
  void FreeSubtree(RBNode* node);

  uint64_t memUsage = 0;
  Arena* const arena_;
  RBType head_;
};

class RBTree::RBTreeIterator final : public GTree::GTreeIterator {
 public:
  RBTreeIterator() = default;
  explicit RBTreeIterator(const RBTree* tree) { TreeAssign(tree); }

  // Binds the iterator to `tree`, with no position.
  void TreeAssign(const RBTree* tree);

  void Begin(StringRef key) override { Seek(key); }
  void Seek(StringRef key) override;
  void NSeek(StringRef key) override;
  void MinSeek() override;
  void MaxSeek() override;
  void* Next() override;
  void* Prev() override;
  const StringRef& Key() const override;
  void* Value() const override;
  bool IsValid() const override { return treenode_ != nullptr; }

 private:
  const RBType* head_ = nullptr;
  RBNode* treenode_ = nullptr;
};

}  // namespace vesk::fs
